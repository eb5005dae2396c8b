// Element keys of custom-drawn elements. Real widgets carry their key as the
// widget name (set_name); a widget that draws several keyed elements itself
// (piano keys, tiles, meters, list rows) publishes key → area so that tests
// and tools find and press them like real widgets.
#pragma once

#include <gdkmm/rectangle.h>

#include <cctype>
#include <string>
#include <vector>

namespace qvr::ui {

// A part of an element key made from any text (a port id, a route id):
// lower-case letters and digits, every other run of characters one hyphen
// ("14:0" → "14-0").
inline std::string keyPart(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c))
      out += static_cast<char>(std::tolower(c));
    else if (out.empty() || out.back() != '-')
      out += '-';
  }
  return out;
}

struct KeyedArea {
  std::string key;
  Gdk::Rectangle area;  // in the publishing widget's coordinates
  std::string text;     // what the element shows, if anything
  std::string tooltip;  // its tooltip text, if any
};

class KeyedAreaProvider {
 public:
  virtual ~KeyedAreaProvider() = default;
  virtual std::vector<KeyedArea> keyedAreas() const = 0;
};

}  // namespace qvr::ui
