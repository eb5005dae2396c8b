// Every accessor of a message set called with recognisable arguments (the
// definition is generated from po/en.po together with the accessors).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/app_localizations.h"

namespace qvr::ui::testing {

struct ProbedArg {
  std::string name;
  bool integer;
  std::string value;  // as passed (integers in decimal)
};

struct ProbedMessage {
  std::string key;
  std::vector<ProbedArg> args;
  std::string text;  // the accessor's result
};

/// A value for argument `name` that cannot occur in any text by chance:
/// large distinct numbers for integers, marked words for texts.
inline std::string probeValue(std::string_view name, bool integer) {
  unsigned h = 0;
  for (char c : name) h = h * 31u + static_cast<unsigned char>(c);
  if (integer) return std::to_string(9100000 + h % 800000);
  return "<<" + std::string(name) + ">>";
}

std::vector<ProbedMessage> probeMessages(const AppLocalizations& set);

}  // namespace qvr::ui::testing
