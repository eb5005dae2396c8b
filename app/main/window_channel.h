// The window channel "qvr/windows": an in-process method channel through
// which a host (a menu bar, title-bar buttons) sends window commands. The
// main window shell and the keyboard window install their handler on it
// while they live.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

namespace qvr::ui {

struct MethodCall {
  std::string method;
  nlohmann::json arguments = nlohmann::json::object();

  // A boolean argument; anything that is not a boolean counts as false.
  bool boolArg(const std::string& name) const;
  // A text argument, or nullptr when missing or not a text.
  const std::string* textArg(const std::string& name) const;
};

class MethodChannel {
 public:
  using Handler = std::function<nlohmann::json(const MethodCall&)>;

  // The channel of that name (one per name in the process).
  static MethodChannel& named(const std::string& name);
  static constexpr const char* kWindows = "qvr/windows";

  // Installs (or, with an empty handler, removes) the handler.
  void setHandler(Handler handler) { handler_ = std::move(handler); }
  bool hasHandler() const { return static_cast<bool>(handler_); }
  // Delivers one call; answers null when no handler is installed.
  nlohmann::json invoke(const std::string& method,
                        nlohmann::json arguments = nlohmann::json::object());

 private:
  Handler handler_;
};

}  // namespace qvr::ui
