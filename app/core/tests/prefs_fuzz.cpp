// Fuzz target of the preferences parser: any bytes either parse into a record
// or fail with an exception; a parsed record written out and read back again
// is the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "app/core/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qvr::ui::AppPreferences;
  using qvr::ui::JsonFilePreferencesStore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AppPreferences parsed;
  try {
    parsed = JsonFilePreferencesStore::parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  AppPreferences again = JsonFilePreferencesStore::parse(parsed.toJsonText());
  // Non-finite floats (1e400 reads as infinity) are stored as the default 1.0.
  if (!std::isfinite(parsed.uiScale)) parsed.uiScale = 1.0;
  if (!std::isfinite(parsed.monitor.fontSize)) parsed.monitor.fontSize = 1.0;
  if (!(again == parsed)) std::abort();
  return 0;
}
