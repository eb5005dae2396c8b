// Icons of the preferences dialog that the shared icon set does not draw:
// automatic brightness, sun, moon, a support headset, a document, a privacy
// shield and a music note. Every other name is drawn by Icon itself.
#pragma once

#include <string>

#include "app/theme/icon.h"

namespace qvr::ui {

class PrefsIcon : public Icon {
 public:
  explicit PrefsIcon(std::string name, double logicalSize = 18)
      : Icon(std::move(name), logicalSize) {}

  // True when the dialog draws `name` itself.
  static bool drawsOwn(const std::string& name);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

}  // namespace qvr::ui
