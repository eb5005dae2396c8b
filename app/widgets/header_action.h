/*
 * Declares a button that owns a labelled and an icon-only content and holds one of them at a time.
 * The style is fixed in the constructor, while setCompact switches the content as often as the
 * header needs.
 */
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "app/theme/icon.h"
#include "app/theme/theme.h"

namespace qvr::ui {

enum class HeaderActionStyle { outlined, filled, danger };

// A header button: icon + label, or icon only when its header is compact.
class HeaderAction : public Gtk::Button {
 public:
  HeaderAction(const std::string& icon, const Glib::ustring& label, std::function<void()> onPressed,
               const Glib::ustring& tooltip = {}, const std::string& key = {},
               HeaderActionStyle style = HeaderActionStyle::outlined,
               std::optional<TextStyle> textStyle = std::nullopt);
  void setCompact(bool compact);
  bool isCompact() const { return compact_; }
  void setLabel(const Glib::ustring& label);
  void setIcon(const std::string& icon);
  // Read from the small icon; setIcon gives both icons the same name, so the answer holds in
  // compact form too.
  const std::string& iconName() const { return smallIcon_.name(); }
  Glib::ustring labelText() const { return label_.get_text(); }

 private:
  void applyClasses();
  std::function<void()> onPressed_;
  HeaderActionStyle style_;
  bool compact_ = false;
  bool built_ = false;
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL};
  Icon smallIcon_;
  Gtk::Label label_;
  // A member like content_, so it must outlive its time as the button's child.
  Icon compactIcon_;
};

}  // namespace qvr::ui
