// Build-time generator of the message sets.
//
// Reads the gettext PO file of every language (msgctxt = message key, msgid =
// English text, msgstr = translation), checks them against the English file
// and against the accessors declared in app_localizations.h, and writes the
// C++ tables and accessor definitions compiled into qvr_app_l10n. Any missing
// key, empty or fuzzy text, outdated English source, differing argument or
// broken invariant stops the build with a file:line message.
//
// Usage:
//   qvr_l10n_gen --header app_localizations.h --source en.po
//                --lang de=de.po --lang en=en.po ... --setting name=value ...
//                --out data.cpp [--probe probe.cpp]
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Plural selection used by every language file: 0 -> form 0 ("zero"),
// 1 -> form 1 ("one"), anything else -> form 2 ("other").
constexpr const char* kPluralForms = "nplurals=3; plural=(n==0 ? 0 : n==1 ? 1 : 2);";

struct Entry {
  std::string file;
  int line = 0;
  std::string ctxt;
  bool hasMsgid = false;
  std::string msgid;
  std::optional<std::string> msgidPlural;
  std::map<int, std::string> msgstr;  // index -1 for a plain msgstr
  std::vector<std::string> comments;  // extracted comments (#.)
  std::set<std::string> flags;        // #, flags
};

struct PoFile {
  std::string path;
  std::map<std::string, std::string> header;
  std::vector<Entry> entries;
};

int g_errors = 0;

void error(const std::string& file, int line, const std::string& text) {
  std::cerr << file << ":" << line << ": error: " << text << "\n";
  ++g_errors;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Parses one quoted PO string ("...") at the start of `s`.
std::optional<std::string> parseQuoted(const std::string& s, const std::string& file, int line) {
  std::string t = trim(s);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') {
    error(file, line, "expected a quoted string");
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      error(file, line, "unescaped quote inside a string");
      return std::nullopt;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= t.size()) {
      error(file, line, "string ends with a backslash");
      return std::nullopt;
    }
    char n = t[++i];
    switch (n) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        error(file, line, std::string("unsupported escape \\") + n);
        return std::nullopt;
    }
  }
  return out;
}

std::optional<PoFile> readPo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error(path, 0, "cannot read the file");
    return std::nullopt;
  }
  PoFile po;
  po.path = path;
  std::vector<Entry> raw;
  Entry cur;
  bool inEntry = false;           // a keyword has been seen for `cur`
  bool hasMsgid = false;          // `cur` has its msgid
  std::string* target = nullptr;  // where continuation lines go
  std::string line;
  int lineNo = 0;
  auto finish = [&] {
    if (inEntry) raw.push_back(std::move(cur));
    cur = Entry{};
    inEntry = false;
    hasMsgid = false;
    target = nullptr;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty()) {
      finish();
      continue;
    }
    if (t[0] == '#') {
      if (inEntry) finish();
      if (cur.line == 0) cur.line = lineNo;
      if (startsWith(t, "#~")) {
        // Obsolete entry kept by the tools: ignored.
        continue;
      }
      if (startsWith(t, "#.")) {
        cur.comments.push_back(trim(t.substr(2)));
      } else if (startsWith(t, "#,")) {
        std::stringstream ss(t.substr(2));
        std::string flag;
        while (std::getline(ss, flag, ',')) {
          flag = trim(flag);
          if (!flag.empty()) cur.flags.insert(flag);
        }
      }
      continue;
    }
    if (t[0] == '"') {
      if (!target) {
        error(path, lineNo, "string continuation without a keyword");
        continue;
      }
      if (auto s = parseQuoted(t, path, lineNo)) *target += *s;
      continue;
    }
    auto sp = t.find_first_of(" \t");
    std::string keyword = t.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string{} : t.substr(sp);
    auto value = parseQuoted(rest, path, lineNo);
    if (!value) continue;
    // A new entry starts with msgctxt, or with msgid when the current entry
    // already has one (entries need not be separated by blank lines).
    if (inEntry && (keyword == "msgctxt" || (keyword == "msgid" && hasMsgid))) finish();
    if (cur.line == 0) cur.line = lineNo;
    inEntry = true;
    if (keyword == "msgid") hasMsgid = true;
    if (keyword == "msgctxt") {
      cur.ctxt = *value;
      target = &cur.ctxt;
    } else if (keyword == "msgid") {
      cur.hasMsgid = true;
      cur.msgid = *value;
      target = &cur.msgid;
    } else if (keyword == "msgid_plural") {
      cur.msgidPlural = *value;
      target = &*cur.msgidPlural;
    } else if (keyword == "msgstr") {
      cur.msgstr[-1] = *value;
      target = &cur.msgstr[-1];
    } else if (startsWith(keyword, "msgstr[") && keyword.back() == ']') {
      std::string idx = keyword.substr(7, keyword.size() - 8);
      if (idx.empty() || !std::all_of(idx.begin(), idx.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          })) {
        error(path, lineNo, "bad plural index " + keyword);
        continue;
      }
      int i = std::stoi(idx);
      cur.msgstr[i] = *value;
      target = &cur.msgstr[i];
    } else {
      error(path, lineNo, "unknown keyword " + keyword);
    }
  }
  finish();

  bool headerSeen = false;
  for (auto& e : raw) {
    if (!e.hasMsgid || !e.msgstr.count(e.msgidPlural ? 0 : -1)) {
      error(path, e.line, "incomplete entry: msgid and msgstr are both required");
      continue;
    }
    if (e.ctxt.empty() && e.msgid.empty()) {
      headerSeen = true;
      std::stringstream ss(e.msgstr[-1]);
      std::string l;
      while (std::getline(ss, l)) {
        auto colon = l.find(':');
        if (colon != std::string::npos)
          po.header[trim(l.substr(0, colon))] = trim(l.substr(colon + 1));
      }
      continue;
    }
    po.entries.push_back(std::move(e));
  }
  if (!headerSeen) error(path, 1, "missing PO header entry (msgid \"\")");
  auto pf = po.header.find("Plural-Forms");
  auto norm = [](std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(),
                           [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
            s.end());
    return s;
  };
  if (pf == po.header.end() || norm(pf->second) != norm(kPluralForms)) {
    error(path, 1, std::string("the header must declare \"Plural-Forms: ") + kPluralForms + "\"");
  }
  return po;
}

// Placeholders {name} of a text, in order of appearance (duplicates kept).
std::optional<std::vector<std::string>> placeholders(const std::string& text,
                                                     const std::string& file, int line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') {
      error(file, line, "stray '}' in \"" + text + "\"");
      return std::nullopt;
    }
    if (text[i] != '{') continue;
    auto close = text.find('}', i);
    if (close == std::string::npos) {
      error(file, line, "unclosed '{' in \"" + text + "\"");
      return std::nullopt;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    bool ok = !name.empty() && std::isalpha(static_cast<unsigned char>(name[0]));
    for (char c : name) ok = ok && std::isalnum(static_cast<unsigned char>(c));
    if (!ok) {
      error(file, line, "bad placeholder {" + name + "} in \"" + text + "\"");
      return std::nullopt;
    }
    out.push_back(name);
    i = close;
  }
  return out;
}

enum class ArgType { Integer, Text, Setting };

struct Message {
  std::string key;
  int line = 0;
  bool plural = false;
  bool sameEverywhere = false;
  std::vector<std::pair<std::string, ArgType>>
      args;  // runtime and build-setting arguments, in order
  std::string msgid;
  std::optional<std::string> msgidPlural;
};

// Texts of one language: for each key, forms {other} or {zero, one, other}.
struct Texts {
  std::string code;
  std::map<std::string, std::vector<std::string>> forms;
};

std::vector<std::string> formsOf(const Entry& e) {
  if (e.msgidPlural) {
    std::vector<std::string> f;
    for (int i = 0; i < 3; ++i) {
      auto it = e.msgstr.find(i);
      f.push_back(it == e.msgstr.end() ? std::string{} : it->second);
    }
    return f;
  }
  auto it = e.msgstr.find(-1);
  return {it == e.msgstr.end() ? std::string{} : it->second};
}

std::vector<Message> readSource(const PoFile& po) {
  std::vector<Message> out;
  std::set<std::string> seen;
  for (const auto& e : po.entries) {
    Message m;
    m.key = e.ctxt;
    m.line = e.line;
    m.plural = e.msgidPlural.has_value();
    m.msgid = e.msgid;
    m.msgidPlural = e.msgidPlural;
    if (m.key.empty()) {
      error(po.path, e.line, "entry without msgctxt (the message key)");
      continue;
    }
    if (!seen.insert(m.key).second) {
      error(po.path, e.line, "duplicate key " + m.key);
      continue;
    }
    std::map<std::string, ArgType> declared;
    for (const auto& c : e.comments) {
      if (c == "same in every language") m.sameEverywhere = true;
      if (c.size() > 2 && c[0] == '{') {
        auto close = c.find("}:");
        if (close == std::string::npos) continue;
        std::string name = c.substr(1, close - 1);
        std::string type = trim(c.substr(close + 2));
        if (type == "integer")
          declared[name] = ArgType::Integer;
        else if (type == "text")
          declared[name] = ArgType::Text;
        else if (type == "build setting")
          declared[name] = ArgType::Setting;
        else
          error(po.path, e.line, "unknown argument type \"" + type + "\" for {" + name + "}");
      }
    }
    auto forms = formsOf(e);
    // Arguments in order of first appearance in the fullest form.
    auto names = placeholders(forms.back(), po.path, e.line);
    if (!names) continue;
    for (const auto& n : *names) {
      if (std::none_of(m.args.begin(), m.args.end(), [&](const auto& a) { return a.first == n; })) {
        auto d = declared.find(n);
        if (d == declared.end()) {
          error(po.path, e.line,
                m.key + ": argument {" + n + "} has no \"#. {" + n + "}: integer|text\" comment");
          continue;
        }
        m.args.emplace_back(n, d->second);
      }
    }
    if (m.plural) {
      if (m.args.empty() || m.args.front().second != ArgType::Integer)
        error(po.path, e.line, m.key + ": a plural message needs an integer argument first");
    }
    out.push_back(std::move(m));
  }
  return out;
}

void checkLanguage(const std::string& code, const PoFile& po, const std::vector<Message>& source,
                   const Texts& english, Texts& texts) {
  texts.code = code;
  auto lang = po.header.find("Language");
  if (lang == po.header.end() || lang->second != code)
    error(po.path, 1, "the header must declare \"Language: " + code + "\"");
  std::map<std::string, const Entry*> byKey;
  for (const auto& e : po.entries) {
    if (e.ctxt.empty()) {
      error(po.path, e.line, "entry without msgctxt (the message key)");
      continue;
    }
    if (!byKey.emplace(e.ctxt, &e).second) error(po.path, e.line, "duplicate key " + e.ctxt);
  }
  for (const auto& m : source) {
    auto it = byKey.find(m.key);
    if (it == byKey.end()) {
      error(po.path, 1, "missing key " + m.key);
      continue;
    }
    const Entry& e = *it->second;
    byKey.erase(it);
    if (e.flags.count("fuzzy")) error(po.path, e.line, m.key + ": fuzzy translation");
    if (e.msgid != m.msgid || e.msgidPlural != m.msgidPlural)
      error(po.path, e.line,
            m.key + ": msgid differs from the English text (outdated translation?)");
    if (m.plural != e.msgidPlural.has_value()) {
      error(po.path, e.line,
            m.key + (m.plural ? ": must have plural forms" : ": must not have plural forms"));
      continue;
    }
    auto forms = formsOf(e);
    std::set<std::string> expected;
    for (const auto& a : m.args) expected.insert(a.first);
    for (std::size_t i = 0; i < forms.size(); ++i) {
      const auto& f = forms[i];
      if (trim(f).empty()) {
        error(po.path, e.line, m.key + ": empty translation");
        continue;
      }
      auto names = placeholders(f, po.path, e.line);
      if (!names) continue;
      std::set<std::string> got(names->begin(), names->end());
      bool fullest = i + 1 == forms.size();
      bool subset = std::includes(expected.begin(), expected.end(), got.begin(), got.end());
      if (fullest ? got != expected : !subset) {
        std::string want;
        for (const auto& a : expected) want += " {" + a + "}";
        error(po.path, e.line,
              m.key + ": \"" + f + "\" must use the arguments" + (want.empty() ? " (none)" : want));
      }
    }
    if (m.sameEverywhere && !english.forms.empty() && forms != english.forms.at(m.key))
      error(po.path, e.line, m.key + ": must be the same as in English");
    if (m.key == "senderSendTo") {
      const auto& f = forms.back();
      bool colon = (!f.empty() && f.back() == ':') ||
                   (f.size() >= 3 && f.compare(f.size() - 3, 3, "\xef\xbc\x9a") == 0);
      if (!colon) error(po.path, e.line, "senderSendTo must end with \":\" or \"\xef\xbc\x9a\"");
    }
    texts.forms[m.key] = forms;
  }
  for (const auto& [key, e] : byKey)
    error(po.path, e->line, "unknown key " + key + " (not in the English file)");
}

// Accessor declarations between the BEGIN/END markers of the header:
// name -> parameter list as written ("std::int64_t count, const std::string& name").
std::map<std::string, std::vector<std::pair<std::string, std::string>>> readHeader(
    const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
  if (!in) {
    error(path, 0, "cannot read the header");
    return out;
  }
  std::string line, body;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    if (line.find("BEGIN MESSAGE ACCESSORS") != std::string::npos) {
      inside = found = true;
      continue;
    }
    if (line.find("END MESSAGE ACCESSORS") != std::string::npos) inside = false;
    if (!inside) continue;
    auto comment = line.find("//");
    if (comment != std::string::npos) line.erase(comment);
    body += line + " ";
  }
  if (!found) error(path, 0, "no BEGIN MESSAGE ACCESSORS marker");
  std::stringstream ss(body);
  std::string decl;
  while (std::getline(ss, decl, ';')) {
    decl = trim(decl);
    if (decl.empty()) continue;
    const std::string prefix = "std::string ";
    auto open = decl.find('(');
    auto close = decl.rfind(')');
    if (!startsWith(decl, prefix) || open == std::string::npos || close == std::string::npos) {
      error(path, 0, "unexpected declaration: " + decl);
      continue;
    }
    std::string name = trim(decl.substr(prefix.size(), open - prefix.size()));
    std::vector<std::pair<std::string, std::string>> params;
    std::stringstream ps(decl.substr(open + 1, close - open - 1));
    std::string p;
    while (std::getline(ps, p, ',')) {
      p = trim(p);
      if (p.empty()) continue;
      auto sp = p.find_last_of(" &");
      params.emplace_back(trim(p.substr(0, sp + 1)), trim(p.substr(sp + 1)));
    }
    out[name] = params;
  }
  return out;
}

std::string cppString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string substituteSettings(std::string text,
                               const std::map<std::string, std::string>& settings) {
  for (const auto& [name, value] : settings) {
    const std::string token = "{" + name + "}";
    for (auto pos = text.find(token); pos != std::string::npos;
         pos = text.find(token, pos + value.size()))
      text.replace(pos, token.size(), value);
  }
  return text;
}

std::string className(const std::string& code) {
  std::string c = code;
  c[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])));
  return "AppLocalizations" + c;
}

std::string paramType(ArgType t) {
  return t == ArgType::Integer ? "std::int64_t" : "const std::string&";
}

std::vector<std::pair<std::string, ArgType>> runtimeArgs(const Message& m) {
  std::vector<std::pair<std::string, ArgType>> out;
  for (const auto& a : m.args)
    if (a.second != ArgType::Setting) out.push_back(a);
  return out;
}

std::string signature(const Message& m) {
  std::string s;
  for (const auto& [name, type] : runtimeArgs(m))
    s += (s.empty() ? "" : ", ") + paramType(type) + " " + name;
  return s;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string header, sourcePath, outPath, probePath;
  std::vector<std::pair<std::string, std::string>> langs;
  std::map<std::string, std::string> settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "qvr_l10n_gen: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    auto split = [](const std::string& v) {
      auto eq = v.find('=');
      if (eq == std::string::npos) {
        std::cerr << "qvr_l10n_gen: expected name=value, got " << v << "\n";
        std::exit(2);
      }
      return std::make_pair(v.substr(0, eq), v.substr(eq + 1));
    };
    if (a == "--header")
      header = next();
    else if (a == "--source")
      sourcePath = next();
    else if (a == "--out")
      outPath = next();
    else if (a == "--probe")
      probePath = next();
    else if (a == "--lang")
      langs.push_back(split(next()));
    else if (a == "--setting")
      settings.insert(split(next()));
    else {
      std::cerr << "qvr_l10n_gen: unknown option " << a << "\n";
      return 2;
    }
  }
  if (header.empty() || sourcePath.empty() || outPath.empty() || langs.empty()) {
    std::cerr << "qvr_l10n_gen: --header, --source, --out and at least one --lang are required\n";
    return 2;
  }

  auto sourcePo = readPo(sourcePath);
  if (!sourcePo) return 1;
  auto source = readSource(*sourcePo);
  for (const auto& m : source)
    for (const auto& [name, type] : m.args)
      if (type == ArgType::Setting && !settings.count(name))
        error(sourcePath, m.line,
              m.key + ": build setting {" + name + "} not given (--setting " + name + "=...)");

  auto declared = readHeader(header);
  for (const auto& m : source) {
    auto it = declared.find(m.key);
    if (it == declared.end()) {
      error(header, 0, "no accessor declared for key " + m.key);
      continue;
    }
    auto args = runtimeArgs(m);
    bool same = it->second.size() == args.size();
    for (std::size_t i = 0; same && i < args.size(); ++i)
      same =
          it->second[i].second == args[i].first && it->second[i].first == paramType(args[i].second);
    if (!same)
      error(header, 0, m.key + ": the accessor must be " + m.key + "(" + signature(m) + ")");
    declared.erase(it);
  }
  for (const auto& [name, params] : declared)
    error(header, 0, "accessor " + name + " has no message in " + sourcePath);

  Texts english;
  std::vector<Texts> all;
  bool haveEnglish = false;
  for (const auto& [code, path] : langs) {
    if (code == "en") {
      auto po = readPo(path);
      if (!po) continue;
      checkLanguage(code, *po, source, Texts{}, english);
      haveEnglish = true;
    }
  }
  if (!haveEnglish) error(sourcePath, 0, "--lang en=... is required");
  for (const auto& [code, path] : langs) {
    auto po = readPo(path);
    if (!po) continue;
    Texts t;
    checkLanguage(code, *po, source, english, t);
    all.push_back(std::move(t));
  }
  if (g_errors) {
    std::cerr << "qvr_l10n_gen: " << g_errors << " error(s); no code generated\n";
    return 1;
  }

  std::ostringstream o;
  o << "// Generated by qvr_l10n_gen from app/l10n/po/*.po. Do not edit.\n"
    << "#include \"app/l10n/app_localizations.h\"\n"
    << "#include \"app/l10n/message_table.h\"\n\n"
    << "namespace qvr::ui {\nnamespace detail {\nnamespace {\n\n";
  for (const auto& t : all) {
    o << "constexpr MessageText kTexts_" << t.code << "[] = {\n";
    for (const auto& m : source) {
      const auto& f = t.forms.at(m.key);
      o << "    /* " << m.key << " */ {";
      if (f.size() == 3) {
        o << cppString(substituteSettings(f[2], settings)) << ", "
          << cppString(substituteSettings(f[1], settings)) << ", "
          << cppString(substituteSettings(f[0], settings));
      } else {
        o << cppString(substituteSettings(f[0], settings)) << ", {}, {}";
      }
      o << "},\n";
    }
    o << "};\n\n";
  }
  o << "constexpr std::string_view kArgs[] = {";
  std::vector<std::pair<std::size_t, std::size_t>> argRanges;
  std::size_t argPos = 0;
  for (const auto& m : source) {
    auto args = runtimeArgs(m);
    argRanges.emplace_back(argPos, args.size());
    for (const auto& a : args) o << "\"" << a.first << "\", ";
    argPos += args.size();
  }
  o << "\"\"};\n\n}  // namespace\n\n";
  o << "const std::size_t kMessageCount = " << source.size() << ";\n\n";
  o << "const MessageKey kMessageKeys[] = {\n";
  for (std::size_t i = 0; i < source.size(); ++i) {
    o << "    {\"" << source[i].key << "\", " << (source[i].plural ? "true" : "false")
      << ", std::span(kArgs + " << argRanges[i].first << ", " << argRanges[i].second << ")},\n";
  }
  o << "};\n\n";
  for (const auto& t : all)
    o << "const MessageTable kTable_" << t.code << "{\"" << t.code << "\", kTexts_" << t.code
      << "};\n";
  o << "\n}  // namespace detail\n\n";
  for (const auto& t : all)
    o << className(t.code) << "::" << className(t.code) << "() : AppLocalizations(detail::kTable_"
      << t.code << ") {}\n";
  o << "\n";
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto& m = source[i];
    auto args = runtimeArgs(m);
    o << "std::string AppLocalizations::" << m.key << "(" << signature(m) << ") const {\n";
    if (args.empty()) {
      o << "  return detail::MessageTable::text(*this, " << i << ");\n";
    } else {
      o << "  return detail::MessageTable::format(*this, " << i << ", "
        << (m.plural ? args.front().first : std::string("std::nullopt")) << ", {";
      for (std::size_t k = 0; k < args.size(); ++k) {
        o << (k ? ", " : "") << "{\"" << args[k].first << "\", "
          << (args[k].second == ArgType::Integer ? "std::to_string(" + args[k].first + ")"
                                                 : args[k].first)
          << "}";
      }
      o << "});\n";
    }
    o << "}\n";
  }
  o << "\n}  // namespace qvr::ui\n";
  if (!writeFile(outPath, o.str())) {
    std::cerr << "qvr_l10n_gen: cannot write " << outPath << "\n";
    return 1;
  }

  if (!probePath.empty()) {
    // Calls every accessor with recognisable argument values, so tests can
    // check each language's texts through the real accessors.
    std::ostringstream p;
    p << "// Generated by qvr_l10n_gen. Do not edit.\n"
      << "#include \"app/l10n/tests/message_probe.h\"\n\n"
      << "namespace qvr::ui::testing {\n\n"
      << "std::vector<ProbedMessage> probeMessages(const AppLocalizations& set) {\n"
      << "  std::vector<ProbedMessage> out;\n";
    for (const auto& m : source) {
      auto args = runtimeArgs(m);
      p << "  out.push_back({\"" << m.key << "\", {";
      for (std::size_t k = 0; k < args.size(); ++k)
        p << (k ? ", " : "") << "{\"" << args[k].first << "\", "
          << (args[k].second == ArgType::Integer ? "true" : "false") << ", probeValue(\""
          << args[k].first << "\", " << (args[k].second == ArgType::Integer ? "true" : "false")
          << ")}";
      p << "}, set." << m.key << "(";
      for (std::size_t k = 0; k < args.size(); ++k) {
        p << (k ? ", " : "");
        if (args[k].second == ArgType::Integer)
          p << "std::stoll(probeValue(\"" << args[k].first << "\", true))";
        else
          p << "probeValue(\"" << args[k].first << "\", false)";
      }
      p << ")});\n";
    }
    p << "  return out;\n}\n\n}  // namespace qvr::ui::testing\n";
    if (!writeFile(probePath, p.str())) {
      std::cerr << "qvr_l10n_gen: cannot write " << probePath << "\n";
      return 1;
    }
  }
  return 0;
}
