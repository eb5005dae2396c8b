/*
 * Chooses the language of the user interface and supplies its texts. resolveLocale() takes the
 * language setting when it is a supported code and otherwise walks the system's language list;
 * lookupAppLocalizations(), called directly or through the delegate, turns a Locale into one of
 * the static message sets. A set refers to a MessageTable, from which text() copies a fixed text
 * and format() builds one with arguments and plural forms. The drop-down options, the locale array
 * and the static sets list the same eleven codes and have to change together.
 */
#include "app/l10n/app_localizations.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

#include "app/l10n/message_table.h"

namespace qvr::ui {
namespace {

constexpr std::array<LanguageOption, 11> kLanguageOptions{{
    {"en", "English"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"it", "Italiano"},
    {"pt", "Português (Brasil)"},
    {"nl", "Nederlands"},
    {"sv", "Svenska"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"zh", "简体中文"},
}};

// The order matters: resolveLocale() falls back to the first entry, so putting another one in
// front changes the fallback language. The array is built on the first call, which makes it usable
// during static initialization as well.
const std::array<Locale, 11>& supportedLocaleArray() {
  static const std::array<Locale, 11> locales{{
      {"de"},
      {"en"},
      {"es"},
      {"fr"},
      {"it"},
      {"ja"},
      {"ko"},
      {"nl"},
      {"pt"},
      {"sv"},
      {"zh"},
  }};
  return locales;
}

// Deprecated ISO 639 language codes and their replacements, as the toolkit's
// locale handling applies them before matching.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDeprecatedCodes{{
    {"in", "id"},
    {"iw", "he"},
    {"ji", "yi"},
    {"jw", "jv"},
    {"mo", "ro"},
    {"no", "nb"},
}};

// The language part of a system locale name such as "de_AT.UTF-8@euro":
// the leading letters, lower-cased.
std::string languagePart(std::string_view name) {
  std::string code;
  for (char c : name) {
    // "de_AT.UTF-8" stops at the underscore and gives "de"; "C.UTF-8" stops at the dot and gives
    // "c", the form resolveLocale() compares with.
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    // Only ASCII letters are lowered, so the result does not depend on the C library's current
    // locale.
    code += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return code;
}

bool isSupportedCode(std::string_view code) {
  const auto& locales = supportedLocaleArray();
  return std::any_of(locales.begin(), locales.end(),
                     [&](const Locale& l) { return l.languageCode == code; });
}

}  // namespace

std::span<const LanguageOption> languageOptions() {
  return kLanguageOptions;
}

std::span<const Locale> supportedLocales() {
  return supportedLocaleArray();
}

std::optional<Locale> localeFromCode(std::string_view code) {
  if (!isSupportedCode(code)) return std::nullopt;
  return Locale{std::string(code)};
}

std::string canonicalLanguageCode(std::string_view code) {
  // None of the replacements is among the eleven supported codes, so for now this step does not
  // make an unsupported language supported.
  for (const auto& [old, current] : kDeprecatedCodes)
    if (code == old) return std::string(current);
  return std::string(code);
}

std::vector<std::string> systemPreferredLanguages() {
  // The messages locale as the C library takes it from the environment.
  std::string locale = "C";
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset: with LC_ALL="" and LANG="de_DE.UTF-8", and LC_MESSAGES
    // unset, the result is "de_DE.UTF-8".
    if (value && *value) {
      locale = value;
      break;
    }
  }
  // gettext ignores LANGUAGE in the plain C locale (not in C.UTF-8).
  if (locale == "C" || locale == "POSIX") return {locale};
  std::vector<std::string> out;
  // The list ends with a null pointer and belongs to GLib, so the names are copied.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name)
    out.emplace_back(*name);
  return out;
}

Locale resolveLocale(std::string_view languageSetting,
                     std::span<const std::string> systemLanguages) {
  if (auto chosen = localeFromCode(languageSetting)) return *chosen;
  // Separates a system that names only C or POSIX from one that names languages without a
  // translation; the two get different fallbacks below.
  bool namesLanguage = false;
  for (const auto& name : systemLanguages) {
    std::string code = canonicalLanguageCode(languagePart(name));
    // "C", "C.UTF-8", "POSIX": the untranslated texts, not a language.
    if (code == "c" || code == "posix") continue;
    namesLanguage = true;
    if (isSupportedCode(code)) return Locale{code};
  }
  // {"C.UTF-8", "C"} names no language and gives English. {"da_DK", "da", "C"} names one that is
  // not supported, so it goes on to the German fallback, as does an empty list.
  if (!systemLanguages.empty() && !namesLanguage) return Locale{"en"};
  return supportedLocaleArray().front();
}

Locale resolveLocale(std::string_view languageSetting) {
  auto system = systemPreferredLanguages();
  return resolveLocale(languageSetting, system);
}

std::string_view regionalFontFamily(const Locale& locale) {
  const std::string code = canonicalLanguageCode(locale.languageCode);
  if (code == "ja") return "Noto Sans CJK JP";
  if (code == "ko") return "Noto Sans CJK KR";
  if (code == "zh") return "Noto Sans CJK SC";
  return {};
}

// The sets are constructed on the first call and live until the program exits, so callers may keep
// the returned reference.
const AppLocalizations& lookupAppLocalizations(const Locale& locale) {
  static const AppLocalizationsDe de;
  static const AppLocalizationsEn en;
  static const AppLocalizationsEs es;
  static const AppLocalizationsFr fr;
  static const AppLocalizationsIt it;
  static const AppLocalizationsJa ja;
  static const AppLocalizationsKo ko;
  static const AppLocalizationsNl nl;
  static const AppLocalizationsPt pt;
  static const AppLocalizationsSv sv;
  static const AppLocalizationsZh zh;
  static const std::array<const AppLocalizations*, 11> sets{&de, &en, &es, &fr, &it, &ja,
                                                            &ko, &nl, &pt, &sv, &zh};
  std::string code = canonicalLanguageCode(locale.languageCode);
  // The match is made by each set's own code, not by position, so the order of this array need not
  // follow the locale array.
  for (const AppLocalizations* set : sets)
    if (set->localeName() == code) return *set;
  throw std::logic_error("AppLocalizations: no message set for locale \"" + locale.languageCode +
                         "\"; check isSupported before loading");
}

const AppLocalizationsDelegate AppLocalizations::delegate{};

bool AppLocalizationsDelegate::isSupported(const Locale& locale) const {
  return isSupportedCode(canonicalLanguageCode(locale.languageCode));
}

const AppLocalizations& AppLocalizationsDelegate::load(const Locale& locale) const {
  return lookupAppLocalizations(locale);
}

// The delegate has no state and the sets do not change, so another delegate instance would load
// the same texts.
bool AppLocalizationsDelegate::shouldReload(const AppLocalizationsDelegate&) const {
  return false;
}

std::string_view AppLocalizations::localeName() const {
  return detail::MessageTable::of(*this).localeName;
}

namespace detail {

// Reads only the general form, which makes it suitable for messages without arguments or plurals.
// The index is not checked and must lie within the table.
std::string MessageTable::text(const AppLocalizations& set, std::size_t index) {
  return std::string(of(set).texts[index].other);
}

std::string MessageTable::format(const AppLocalizations& set, std::size_t index,
                                 std::optional<std::int64_t> pluralCount,
                                 std::initializer_list<MessageArg> args) {
  const MessageText& entry = of(set).texts[index];
  std::string_view tmpl = entry.other;
  // A language may leave out its zero or one form; the general form then serves for that count as
  // well. Without a plural count the general form is used from the start.
  if (pluralCount && *pluralCount == 0 && !entry.zero.empty()) tmpl = entry.zero;
  if (pluralCount && *pluralCount == 1 && !entry.one.empty()) tmpl = entry.one;
  // The generator has checked every placeholder, so each {name} here is one
  // of `args`.
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t pos = 0;
  // Copies the text up to each placeholder, then the argument's value. For "{count} notes" with
  // count "3", the first pass appends "3" and moves pos to 7; the second finds no brace and
  // appends " notes".
  while (pos < tmpl.size()) {
    auto open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, open - pos));
    auto close = tmpl.find('}', open);
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    for (const auto& arg : args) {
      if (arg.name == name) {
        out.append(arg.value);
        break;
      }
    }
    // Scanning goes on in the template, not in the inserted value, so braces within an argument
    // such as a file name appear unchanged.
    pos = close + 1;
  }
  return out;
}

}  // namespace detail
}  // namespace qvr::ui
