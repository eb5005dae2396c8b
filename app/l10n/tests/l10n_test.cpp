/*
 * Checks the message sets and the rules that pick a language, from the list of supported codes to
 * the nesting of scopes. Most tests loop over the codes of supportedLocales() and fetch each set
 * by lookup, so an added language meets the same checks, while literal code lists and the message
 * total have to be updated by hand. The choice of language is tested twice: with system names
 * passed in, and with names read from environment variables, which a fixture clears and puts back
 * because they belong to the whole process. No widget is created here; only the l10n() without
 * arguments is exercised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/l10n/l10n.h"
#include "app/l10n/tests/message_probe.h"

namespace qvr::ui {
namespace {

using testing::probeMessages;

std::vector<std::string> codes() {
  std::vector<std::string> out;
  for (const auto& l : supportedLocales()) out.push_back(l.languageCode);
  return out;
}

// Callers keep the returned reference, and LocalizationScope stores just its address, so this
// relies on the lookup handing out sets that outlive the tests.
const AppLocalizations& set(const std::string& code) {
  return lookupAppLocalizations(Locale{code});
}

// Keyed by message key so that two languages are compared text by text whatever their order; a
// duplicate key would keep only its last text.
std::map<std::string, std::string> textsByKey(const AppLocalizations& s) {
  std::map<std::string, std::string> out;
  for (const auto& m : probeMessages(s)) out[m.key] = m.text;
  return out;
}

TEST(Languages, ListsAndCodes) {
  // Order counts in both comparisons: supportedLocales() is sorted by code, while the drop-down
  // has an order of its own that starts with English.
  EXPECT_EQ(codes(), (std::vector<std::string>{"de", "en", "es", "fr", "it", "ja", "ko", "nl", "pt",
                                               "sv", "zh"}));
  std::vector<std::string> dropDown;
  for (const auto& o : languageOptions())
    dropDown.push_back(std::string(o.code) + "=" + std::string(o.name));
  EXPECT_EQ(dropDown,
            (std::vector<std::string>{"en=English", "de=Deutsch", "fr=Français", "es=Español",
                                      "it=Italiano", "pt=Português (Brasil)", "nl=Nederlands",
                                      "sv=Svenska", "ja=日本語", "ko=한국어", "zh=简体中文"}));
  for (const auto& code : codes()) {
    ASSERT_TRUE(localeFromCode(code)) << code;
    // The code must survive the round trip and the set must report it too, so a lookup that
    // quietly falls back to another language fails here.
    EXPECT_EQ(localeFromCode(code)->languageCode, code);
    EXPECT_EQ(set(code).localeName(), code);
  }
  // Codes match exactly: region, capitals, a trailing space and the empty string are all refused.
  // System names are matched more loosely, by resolveLocale.
  for (const char* bad : {"", "pl", "PT", "pt_BR", "pt-BR", "en ", "zh_Hans"})
    EXPECT_FALSE(localeFromCode(bad)) << bad;
}

TEST(Languages, DelegateLoadsOnlyTheElevenLanguages) {
  const auto& d = AppLocalizations::delegate;
  EXPECT_TRUE(d.isSupported(Locale{"ko"}));
  EXPECT_FALSE(d.isSupported(Locale{"pl"}));
  EXPECT_FALSE(d.isSupported(Locale{"iw"}));  // replaced by "he", still not supported
  EXPECT_EQ(d.load(Locale{"sv"}).localeName(), "sv");
  // Compares a text with a directly built Swedish set, since the right locale name alone would not
  // prove that the right texts were loaded.
  EXPECT_EQ(d.load(Locale{"sv"}).navDevices(), AppLocalizationsSv().navDevices());
  // The delegate throws for an unsupported language; the fallback to German belongs to
  // resolveLocale.
  EXPECT_THROW(d.load(Locale{"pl"}), std::logic_error);
  EXPECT_FALSE(d.shouldReload(d));
  EXPECT_EQ(canonicalLanguageCode("iw"), "he");
  EXPECT_EQ(canonicalLanguageCode("de"), "de");
}

// Every key of every language: present, not empty, with every argument of
// the English text inserted, and no placeholder left behind.
TEST(Messages, EveryKeyInEveryLanguageCarriesItsArguments) {
  const auto english = probeMessages(set("en"));
  // The exact total changes with each message added or removed. The size checks are ASSERTs
  // because the loop below indexes english[i] with positions of the other language.
  ASSERT_EQ(english.size(), 419u);
  for (const auto& code : codes()) {
    const auto probed = probeMessages(set(code));
    ASSERT_EQ(probed.size(), english.size()) << code;
    for (std::size_t i = 0; i < probed.size(); ++i) {
      const auto& m = probed[i];
      SCOPED_TRACE(code + " " + m.key + ": \"" + m.text + "\"");
      EXPECT_EQ(m.key, english[i].key);
      // The search gives npos for an empty text and also for one made only of spaces.
      EXPECT_FALSE(m.text.find_first_not_of(" ") == std::string::npos) << "empty";
      EXPECT_EQ(m.text.find('{'), std::string::npos);
      EXPECT_EQ(m.text.find('}'), std::string::npos);
      std::set<std::string> values;
      for (const auto& a : m.args) {
        // Integer probe values are 9100000 plus a hash of the name modulo 800000, so two names
        // could collide. With equal values, a text that lacks one of the two arguments would still
        // pass the search below.
        EXPECT_TRUE(values.insert(a.value).second) << "probe values must differ";
        EXPECT_NE(m.text.find(a.value), std::string::npos) << "argument {" << a.name << "} missing";
      }
    }
  }
}

// A language file copied from English without translating would pass the
// checks above; most texts must differ from the English ones.
TEST(Messages, OtherLanguagesAreTranslated) {
  const auto english = textsByKey(set("en"));
  for (const auto& code : codes()) {
    if (code == "en") continue;
    const auto texts = textsByKey(set(code));
    int same = 0;
    for (const auto& [key, text] : texts) same += text == english.at(key);
    // Integer division: with 419 texts the limit is 104, so 103 equal texts pass and 104 fail.
    EXPECT_LT(same, static_cast<int>(texts.size()) / 4)
        << code << ": " << same << " texts equal the English ones";
  }
}

TEST(Messages, InvariantsHoldInEveryLanguage) {
  const auto& en = set("en");
  EXPECT_EQ(
      en.aboutTagline(),
      "MIDI monitor & test tool (ALSA sequencer): devices, monitor, keyboard, sender and routing.");
  for (const auto& code : codes()) {
    SCOPED_TRACE(code);
    const auto& s = set(code);
    const std::string to = s.senderSendTo();
    // Accepts the ASCII colon and the full-width one used in CJK text.
    const bool colon = to.ends_with(":") || to.ends_with("：");
    EXPECT_TRUE(colon) << to;
    // Sizes are in bytes and the full-width colon takes three in UTF-8, so the label needs at
    // least four bytes. One ending in an ASCII colon therefore needs three bytes before it.
    EXPECT_GT(to.size(), std::string("：").size()) << "nothing before the colon";
    EXPECT_EQ(s.aboutWebsite(), en.aboutWebsite());
    EXPECT_EQ(s.promoRailLabel(), "Corvelle");
    EXPECT_NE(s.aboutWebsite(), "");
    EXPECT_NE(s.aboutTagline().find("ALSA"), std::string::npos) << s.aboutTagline();
    EXPECT_EQ(s.aboutTagline().find("CoreMIDI"), std::string::npos);
    // Drops the first five bytes of the English tooltip; the rest must appear unchanged in every
    // language.
    EXPECT_NE(s.promoWebsiteTooltip().find(en.promoWebsiteTooltip().substr(5)), std::string::npos)
        << "names the promoted product's web address";
    EXPECT_NE(s.promoHeadline().find("Corvelle"), std::string::npos);
    EXPECT_NE(s.devicesLinuxMissing().find("sudo modprobe snd-seq"), std::string::npos);
    EXPECT_NE(s.devicesLinuxDenied().find("sudo usermod -aG audio $USER"), std::string::npos);
  }
}

TEST(Messages, ArgumentsAreInsertedAsGiven) {
  const auto& en = set("en");
  // Four different numbers, so that swapped arguments show up in the text.
  EXPECT_EQ(en.devicesSummary(1, 3, 0, 2), "1 of 3 inputs · 0 of 2 outputs connected");
  EXPECT_EQ(en.routingSemitones("\u2212" "12"), "\u2212" "12 st");
  EXPECT_EQ(en.keyboardOctaveShift("+1"), "(oct +1)");
  EXPECT_EQ(en.senderSysexInvalid("zz"), "“zz” is not a hex byte");
  // The first count does not fit in 32 bits, and it must come out whole and without digit
  // grouping.
  EXPECT_EQ(en.monitorStats(1234567890123, 0, 5), "received 1234567890123 · dropped 0 · notes 5");
  // The value itself contains braces: inserted text must not be searched again for placeholders.
  EXPECT_EQ(en.routingLoopError("A {x}", "B"),
            "This route would create a loop (A {x} → B) and was not added.");
  EXPECT_EQ(set("de").monitorChannelTooltip(16), "Kanal 16");
}

TEST(Messages, RoutingCountPluralForms) {
  EXPECT_EQ(set("en").routingCount(0), "No routes");
  EXPECT_EQ(set("en").routingCount(1), "1 route");
  EXPECT_EQ(set("en").routingCount(2), "2 routes");
  // Eleven takes the general form, so the singular is for exactly 1 and not for numbers ending in
  // 1.
  EXPECT_EQ(set("en").routingCount(11), "11 routes");
  for (const auto& code : codes()) {
    SCOPED_TRACE(code);
    const auto& s = set(code);
    const std::string zero = s.routingCount(0), one = s.routingCount(1), two = s.routingCount(2);
    EXPECT_FALSE(zero.empty());
    // The digit itself is required, so a translation that spells the number out as a word fails.
    EXPECT_NE(one.find('1'), std::string::npos) << one;
    EXPECT_NE(two.find('2'), std::string::npos) << two;
    EXPECT_EQ(zero.find('2'), std::string::npos) << zero;
    EXPECT_NE(zero, one);
    EXPECT_NE(one, two);
    EXPECT_NE(s.routingCount(-3).find("-3"), std::string::npos)
        << "other form for any other number";
  }
}

struct ChoiceCase {
  const char* name;
  std::string setting;
  std::vector<std::string> system;
  std::string expected;
};

// A setting counts only if it is an exact code. Next, the first supported system name wins, with
// region, encoding, modifier and case ignored. If none is supported, a list that starts with C or
// POSIX gives English and anything else German: {"C.UTF-8", "C"} gives en, but {"pl", "C"} gives
// de, because the trailing C does not count as a choice of English.
TEST(LanguageChoice, SettingThenSystemThenEnglishForCThenGerman) {
  const std::vector<ChoiceCase> cases = {
      {"setting pt wins over the system", "pt", {"fr_FR.UTF-8", "fr"}, "pt"},
      {"unsupported setting: system decides", "pl", {"fr_FR.UTF-8", "fr_FR", "fr", "C"}, "fr"},
      {"empty setting: system decides", "", {"ja_JP.UTF-8", "ja"}, "ja"},
      {"Polish, then French", "", {"pl_PL.UTF-8", "pl", "fr_FR.UTF-8", "fr", "C"}, "fr"},
      {"Polish only", "", {"pl_PL.UTF-8", "pl_PL", "pl", "C"}, "de"},
      {"no system languages", "pl", {}, "de"},
      {"C locale only: untranslated texts", "", {"C"}, "en"},
      {"C.UTF-8 locale", "", {"C.UTF-8", "C"}, "en"},
      {"POSIX locale", "", {"POSIX"}, "en"},
      {"C.UTF-8 with an unsupported LANGUAGE", "", {"pl", "C"}, "de"},
      {"C.UTF-8 with a supported LANGUAGE", "", {"ja", "C"}, "ja"},
      {"the setting wins over C", "ko", {"C.UTF-8", "C"}, "ko"},
      {"de_AT matches de", "", {"de_AT"}, "de"},
      {"region and modifier are ignored", "", {"sv_FI.UTF-8@euro"}, "sv"},
      {"first supported system language wins", "", {"nl_BE", "en_US"}, "nl"},
      {"setting with region is not a code", "pt_BR", {"it_IT"}, "it"},
      {"setting in capitals is not a code", "PT", {"ko_KR"}, "ko"},
      {"upper-case system name", "", {"ZH_CN"}, "zh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveLocale(c.setting, c.system).languageCode, c.expected) << c.name;
  }
}

// The same choice with the system languages read from the environment.
class SystemLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // Copied into a string before unsetenv, which may invalidate the pointer from getenv.
      // nullopt keeps "was not set" apart from "was set to empty", so TearDown can restore either.
      saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const auto& [v, old] : saved_) {
      if (old)
        setenv(v.c_str(), old->c_str(), 1);
      else
        unsetenv(v.c_str());
    }
  }
  // A test that sets a further variable must add it here, or its value leaks into later tests.
  static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(SystemLanguageTest, ReadsLanguageThenLcAllThenLcMessagesThenLang) {
  setenv("LANG", "pl_PL.UTF-8", 1);
  setenv("LANGUAGE", "pl:fr", 1);
  // "pl" is not supported as a setting, so LANGUAGE decides; its list is tried from left to right,
  // pl and then fr.
  EXPECT_EQ(resolveLocale("pl").languageCode, "fr");
  EXPECT_EQ(resolveLocale("pt").languageCode, "pt");
  setenv("LANGUAGE", "pl", 1);
  EXPECT_EQ(resolveLocale("").languageCode, "de");
  unsetenv("LANGUAGE");
  // From here each step sets a stronger variable and leaves the weaker ones in place, so the order
  // of the steps is what proves the precedence: es beats sv, ja beats es, ko beats ja.
  setenv("LANG", "sv_SE.UTF-8", 1);
  EXPECT_EQ(resolveLocale("").languageCode, "sv");
  setenv("LC_MESSAGES", "es_MX.UTF-8", 1);
  EXPECT_EQ(resolveLocale("").languageCode, "es");
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(resolveLocale("").languageCode, "ja");
  setenv("LANGUAGE", "ko_KR:ja", 1);
  EXPECT_EQ(resolveLocale("").languageCode, "ko");
  auto names = systemPreferredLanguages();
  // Gives the position of a name, or names.size() if it is absent. The last check below proves
  // "ja" present, and the two strict comparisons before it then prove the same for "ko" and
  // "ko_KR".
  auto at = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_LT(at("ko_KR"), at("ko"));
  EXPECT_LT(at("ko"), at("ja"));
  EXPECT_LT(at("ja"), static_cast<long>(names.size()));
}

// The C and POSIX locales show the untranslated texts, as gettext does: in
// plain C or POSIX even LANGUAGE is not read; C.UTF-8 still reads it.
TEST_F(SystemLanguageTest, CAndPosixLocalesMeanEnglish) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* expected;
  };
  // With no locale variable set the locale counts as plain C, so LANGUAGE=fr alone still gives en,
  // while LANG=C.UTF-8 with LANGUAGE=it gives it.
  const std::vector<Case> cases = {
      {"nothing set", {}, "en"},
      {"LANG=C.UTF-8", {{"LANG", "C.UTF-8"}}, "en"},
      {"LANG=C", {{"LANG", "C"}}, "en"},
      {"LC_ALL=POSIX over LANG=de", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "POSIX"}}, "en"},
      {"LC_MESSAGES=C.UTF-8 over LANG=fr",
       {{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "C.UTF-8"}},
       "en"},
      {"plain C ignores LANGUAGE", {{"LANG", "C"}, {"LANGUAGE", "de"}}, "en"},
      {"unset locale ignores LANGUAGE", {{"LANGUAGE", "fr"}}, "en"},
      {"C.UTF-8 reads LANGUAGE", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "it"}}, "it"},
      {"unsupported language still means German", {{"LANG", "pl_PL.UTF-8"}}, "de"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, or LC_ALL=POSIX from one case would override LANG in the later ones.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    EXPECT_EQ(resolveLocale("").languageCode, c.expected) << c.name;
    EXPECT_EQ(resolveLocale("nl").languageCode, "nl") << c.name << ": the setting still wins";
  }
}

TEST(Scope, OutsideAnyScopeIsEnglishAndScopesNest) {
  EXPECT_EQ(l10n().localeName(), "en");
  {
    // The scope needs a name: an unnamed temporary would be destroyed at the end of the statement
    // and take its set off the stack at once.
    LocalizationScope ja(set("ja"));
    EXPECT_EQ(l10n().localeName(), "ja");
    {
      LocalizationScope de(set("de"));
      EXPECT_EQ(l10n().navDevices(), set("de").navDevices());
    }
    // The inner scope removed only its own entry, so the outer set answers again.
    EXPECT_EQ(l10n().localeName(), "ja");
  }
  EXPECT_EQ(l10n().localeName(), "en");
  EXPECT_EQ(l10n().navDevices(), "Devices");
}

}  // namespace
}  // namespace qvr::ui
