/*
 * Converts the settings records to and from JSON, hashes them, and reads and replaces the file
 * that holds them. Loading runs from the file text through parse() to the fromJson functions,
 * which fill missing keys with defaults and throw on most wrong types; read() catches every such
 * failure and retries. Saving goes the other way: toJsonText(), a temporary file, a sync, then a
 * rename over the real file. A caller that changes stored settings should hold the object from
 * lockForUpdate() across loadForUpdate() and save(), because neither of these takes the lock
 * itself.
 */
#include "app/core/preferences.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/core/app_log.h"

namespace qvr::ui {

using Json = nlohmann::ordered_json;

// ---- Enumerations -------------------------------------------------------------

std::string_view name(ThemeModePref v) {
  // The system case shares the final return, so a value outside the enumeration also reads
  // "system".
  switch (v) {
    case ThemeModePref::light:
      return "light";
    case ThemeModePref::dark:
      return "dark";
    case ThemeModePref::system:
      break;
  }
  return "system";
}

std::string_view name(UiMode v) {
  return v == UiMode::advanced ? "advanced" : "simple";
}

std::string_view name(LogLevel v) {
  switch (v) {
    case LogLevel::off:
      return "off";
    case LogLevel::extended:
      return "extended";
    case LogLevel::on:
      break;
  }
  return "on";
}

std::string toString(ThemeModePref v) {
  return fmt::format("ThemeModePref.{}", name(v));
}
std::string toString(UiMode v) {
  return fmt::format("UiMode.{}", name(v));
}
std::string toString(LogLevel v) {
  return fmt::format("LogLevel.{}", name(v));
}

std::optional<ThemeModePref> parseThemeMode(std::string_view text) {
  // Matching goes through name(), which keeps each spelling in one place. The comparison is exact,
  // so "Dark" finds nothing. A new member has to be added to this list as well, or its saved name
  // will not load.
  for (auto v : {ThemeModePref::system, ThemeModePref::light, ThemeModePref::dark}) {
    if (name(v) == text) return v;
  }
  return std::nullopt;
}

std::optional<UiMode> parseUiMode(std::string_view text) {
  for (auto v : {UiMode::simple, UiMode::advanced}) {
    if (name(v) == text) return v;
  }
  return std::nullopt;
}

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  for (auto v : {LogLevel::off, LogLevel::on, LogLevel::extended}) {
    if (name(v) == text) return v;
  }
  return std::nullopt;
}

// ---- Reading JSON values ---------------------------------------------------------
//
// A key that is missing or null takes its default. A present value of the wrong
// JSON type fails the whole conversion.

namespace {

// Treats a missing key and an explicit null alike. The pointer refers into the map and is valid
// only while that map lives unchanged.
const Json* present(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrongType(const char* key, const char* expected, const Json& value) {
  throw PreferencesTypeError(
      fmt::format("type error: \"{}\" must be {}, not {}", key, expected, value.type_name()));
}

bool readBool(const Json& map, const char* key, bool fallback) {
  const Json* v = present(map, key);
  if (!v) return fallback;
  if (!v->is_boolean()) wrongType(key, "a bool", *v);
  return v->get<bool>();
}

double readDouble(const Json& map, const char* key, double fallback) {
  const Json* v = present(map, key);
  if (!v) return fallback;
  if (!v->is_number()) wrongType(key, "a number", *v);
  return v->get<double>();
}

// A JSON number truncated toward zero and saturated to the range of int.
int truncateToInt(const Json& v) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  // The unsigned test has to come first, because is_number_integer() is also true for unsigned
  // values, and a very large one read as int64 would turn negative. Here 3000000000 becomes
  // 2147483647.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return static_cast<int>(std::clamp<std::int64_t>(i, kMin, kMax));
  }
  // Fractions lose their decimals in both directions: 2.7 gives 2 and -2.7 gives -2. The range
  // checks stand before the cast because converting an out-of-range double to int is undefined
  // behaviour; 1e20 therefore returns kMax.
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(kMin)) return kMin;
  if (d >= static_cast<double>(kMax)) return kMax;
  return static_cast<int>(d);
}

int readInt(const Json& map, const char* key, int fallback) {
  const Json* v = present(map, key);
  if (!v) return fallback;
  if (!v->is_number()) wrongType(key, "a number", *v);
  return truncateToInt(*v);
}

std::string readText(const Json& map, const char* key) {
  const Json* v = present(map, key);
  if (!v) return "";
  if (!v->is_string()) wrongType(key, "a string", *v);
  return v->get<std::string>();
}

// More lenient than the other readers: a value that is not a string gives the fallback instead of
// throwing, as does an unknown name. A file with a theme this program does not know still loads
// with its other settings.
template <class E>
E readEnum(const Json& map, const char* key, E fallback,
           std::optional<E> (*parse)(std::string_view)) {
  const Json* v = present(map, key);
  if (!v || !v->is_string()) return fallback;
  return parse(v->get_ref<const std::string&>()).value_or(fallback);
}

// JSON has no infinity or NaN; such a value would be written as null and make
// the next load fail, so it is stored as the default instead.
double finiteOr(double value, double fallback) {
  return std::isfinite(value) ? value : fallback;
}

// Panel indices of files before version 2: 1 stays 1, 3 -> 2, 4 -> 3, rest -> 0.
int translateVersion1Panel(int index) {
  switch (index) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

// ---- MonitorPrefs -----------------------------------------------------------------

MonitorPrefs MonitorPrefs::copyWith(const Changes& c) const {
  // Each test asks whether a change was given, not what it holds, so {.showHex = false} really
  // switches the field off. A new field needs a line here, in toJson, in fromJson and in
  // hashValue.
  MonitorPrefs m = *this;
  if (c.colorCode) m.colorCode = *c.colorCode;
  if (c.showSeq) m.showSeq = *c.showSeq;
  if (c.showHex) m.showHex = *c.showHex;
  if (c.fontSize) m.fontSize = *c.fontSize;
  if (c.compact) m.compact = *c.compact;
  if (c.showTime) m.showTime = *c.showTime;
  if (c.timeMicros) m.timeMicros = *c.timeMicros;
  if (c.middleC3) m.middleC3 = *c.middleC3;
  if (c.programFromOne) m.programFromOne = *c.programFromOne;
  if (c.zeroVelocityAsNoteOff) m.zeroVelocityAsNoteOff = *c.zeroVelocityAsNoteOff;
  return m;
}

Json MonitorPrefs::toJson() const {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of keys in the file.
  Json j = Json::object();
  j["colorCode"] = colorCode;
  j["showSeq"] = showSeq;
  j["showHex"] = showHex;
  j["fontSize"] = finiteOr(fontSize, 1.0);
  j["compact"] = compact;
  j["showTime"] = showTime;
  j["timeMicros"] = timeMicros;
  j["middleC3"] = middleC3;
  j["programFromOne"] = programFromOne;
  j["zeroVelocityAsNoteOff"] = zeroVelocityAsNoteOff;
  return j;
}

MonitorPrefs MonitorPrefs::fromJson(const Json& map) {
  if (!map.is_object()) wrongType("monitor", "an object", map);
  // A default-constructed record supplies the fallbacks, so the defaults are stated only in the
  // member initialisers of the struct.
  MonitorPrefs d;
  MonitorPrefs m;
  m.colorCode = readBool(map, "colorCode", d.colorCode);
  m.showSeq = readBool(map, "showSeq", d.showSeq);
  m.showHex = readBool(map, "showHex", d.showHex);
  m.fontSize = readDouble(map, "fontSize", d.fontSize);
  m.compact = readBool(map, "compact", d.compact);
  m.showTime = readBool(map, "showTime", d.showTime);
  m.timeMicros = readBool(map, "timeMicros", d.timeMicros);
  m.middleC3 = readBool(map, "middleC3", d.middleC3);
  m.programFromOne = readBool(map, "programFromOne", d.programFromOne);
  m.zeroVelocityAsNoteOff = readBool(map, "zeroVelocityAsNoteOff", d.zeroVelocityAsNoteOff);
  return m;
}

// ---- SavedRoute ---------------------------------------------------------------------

Json SavedRoute::toJson() const {
  Json j = Json::object();
  j["sourceId"] = sourceId;
  j["sourceName"] = sourceName;
  j["targetId"] = targetId;
  j["targetName"] = targetName;
  j["enabled"] = enabled;
  j["transpose"] = transpose;
  Json list = Json::array();
  for (int c : channels) list.push_back(c);
  j["channels"] = std::move(list);
  return j;
}

SavedRoute SavedRoute::fromJson(const Json& map) {
  // AppPreferences::fromJson passes on objects only, so this check matters to code that calls the
  // function directly.
  if (!map.is_object()) wrongType("routes", "a list of objects", map);
  SavedRoute r;
  r.sourceId = readText(map, "sourceId");
  r.sourceName = readText(map, "sourceName");
  r.targetId = readText(map, "targetId");
  r.targetName = readText(map, "targetName");
  r.enabled = readBool(map, "enabled", true);
  r.transpose = readInt(map, "transpose", 0);
  if (const Json* list = present(map, "channels")) {
    if (!list->is_array()) wrongType("channels", "an array", *list);
    // Elements that are not numbers are skipped rather than rejected. Numbers go through
    // truncateToInt with no check against a channel range, so 3.9 is stored as 3.
    for (const auto& element : *list) {
      if (element.is_number()) r.channels.push_back(truncateToInt(element));
    }
  }
  return r;
}

// ---- AppPreferences -----------------------------------------------------------------

double AppPreferences::clampedScale() const {
  // NaN needs its own test: every comparison with it is false, so std::clamp would hand it back
  // unchanged. Other values are limited, 0.5 to 0.8 and 3.0 to 2.0.
  if (std::isnan(uiScale)) return 1.0;
  return std::clamp(uiScale, 0.8, 2.0);
}

AppPreferences AppPreferences::copyWith(const Changes& c) const {
  AppPreferences p = *this;
  if (c.themeMode) p.themeMode = *c.themeMode;
  if (c.uiScale) p.uiScale = *c.uiScale;
  if (c.uiMode) p.uiMode = *c.uiMode;
  // The monitor record is replaced as a whole, like the routes below. To change one monitor field,
  // pass the result of monitor.copyWith.
  if (c.monitor) p.monitor = *c.monitor;
  if (c.mainOnTop) p.mainOnTop = *c.mainOnTop;
  if (c.keyboardOnTop) p.keyboardOnTop = *c.keyboardOnTop;
  if (c.selectedPanel) p.selectedPanel = *c.selectedPanel;
  if (c.keyboardOpen) p.keyboardOpen = *c.keyboardOpen;
  if (c.logLevel) p.logLevel = *c.logLevel;
  if (c.language) p.language = *c.language;
  if (c.publishSource) p.publishSource = *c.publishSource;
  if (c.autoConnectInputs) p.autoConnectInputs = *c.autoConnectInputs;
  if (c.autoConnectOutputs) p.autoConnectOutputs = *c.autoConnectOutputs;
  if (c.routes) p.routes = *c.routes;
  return p;
}

Json AppPreferences::toJson() const {
  Json j = Json::object();
  // Writes the current version whatever the loaded file had. A version 1 panel 3 is loaded as 2
  // and saved as 2 under version 2, so the next load does not translate it a second time.
  j["version"] = kVersion;
  // Enumerations are stored by name, so reordering their members does not change the meaning of
  // existing files.
  j["themeMode"] = std::string(name(themeMode));
  j["uiScale"] = finiteOr(uiScale, 1.0);
  j["uiMode"] = std::string(name(uiMode));
  j["monitor"] = monitor.toJson();
  j["mainOnTop"] = mainOnTop;
  j["keyboardOnTop"] = keyboardOnTop;
  j["selectedPanel"] = selectedPanel;
  j["keyboardOpen"] = keyboardOpen;
  j["logLevel"] = std::string(name(logLevel));
  j["language"] = language;
  j["publishSource"] = publishSource;
  j["autoConnectInputs"] = autoConnectInputs;
  j["autoConnectOutputs"] = autoConnectOutputs;
  Json list = Json::array();
  for (const auto& r : routes) list.push_back(r.toJson());
  j["routes"] = std::move(list);
  return j;
}

std::string AppPreferences::toJsonText() const {
  // Floats keep their decimal point (1.0); invalid UTF-8 cannot reach the file.
  return toJson().dump(2, ' ', false, Json::error_handler_t::replace);
}

AppPreferences AppPreferences::fromJson(const Json& map) {
  if (!map.is_object()) {
    throw PreferencesTypeError(
        fmt::format("type error: the preferences must be an object, not {}", map.type_name()));
  }
  AppPreferences p;
  // A file without a version counts as version 1, which sends its panel index through the
  // translation below.
  const int version = readInt(map, "version", 1);
  p.themeMode = readEnum(map, "themeMode", ThemeModePref::system, &parseThemeMode);
  p.uiScale = readDouble(map, "uiScale", 1.0);
  p.uiMode = readEnum(map, "uiMode", UiMode::simple, &parseUiMode);
  if (const Json* monitor = present(map, "monitor")) {
    p.monitor = MonitorPrefs::fromJson(*monitor);
  }
  p.mainOnTop = readBool(map, "mainOnTop", false);
  p.keyboardOnTop = readBool(map, "keyboardOnTop", false);
  p.selectedPanel = readInt(map, "selectedPanel", 0);
  if (version < 2) p.selectedPanel = translateVersion1Panel(p.selectedPanel);
  p.keyboardOpen = readBool(map, "keyboardOpen", false);
  p.logLevel = readEnum(map, "logLevel", LogLevel::on, &parseLogLevel);
  p.language = readText(map, "language");
  p.publishSource = readBool(map, "publishSource", false);
  p.autoConnectInputs = readBool(map, "autoConnectInputs", true);
  p.autoConnectOutputs = readBool(map, "autoConnectOutputs", false);
  if (const Json* routes = present(map, "routes")) {
    if (!routes->is_array()) wrongType("routes", "an array", *routes);
    for (const auto& element : *routes) {
      // A list element that is not an object is dropped, but an object with a field of the wrong
      // type throws and fails the whole load.
      if (element.is_object()) p.routes.push_back(SavedRoute::fromJson(element));
    }
  }
  return p;
}

// ---- Hashes ---------------------------------------------------------------------------

namespace {
// Folds one value into the running hash. The seed is shifted and added in each step, so the result
// depends on the order of the calls. std::hash may differ between runs of a program, so the
// results must not be stored.
template <class T>
void mix(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

// Equal records must give equal hashes, so only fields that operator== compares may be mixed in.
std::size_t hashValue(const MonitorPrefs& v) {
  std::size_t h = 0;
  mix(h, v.colorCode);
  mix(h, v.showSeq);
  mix(h, v.showHex);
  mix(h, v.fontSize);  // std::hash<double> gives 0.0 and -0.0 the same hash
  mix(h, v.compact);
  mix(h, v.showTime);
  mix(h, v.timeMicros);
  mix(h, v.middleC3);
  mix(h, v.programFromOne);
  mix(h, v.zeroVelocityAsNoteOff);
  return h;
}

std::size_t hashValue(const SavedRoute& v) {
  std::size_t h = 0;
  mix(h, v.sourceId);
  mix(h, v.sourceName);
  mix(h, v.targetId);
  mix(h, v.targetName);
  mix(h, v.enabled);
  mix(h, v.transpose);
  // Channels are mixed in list order, which fits the equality of the vectors: {1, 2} and {2, 1}
  // are different routes.
  for (int c : v.channels) mix(h, c);
  return h;
}

std::size_t hashValue(const AppPreferences& v) {
  std::size_t h = 0;
  mix(h, static_cast<int>(v.themeMode));
  mix(h, v.uiScale);
  mix(h, static_cast<int>(v.uiMode));
  mix(h, hashValue(v.monitor));
  mix(h, v.mainOnTop);
  mix(h, v.keyboardOnTop);
  mix(h, v.selectedPanel);
  mix(h, v.keyboardOpen);
  mix(h, static_cast<int>(v.logLevel));
  mix(h, v.language);
  mix(h, v.publishSource);
  mix(h, v.autoConnectInputs);
  mix(h, v.autoConnectOutputs);
  for (const auto& r : v.routes) mix(h, hashValue(r));
  return h;
}

// ---- File location --------------------------------------------------------------------

std::filesystem::path defaultPreferencesPath() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : ".") / ".config";
  }
  return base / "midivelmora" / "prefs.json";
}

// ---- JsonFilePreferencesStore ----------------------------------------------------------

namespace {

// Shared by the read loop and the rename loop. Five attempts have four pauses between them, so a
// lasting failure costs about 120 ms of sleep on the calling thread.
constexpr int kAttempts = 5;
constexpr auto kRetryDelay = std::chrono::milliseconds(30);

// Reports failures by throwing, which lets the loop in read() treat an unreadable file like a
// malformed one.
std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("cannot open {}", path.string()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("cannot read {}", path.string()));
  }
  return text;
}

std::int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

JsonFilePreferencesStore::JsonFilePreferencesStore(std::filesystem::path path)
    : JsonFilePreferencesStore(std::move(path), AppLog::instance()) {}

// The log is kept as a plain pointer and not owned, so it must outlive the store.
JsonFilePreferencesStore::JsonFilePreferencesStore(std::filesystem::path path, AppLog& log)
    : path_(std::move(path)), log_(&log) {}

AppPreferences JsonFilePreferencesStore::parse(std::string_view text) {
  // Malformed or empty text makes the library throw its own exception, not a PreferencesTypeError.
  // Direct callers should expect both kinds; read() catches their common base, std::exception.
  Json j = Json::parse(text);
  if (!j.is_object()) {
    throw PreferencesTypeError(
        fmt::format("type error: the file holds {}, not an object", j.type_name()));
  }
  return AppPreferences::fromJson(j);
}

std::optional<AppPreferences> JsonFilePreferencesStore::read() const {
  std::error_code ec;
  // A missing file is the normal first start: it returns at once, without retries or a log line.
  // The error_code overload keeps the check itself from throwing.
  if (!std::filesystem::exists(path_, ec)) return std::nullopt;
  std::string lastError;
  // Every kind of failure is retried, including bad JSON, since a file caught while another
  // program writes it in place may be complete on the next attempt. Only the last error is logged.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryDelay);
    try {
      return parse(readWholeFile(path_));
    } catch (const std::exception& e) {
      lastError = e.what();
    }
  }
  log_->add("prefs", "load FAILED (→ defaults): " + lastError);
  return std::nullopt;
}

AppPreferences JsonFilePreferencesStore::load() const {
  return read().value_or(AppPreferences{});
}

// Starts a read-modify-write. Falling back to the caller's record instead of the defaults matters
// here: after a failed read, the following save would otherwise overwrite the user's settings with
// defaults.
AppPreferences JsonFilePreferencesStore::loadForUpdate(const AppPreferences& current) const {
  auto stored = read();
  return stored ? std::move(*stored) : current;
}

void JsonFilePreferencesStore::save(const AppPreferences& preferences) const {
  const std::filesystem::path directory = path_.parent_path();
  // A bare file name has no parent directory, and there is nothing to create then. This overload
  // throws filesystem_error, which is a std::system_error.
  if (!directory.empty()) std::filesystem::create_directories(directory);
  // The text is built before any file is created, so an exception here leaves nothing behind on
  // disk.
  const std::string text = preferences.toJsonText();

  // The temporary name carries the time in microseconds; O_EXCL makes sure two
  // writers never share one temporary file (the next microsecond is taken).
  std::int64_t micros = nowMicros();
  std::string temporary;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    // The temporary file sits beside the real one because rename works only within one file
    // system.
    temporary = fmt::format("{}.tmp.{}", path_.string(), micros);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    // Only a name already in use is worth another try; any other error, such as a missing
    // permission, ends the loop at once.
    if (errno != EEXIST || tries > 1000) throwErrno(errno, "cannot create " + temporary);
    ++micros;
  }

  const char* p = text.data();
  std::size_t left = text.size();
  int failure = 0;
  // write may accept only part of the data. If it takes 600 of 1000 bytes, the pointer moves on
  // and the next pass writes the remaining 400. An interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the rename; otherwise a crash could leave the real name
  // pointing at an empty or partial file.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  // The descriptor is closed on the failure path too, and an earlier error is kept because it is
  // the one that explains the problem.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    throwErrno(failure, "cannot write " + temporary);
  }

  std::string lastError;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryDelay);
    // The rename replaces the old file in one step, so a reader opening the path finds either the
    // complete old record or the complete new one.
    if (std::rename(temporary.c_str(), path_.c_str()) == 0) {
      // Make the rename itself durable (best effort).
      int dirFd =
          ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
      }
      log_->add("prefs", "saved → " + path_.string());
      return;
    }
    lastError =
        fmt::format("cannot rename {} to {}: {}", temporary, path_.string(), std::strerror(errno));
  }
  // A rename that keeps failing is logged but not thrown, unlike the errors above. The caller sees
  // a normal return while the file still holds the old settings.
  log_->add("prefs", "save FAILED: " + lastError);
  ::unlink(temporary.c_str());
}

// Locks the directory and not the file, because save() puts a new file under the name and a lock
// on the replaced one would no longer keep others out. fd_ is -1 when no lock is held.
JsonFilePreferencesStore::UpdateLock::UpdateLock(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  fd_ = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // Wait at most 2 s for the other process; after that go on without the lock
  // rather than freeze the interface behind a stuck writer.
  for (int i = 0; i < 400; ++i) {
    // Returning here with fd_ still open is what holds the lock. flock belongs to the open
    // descriptor, so a second UpdateLock on the same directory within this process also waits, and
    // after 400 pauses of 5 ms goes on without it.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd_);
  // Marks the lock as not held, so the destructor does not close a descriptor number that may
  // already belong to something else.
  fd_ = -1;
}

JsonFilePreferencesStore::UpdateLock::~UpdateLock() {
  // Closing the descriptor releases the lock; no separate unlock call is needed.
  if (fd_ >= 0) ::close(fd_);
}

// The lock cannot be copied and is built directly in the caller's variable. Keep it in a named
// variable until save() has returned: an ignored result is destroyed at once and releases the lock
// before the update starts.
JsonFilePreferencesStore::UpdateLock JsonFilePreferencesStore::lockForUpdate() const {
  return UpdateLock(path_.parent_path());
}

}  // namespace qvr::ui
