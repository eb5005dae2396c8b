/*
 * Reads typed arguments out of JSON calls without throwing on missing or mistyped ones, and passes
 * each call to the handler of a channel looked up by name.
 */
#include "app/main/window_channel.h"

namespace qvr::ui {

bool MethodCall::boolArg(const std::string& name) const {
  if (!arguments.is_object()) return false;
  auto it = arguments.find(name);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

const std::string* MethodCall::textArg(const std::string& name) const {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

MethodChannel& MethodChannel::named(const std::string& name) {
  static std::map<std::string, MethodChannel> channels;
  // Created on first use; map nodes do not move, so the reference stays valid as channels are
  // added.
  return channels[name];
}

nlohmann::json MethodChannel::invoke(const std::string& method, nlohmann::json arguments) {
  if (!handler_) return nullptr;
  // Copy: the handler may replace itself while it runs.
  Handler handler = handler_;
  return handler(MethodCall{method, std::move(arguments)});
}

}  // namespace qvr::ui
