// ParamView: the latest value of every parameter the Monitor has seen (RPN,
// NRPN, 14-bit controllers, bank and program, each port's MTC time), one
// line per source port, channel and parameter, latched until the user
// resets it.
#pragma once

#include <gtkmm.h>
#include <glibmm/extraclassinit.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/features/monitor/views/view_paint.h"
#include "app/theme/element_keys.h"
#include "app/widgets/accessible_items.h"

namespace qvr::ui {

class ParamView;

// Lines a ParamView shows at a time.
inline constexpr int kParamLinesInView = 8;

// The lines of a ParamView, drawn by one widget however many parameters
// there are: only the lines in view are laid out and drawn, and only they
// publish their element keys. A screen reader finds every line as a child
// of the widget's accessible, named by the line's text, made when it asks.
class ParamLines : public Glib::ExtraClassInit,
                   public Gtk::DrawingArea,
                   public KeyedAreaProvider,
                   public AccessibleItemsSource {
 public:
  explicit ParamLines(ParamView& owner);
  ~ParamLines() override;

  // The height of one line, in device pixels.
  int lineHeight() const;
  // Where line `index` is, in widget coordinates (outside the widget when
  // scrolled away).
  Gdk::Rectangle lineArea(int index) const;

  std::vector<KeyedArea> keyedAreas() const override;
  int accessibleItemCount() const override;
  AccessibleItem accessibleItem(int index) const override;
  std::string accessibleName() const override;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_scroll_event(GdkEventScroll* event) override;

 private:
  bool queryTooltip(int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tooltip);

  friend class ParamView;
  // The text drawn last at each place in view, and the line it was.
  struct Drawn {
    int index = -1;
    std::string text;
  };
  // Draws again the lines in view whose text is not the one drawn.
  void redrawChanged();

  ParamView& owner_;
  std::array<Drawn, kParamLinesInView> drawn_;
  double scrollRest_ = 0;  // smooth scrolling below one line
  paint::TextCache texts_{*this};
};

// A title ("Parameters") with a Reset button ("param-reset"), then the
// lines in the order given, "<source> · <channel> · <meaning>", at most
// kVisibleLines at a time with a scroll bar beside them when there are more.
// Each line's element key is its entry's key. Hidden while there is no
// entry.
class ParamView : public Gtk::Box {
 public:
  static constexpr int kVisibleLines = kParamLinesInView;

  struct Entry {
    std::string key;     // "param-14:0-1-rpn-0": port id, channel 1-16, kind, number
    std::string source;  // the port's display name
    int channel = 0;     // 0-15; -1 for what belongs to the port (its MTC time)
    std::string text;    // "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents"

    bool operator==(const Entry&) const = default;
  };

  // Line `index` (0 to the count given): asked for the lines in view and
  // the ones a screen reader reads, never for all of them at once.
  using EntryAt = std::function<Entry(std::size_t index)>;

  ParamView();

  // Shows `count` lines, each made by `entryAt` when it is needed. The
  // lines are drawn again when `revision` or the count differs from the
  // last call's (the caller's count of changes to what the lines say). The
  // first line in view stays where it was, as far as there are lines.
  void setEntries(std::size_t count, std::uint64_t revision, EntryAt entryAt);
  // The same with lines made already (drawn again when they differ).
  void setEntries(std::vector<Entry> entries);
  // What the lines say may have changed though the revision did not (a
  // port's new name): the lines in view that read otherwise are drawn
  // again, and a screen reader reads the new texts.
  void textsChanged();
  std::size_t count() const { return count_; }
  Entry entry(std::size_t index) const { return entryAt_(index); }
  // The text a line shows (and its accessible name).
  std::string lineText(const Entry& e) const;

  // The first line in view, and scrolling to put `index` first.
  int firstLine() const;
  void scrollTo(int index);
  ParamLines& lines() { return lines_; }
  Gtk::Scrollbar& scrollbar() { return scrollbar_; }

  // The user pressed Reset.
  sigc::signal<void()>& signalReset() { return reset_; }

 private:
  friend class ParamLines;
  // Fits the scroll range and the lines' height to the entries.
  void relayout();

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label title_;
  Gtk::Button resetButton_;
  Gtk::Box body_{Gtk::ORIENTATION_HORIZONTAL};
  Glib::RefPtr<Gtk::Adjustment> adjustment_;
  ParamLines lines_;
  Gtk::Scrollbar scrollbar_;
  void linesChanged();
  std::size_t count_ = 0;
  std::uint64_t revision_ = 0;
  EntryAt entryAt_;
  std::vector<Entry> entries_;  // lines given made
  sigc::signal<void()> reset_;
};

}  // namespace qvr::ui
