// The failures that cross co_await in the UI: the engine's operation errors,
// engine breakdowns, calls made in the wrong state, and the silent end of a
// coroutine whose owner is gone.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace qvr::ui {

// ---- Failures -------------------------------------------------------------

// An operation error reported by the engine; what() is the engine's text.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An engine operation broke down instead of returning (reply status 3), or the
// reply could not be decoded.
class EngineFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call made in the wrong state: before the engine library was initialised, or
// a second initialisation.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by guard() when the owner of a coroutine went away while it waited.
// Deliberately not a std::exception; never reported as a failure.
struct OwnerGone {};

// The text of a failure for logs and status lines ("unknown failure" when it
// carries no text).
inline std::string describeFailure(std::exception_ptr failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const OwnerGone&) {
    return "owner gone";
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace qvr::ui
