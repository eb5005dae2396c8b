// All user settings in one immutable record, and the JSON file that keeps them
// ("prefs.json", version 2). Records are values: every change makes a copy
// (copyWith or aggregate copy plus assignment of the changed field).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::ui {

class AppLog;

enum class ThemeModePref { system, light, dark };
enum class UiMode { simple, advanced };
enum class LogLevel { off, on, extended };

// Member names ("dark") and the text form used in log lines ("UiMode.simple").
std::string_view name(ThemeModePref v);
std::string_view name(UiMode v);
std::string_view name(LogLevel v);
std::string toString(ThemeModePref v);
std::string toString(UiMode v);
std::string toString(LogLevel v);
// The member with that name, if any.
std::optional<ThemeModePref> parseThemeMode(std::string_view text);
std::optional<UiMode> parseUiMode(std::string_view text);
std::optional<LogLevel> parseLogLevel(std::string_view text);

// A preferences file whose content has the wrong JSON type for a key.
class PreferencesTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MonitorPrefs {
  bool colorCode = true;
  bool showSeq = true;
  bool showHex = false;
  double fontSize = 1.0;  // text size factor, stored unclamped
  bool compact = false;
  bool showTime = true;
  bool timeMicros = false;     // the Time column to the microsecond
  bool middleC3 = false;       // note 60 is C3 (true) or C4 (false)
  bool programFromOne = true;  // programs shown 1-128 (true) or 0-127
  // A Note On of velocity 0 shown as a Note Off (true) or as received.
  bool zeroVelocityAsNoteOff = true;

  bool operator==(const MonitorPrefs&) const = default;

  struct Changes {
    std::optional<bool> colorCode{};
    std::optional<bool> showSeq{};
    std::optional<bool> showHex{};
    std::optional<double> fontSize{};
    std::optional<bool> compact{};
    std::optional<bool> showTime{};
    std::optional<bool> timeMicros{};
    std::optional<bool> middleC3{};
    std::optional<bool> programFromOne{};
    std::optional<bool> zeroVelocityAsNoteOff{};
  };
  // monitor.copyWith({.showHex = true})
  MonitorPrefs copyWith(const Changes& changes) const;

  nlohmann::ordered_json toJson() const;
  // Throws PreferencesTypeError for a value of the wrong JSON type.
  static MonitorPrefs fromJson(const nlohmann::ordered_json& map);
};

struct SavedRoute {
  std::string sourceId;
  std::string sourceName;
  std::string targetId;
  std::string targetName;
  bool enabled = true;
  int transpose = 0;
  std::vector<int> channels;  // empty = all channels

  bool operator==(const SavedRoute&) const = default;

  nlohmann::ordered_json toJson() const;
  static SavedRoute fromJson(const nlohmann::ordered_json& map);
};

struct AppPreferences {
  ThemeModePref themeMode = ThemeModePref::system;
  double uiScale = 1.0;  // stored unclamped; see clampedScale()
  UiMode uiMode = UiMode::simple;
  MonitorPrefs monitor;
  bool mainOnTop = false;
  bool keyboardOnTop = false;
  int selectedPanel = 0;
  bool keyboardOpen = false;
  LogLevel logLevel = LogLevel::on;
  std::string language;  // "" = system language
  bool publishSource = false;
  bool autoConnectInputs = true;
  bool autoConnectOutputs = false;
  std::vector<SavedRoute> routes;

  static constexpr int kVersion = 2;

  bool operator==(const AppPreferences&) const = default;

  // uiScale clamped to [0.8, 2.0] (1.0 when it is not a number).
  double clampedScale() const;

  struct Changes {
    std::optional<ThemeModePref> themeMode{};
    std::optional<double> uiScale{};
    std::optional<UiMode> uiMode{};
    std::optional<MonitorPrefs> monitor{};
    std::optional<bool> mainOnTop{};
    std::optional<bool> keyboardOnTop{};
    std::optional<int> selectedPanel{};
    std::optional<bool> keyboardOpen{};
    std::optional<LogLevel> logLevel{};
    std::optional<std::string> language{};
    std::optional<bool> publishSource{};
    std::optional<bool> autoConnectInputs{};
    std::optional<bool> autoConnectOutputs{};
    std::optional<std::vector<SavedRoute>> routes{};
  };
  // prefs.copyWith({.uiMode = UiMode::advanced})
  AppPreferences copyWith(const Changes& changes) const;

  // The file's object, keys in file order, "version": 2 first.
  nlohmann::ordered_json toJson() const;
  // The whole file as text: two-space indentation, floats with a decimal point.
  std::string toJsonText() const;
  // Throws PreferencesTypeError for a value of the wrong JSON type; unknown
  // enum names fall back to the defaults. Files before version 2 have their
  // panel index translated.
  static AppPreferences fromJson(const nlohmann::ordered_json& map);
};

// The preferences file path: $XDG_CONFIG_HOME, else $HOME/.config (HOME
// defaulting to "."), then "/midivelmora/prefs.json".
std::filesystem::path defaultPreferencesPath();

class JsonFilePreferencesStore {
 public:
  // Logs through the process-wide AppLog unless a log is given.
  explicit JsonFilePreferencesStore(std::filesystem::path path);
  JsonFilePreferencesStore(std::filesystem::path path, AppLog& log);

  const std::filesystem::path& path() const { return path_; }

  // The file's record; the defaults when the file is missing or unreadable
  // (after 5 attempts 30 ms apart, with one "load FAILED (→ defaults): " line).
  AppPreferences load() const;
  // The file's record; `current` when the file is missing or unreadable.
  AppPreferences loadForUpdate(const AppPreferences& current) const;
  // Writes the record through a temporary file and a rename (5 attempts).
  // Throws std::system_error when the directory or the temporary file cannot
  // be written; the real file is untouched then.
  void save(const AppPreferences& preferences) const;

  // An exclusive advisory lock on the file's directory, held by a
  // read-modify-write so that two processes updating the same file never lose
  // each other's change. Best effort: without a lockable directory it is a
  // no-op.
  class UpdateLock {
   public:
    explicit UpdateLock(const std::filesystem::path& directory);
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock();

   private:
    int fd_ = -1;
  };
  UpdateLock lockForUpdate() const;

  // Parses one file text into a record (throws on anything but a valid file).
  static AppPreferences parse(std::string_view text);

 private:
  std::optional<AppPreferences> read() const;

  std::filesystem::path path_;
  AppLog* log_;
};

// Hashes that match the field-by-field equality of the records.
std::size_t hashValue(const MonitorPrefs& v);
std::size_t hashValue(const SavedRoute& v);
std::size_t hashValue(const AppPreferences& v);

}  // namespace qvr::ui

template <>
struct std::hash<qvr::ui::MonitorPrefs> {
  std::size_t operator()(const qvr::ui::MonitorPrefs& v) const { return qvr::ui::hashValue(v); }
};
template <>
struct std::hash<qvr::ui::SavedRoute> {
  std::size_t operator()(const qvr::ui::SavedRoute& v) const { return qvr::ui::hashValue(v); }
};
template <>
struct std::hash<qvr::ui::AppPreferences> {
  std::size_t operator()(const qvr::ui::AppPreferences& v) const { return qvr::ui::hashValue(v); }
};
