// The shared components of every panel: header, body, grouped form rows,
// pills, badges, hints, dots, hover rows, floating messages and the
// replacement shown where a view fails to build.
//
// Widgets handed to a component are taken over (Gtk::manage).
#pragma once

#include <gtkmm.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/theme/icon.h"
#include "app/theme/palette.h"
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
  Icon compactIcon_;
};

// Title row of a panel: title (subtitle as its tooltip), status (from 420
// logical pixels), extras and actions; compact below `compactBelow`.
class PanelHeader : public Gtk::Box {
 public:
  PanelHeader(const Glib::ustring& title, const Glib::ustring& subtitle = {},
              Gtk::Widget* status = nullptr, std::vector<Gtk::Widget*> extras = {},
              std::vector<HeaderAction*> actions = {}, double compactBelow = 0);
  // The pending layout idle refers to this header: it must not outlive it.
  ~PanelHeader() override { idle_.disconnect(); }
  void setTitle(const Glib::ustring& title);
  void setSubtitle(const Glib::ustring& subtitle);
  bool isCompact() const { return compact_; }
  bool statusShown() const { return statusShown_; }
  Gtk::Label& titleLabel() { return title_; }
  const std::vector<HeaderAction*>& actions() const { return actions_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void applyWidth(double logicalWidth);
  Gtk::Label title_;
  Gtk::Widget* status_ = nullptr;
  Gtk::Box extrasBox_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box actionsBox_{Gtk::ORIENTATION_HORIZONTAL};
  std::vector<HeaderAction*> actions_;
  double compactBelow_;
  bool compact_ = false;
  bool statusShown_ = true;
  double pendingWidth_ = -1;
  sigc::connection idle_;
};

// A scrolling column at most 760 logical pixels wide, anchored top-left.
class PanelBody : public Gtk::ScrolledWindow {
 public:
  explicit PanelBody(std::vector<Gtk::Widget*> children = {});
  void add(Gtk::Widget* child);
  Gtk::Box& column() { return column_; }

 private:
  class Capped : public Gtk::Box {
   public:
    Capped() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {}

   protected:
    void on_size_allocate(Gtk::Allocation& allocation) override;
  };
  Capped capped_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
};

// A small rounded count.
class CountBadge : public Gtk::Label {
 public:
  explicit CountBadge(long long count = 0);
  void setCount(long long count);
};

// A titled card of rows separated by dividers.
class FormGroup : public Gtk::Box {
 public:
  FormGroup(const Glib::ustring& title = {}, CountBadge* badge = nullptr,
            std::vector<Gtk::Widget*> rows = {});
  void addRow(Gtk::Widget* row);
  void clearRows();
  Gtk::Box& card() { return card_; }

 private:
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL};
  int rows_ = 0;
};

// Label (and help) beside a control from 460 logical pixels, above it when
// narrower. An infinite label width lets the label column take the rest.
class FormRow : public Gtk::Box {
 public:
  static constexpr double kNatural = std::numeric_limits<double>::infinity();
  FormRow(const Glib::ustring& label, const Glib::ustring& help, Gtk::Widget* control,
          double labelWidth = kNatural);
  ~FormRow() override { idle_.disconnect(); }
  bool isStacked() const { return stacked_; }
  Gtk::Label& label() { return label_; }
  Gtk::Label& help() { return help_; }
  void setHelp(const Glib::ustring& help);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void arrange(bool stacked);
  Gtk::Box labelColumn_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label label_;
  Gtk::Label help_;
  Gtk::Widget* control_;
  double labelWidth_;
  bool stacked_ = false;
  bool arranged_ = false;
  sigc::connection idle_;
};

// A rounded pill with a dot: success colours when active.
class StatusPill : public Gtk::Box {
 public:
  StatusPill(const Glib::ustring& text = {}, bool active = false);
  void set(const Glib::ustring& text, bool active);
  bool isActive() const { return active_; }
  Glib::ustring text() const { return label_.get_text(); }

 private:
  Gtk::Box dot_;
  Gtk::Label label_;
  bool active_ = false;
};

// A muted icon and text for empty lists.
class EmptyHint : public Gtk::Box {
 public:
  EmptyHint(const Glib::ustring& text, const std::string& icon = "info");
  void setText(const Glib::ustring& text) { label_.set_text(text); }
  Gtk::Label& label() { return label_; }

 private:
  Icon icon_;
  Gtk::Label label_;
};

// A 7-pixel dot in an 8 × 8 box, transparent when off.
class EventDot : public Gtk::DrawingArea {
 public:
  EventDot(Color color, bool on = true);
  void set(Color color, bool on);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Color color_;
  bool on_;
};

// A row that highlights under the pointer and calls onTap when clicked.
class HoverRow : public Gtk::EventBox {
 public:
  HoverRow(Gtk::Widget* row, std::function<void()> onTap);
  bool isHovered() const { return hovered_; }
  Gtk::Box& inner() { return inner_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  void on_realize() override;

 private:
  void setHovered(bool hovered);
  Gtk::Box inner_{Gtk::ORIENTATION_HORIZONTAL};
  std::function<void()> onTap_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// An overlay that shows short floating messages at its bottom edge.
class ToastOverlay : public Gtk::Overlay {
 public:
  ToastOverlay();
  // The hide timer refers to this overlay: it must not outlive it.
  ~ToastOverlay() override { timer_.disconnect(); }
  void showToast(const Glib::ustring& text, int durationMs = 3000);
  // The text shown now, empty when none.
  Glib::ustring currentText() const;
  // Shows the message in the nearest ToastOverlay around `from`; returns
  // false when there is none.
  static bool showFor(Gtk::Widget& from, const Glib::ustring& text, int durationMs = 3000);

 private:
  Gtk::Revealer revealer_;
  Gtk::Label label_;
  sigc::connection timer_;
};

// Stands where a view element failed to build.
class MidiVelmoraErrorWidget : public Gtk::Box {
 public:
  MidiVelmoraErrorWidget(const Glib::ustring& title, const Glib::ustring& body);

 private:
  Icon icon_{"error", 36};
  Gtk::Label title_;
  Gtk::Label body_;
};

// A logical-pixel gap.
Gtk::Widget* makeGap(double logical, Gtk::Orientation orientation = Gtk::ORIENTATION_VERTICAL);
// A label with a text style.
Gtk::Label* makeLabel(const Glib::ustring& text, TextStyle style, bool wrap = false);

}  // namespace qvr::ui
