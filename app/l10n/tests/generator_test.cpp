// The translation generator must refuse broken language files, so that a
// missing text or a wrong argument stops the build instead of reaching users.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The accessors cover no argument, a text argument and an integer argument. Some broken cases
// replace exact pieces of this text, so a change here has to be repeated there.
const char* kHeader = R"(class AppLocalizations {
// BEGIN MESSAGE ACCESSORS
  std::string navDevices() const;
  std::string monitorSaved(const std::string& file) const;
  std::string routingCount(std::int64_t count) const;
  std::string senderSendTo() const;
  std::string promoRailLabel() const;
  std::string aboutWebsite() const;
// END MESSAGE ACCESSORS
};
)";

// A printf format whose single %s takes the language code, so any other percent sign would have to
// be doubled. In the raw string \n stays a backslash and an n, as PO syntax wants. The blank line
// at the end closes the header entry, so a body can follow directly.
const char* kPoHeader = R"(msgid ""
msgstr ""
"Language: %s\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=3; plural=(n==0 ? 0 : n==1 ? 1 : 2);\n"

)";

// Body of the source file, without a header. The "#." comments matter here: they give each
// argument its type, and one test removes such a line to provoke a refusal. Under the plural rule
// above, 0 picks msgstr[0], 1 picks msgstr[1] and 5 picks msgstr[2].
const char* kEnglish = R"(msgctxt "navDevices"
msgid "Devices"
msgstr "Devices"

#. {file}: text
#, python-brace-format
msgctxt "monitorSaved"
msgid "Saved: {file}"
msgstr "Saved: {file}"

#. {count}: integer
#, python-brace-format
msgctxt "routingCount"
msgid "1 route"
msgid_plural "{count} routes"
msgstr[0] "No routes"
msgstr[1] "1 route"
msgstr[2] "{count} routes"

msgctxt "senderSendTo"
msgid "Send to:"
msgstr "Send to:"

#. same in every language
msgctxt "promoRailLabel"
msgid "Corvelle"
msgstr "Corvelle"

#. same in every language
#. {site}: build setting
#, python-brace-format
msgctxt "aboutWebsite"
msgid "{site}"
msgstr "{site}"
)";

// A complete translation without the "#." comments, which shows that argument types are needed in
// the English file only. The broken cases are cut from this text by exact match.
const char* kGerman = R"(msgctxt "navDevices"
msgid "Devices"
msgstr "Geräte"

#, python-brace-format
msgctxt "monitorSaved"
msgid "Saved: {file}"
msgstr "Gespeichert: {file}"

#, python-brace-format
msgctxt "routingCount"
msgid "1 route"
msgid_plural "{count} routes"
msgstr[0] "Keine Routen"
msgstr[1] "1 Route"
msgstr[2] "{count} Routen"

msgctxt "senderSendTo"
msgid "Send to:"
msgstr "Senden an:"

msgctxt "promoRailLabel"
msgid "Corvelle"
msgstr "Corvelle"

#, python-brace-format
msgctxt "aboutWebsite"
msgid "{site}"
msgstr "{site}"
)";

// Changes only the first match, in a copy, so the shared fixture stays whole.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << "fixture lacks: " << from;
  // replace() throws std::out_of_range for npos. With this guard a stale fixture string is
  // reported as a failed expectation and the test goes on.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// status is the exit code, or -1 if the pipe could not be opened or the command did not end by a
// normal exit.
struct GenResult {
  int status;
  std::string output;
};

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("qvr_l10n_gen_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the generator starts. An existing file is overwritten.
    std::ofstream(dir_ / name) << text;
  }

  std::string po(const std::string& lang, const std::string& body) {
    char head[512];
    // Only the header goes through the format. The body is appended afterwards, so percent signs
    // in it stay as they are.
    std::snprintf(head, sizeof head, kPoHeader, lang.c_str());
    return head + body;
  }

  // The two language arguments differ: german is a whole file with its header, while english is a
  // body that gets its header here. That lets a case break the German header too.
  GenResult generate(const std::string& german, const std::string& header = kHeader,
                     const std::string& english = kEnglish) {
    write("h.h", header);
    write("en.po", po("en", english));
    write("de.po", german);
    // en.po is passed twice, as the source and as the language en. popen reads standard output
    // only, so 2>&1 is needed to catch messages written to standard error.
    std::string cmd =
        std::string(QVR_L10N_GEN) + " --header " + (dir_ / "h.h").string() + " --source " +
        (dir_ / "en.po").string() + " --lang en=" + (dir_ / "en.po").string() +
        " --lang de=" + (dir_ / "de.po").string() + " --setting site=www.example.org --out " +
        (dir_ / "out.cpp").string() + " 2>&1";
    GenResult run{-1, {}};
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return run;
    // fgets takes at most 511 characters at a time, and longer lines are joined again by the
    // appending. Reading to the end before pclose keeps the generator from blocking on a full
    // pipe.
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe)) run.output += buf.data();
    int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code itself, so it has to be unpacked before it
    // can be compared with 0 or 1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  fs::path dir_;
};

TEST_F(GeneratorTest, ValidFilesGenerateTheTablesWithSettingsFilledIn) {
  GenResult run = generate(po("de", kGerman));
  // Without a successful run there is no output worth searching, so the test stops here and shows
  // the generator's messages.
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(dir_ / "out.cpp");
  std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(code.find("\"Geräte\""), std::string::npos);
  // The generated table holds the plural forms in the reverse of the msgstr order: other, one,
  // zero.
  EXPECT_NE(code.find("{\"{count} Routen\", \"1 Route\", \"Keine Routen\"}"), std::string::npos);
  EXPECT_NE(code.find("\"www.example.org\""), std::string::npos);
  EXPECT_NE(code.find("std::string AppLocalizations::monitorSaved(const std::string& file) const"),
            std::string::npos);
  EXPECT_NE(code.find("AppLocalizationsDe::AppLocalizationsDe()"), std::string::npos);
}

// header has a default, so only the cases that break the accessor list need a fourth value.
struct BrokenCase {
  const char* name;
  std::string german;         // whole de.po
  std::string expectedError;  // part of the message
  std::string header = kHeader;
};

TEST_F(GeneratorTest, BrokenFilesStopTheBuildWithAMessage) {
  const std::string de = po("de", kGerman);
  // Each case makes one change to otherwise valid input, so the expected message can only come
  // from that change. Removing msgstr[2], for example, must be reported as an empty translation of
  // routingCount.
  const std::vector<BrokenCase> cases = {
      {"missing key",
       replaced(de, "msgctxt \"navDevices\"\nmsgid \"Devices\"\nmsgstr \"Geräte\"\n", ""),
       "missing key navDevices"},
      {"renamed argument", replaced(de, "Gespeichert: {file}", "Gespeichert: {datei}"),
       "monitorSaved: \"Gespeichert: {datei}\" must use the arguments {file}"},
      {"dropped argument", replaced(de, "Gespeichert: {file}", "Gespeichert"),
       "must use the arguments {file}"},
      {"plural other form without the count", replaced(de, "\"{count} Routen\"", "\"Routen\""),
       "routingCount: \"Routen\" must use the arguments {count}"},
      {"plural form missing", replaced(de, "msgstr[2] \"{count} Routen\"\n", ""),
       "routingCount: empty translation"},
      {"empty text", replaced(de, "\"Senden an:\"", "\"\""), "senderSendTo: empty translation"},
      {"fuzzy", replaced(de, "msgctxt \"navDevices\"", "#, fuzzy\nmsgctxt \"navDevices\""),
       "fuzzy translation"},
      {"send-to without colon", replaced(de, "\"Senden an:\"", "\"Senden an\""),
       "senderSendTo must end with"},
      {"translated product name", replaced(de, "msgstr \"Corvelle\"", "msgstr \"Korvelle\""),
       "promoRailLabel: must be the same as in English"},
      {"outdated English source",
       replaced(de, "msgid \"Saved: {file}\"", "msgid \"Stored: {file}\""),
       "monitorSaved: msgid differs from the English text"},
      {"unknown key", de + "\nmsgctxt \"navExtra\"\nmsgid \"Extra\"\nmsgstr \"Extra\"\n",
       "unknown key navExtra"},
      {"unclosed placeholder", replaced(de, "Gespeichert: {file}", "Gespeichert: {file"),
       "unclosed '{'"},
      {"wrong plural rule", replaced(de, "n==0 ? 0 : n==1 ? 1 : 2", "n != 1"), "Plural-Forms"},
      {"wrong language header", replaced(de, "Language: de", "Language: at"), "Language: de"},
      {"entry without msgstr", replaced(de, "msgstr \"Geräte\"\n", ""), "incomplete entry"},
      {"accessor without message", de, "accessor navExtra has no message",
       replaced(kHeader, "// END", "std::string navExtra() const;\n// END")},
      {"accessor with the wrong argument type", de,
       "monitorSaved: the accessor must be monitorSaved(const std::string& file)",
       replaced(kHeader, "monitorSaved(const std::string& file)",
                "monitorSaved(std::int64_t file)")},
      {"message without accessor", de, "no accessor declared for key navDevices",
       replaced(kHeader, "std::string navDevices() const;", "")},
  };
  for (const auto& c : cases) {
    GenResult run = generate(c.german, c.header);
    // The status must be exactly 1, so a crash or a generator that could not be started does not
    // count as a refusal. EXPECT lets the remaining cases run after a failure.
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find(c.expectedError), std::string::npos) << c.name << "\n" << run.output;
  }
}

TEST_F(GeneratorTest, ArgumentWithoutTypeInTheEnglishFileIsRefused) {
  // The German file stays valid, so the refusal must come from the English one, where {file} is
  // still used but no longer has a type.
  GenResult run = generate(po("de", kGerman), kHeader, replaced(kEnglish, "#. {file}: text\n", ""));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("argument {file} has no"), std::string::npos) << run.output;
}

}  // namespace
