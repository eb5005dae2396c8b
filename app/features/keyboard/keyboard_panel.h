// The Keyboard panel: a two-octave piano that plays Note On / Note Off to
// one chosen output, with the mouse (one gliding pointer) or the computer
// keys (A W S E D F T G Y H U J K O L P, "," and "." shift the octave).
// Keys light for the notes it holds and for the notes sounding in the engine
// on the chosen channel. The same panel is the Keyboard page of the main
// window and the whole keyboard window; in a low window (200 logical pixels
// or less) it shows only the piano and a small target chip.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/base/async.h"
#include "app/base/lifetime.h"
#include "app/features/keyboard/note_player.h"
#include "app/features/keyboard/piano_view.h"
#include "app/features/keyboard/target_chip.h"
#include "app/features/panel_host.h"
#include "app/l10n/app_localizations.h"
#include "app/theme/icon.h"
#include "app/widgets/channel_selector.h"
#include "app/widgets/loading_stack.h"
#include "app/widgets/output_selector.h"
#include "app/widgets/toast_overlay.h"

namespace qvr::ui {

class SendQueue;
class TargetDialog;

class KeyboardPanel : public Gtk::Box {
 public:
  // At this height (logical pixels) or less the compact form shows.
  static constexpr double kCompactHeight = 200;

  explicit KeyboardPanel(const PanelContext& context);
  // Sends the Note Off of every note still held (best effort).
  ~KeyboardPanel() override;

  bool isCompact() const { return compact_; }
  const NotePlayer& player() const { return player_; }
  // The output list: the quiet form changes nothing when the list is the
  // same as before.
  Task<void> loadOutputs(bool quiet);
  // Opens the target dialog (a tap on the compact chip).
  void openTargetDialog();

 protected:
  void on_map() override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void buildToolRow();
  void installActions();
  void applyTexts(const AppLocalizations& t);
  void applyLayout(double width, double height);
  void setTarget(std::optional<PortInfo> target);
  // Labels, enabled states, lit keys: from the current state.
  void refresh();
  void refreshOctave();
  void octaveDown();
  void octaveUp();
  void toggleComputerKeys();
  Task<void> pollActiveNotes();
  // Reads the sounding notes now, or once more after the read under way.
  void requestActiveNotes();
  const AppLocalizations& texts() const;

  PanelContext context_;
  std::shared_ptr<SendQueue> queue_;
  NotePlayer player_;

  bool loading_ = true;
  std::vector<PortInfo> outputs_;
  bool compact_ = false;
  double laidOutWidth_ = -1;
  bool polling_ = false;
  bool notesAgain_ = false;

  ToastOverlay overlay_;
  LoadingStack stack_;
  Gtk::Overlay content_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box toolRow_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Separator divider_{Gtk::ORIENTATION_HORIZONTAL};
  PianoView piano_;
  TargetChip chip_;

  Gtk::Box sendTo_{Gtk::ORIENTATION_HORIZONTAL};
  Icon sendToIcon_{"piano", 18};
  Gtk::Label sendToLabel_;
  OutputSelector output_{"output-selector"};
  Gtk::Button refresh_;
  Icon refreshIcon_{"refresh", 18};
  ChannelSelector channel_{"kb-channel", "Ch "};
  Gtk::Box velocity_{Gtk::ORIENTATION_HORIZONTAL};
  Icon velocityIcon_{"power-profile-performance-symbolic", 16};
  Gtk::Scale velocitySlider_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label velocityValue_;
  Gtk::Box octave_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button octaveDown_;
  Gtk::Label octaveLabel_;
  Gtk::Button octaveUp_;
  Gtk::Button computer_;
  Icon computerIcon_{"input-keyboard-symbolic", 18};

  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  std::unique_ptr<TargetDialog> dialog_;
  sigc::connection layoutIdle_;  // the pending layout, at most one
  Lifetime lifetime_;
};

// The factory of the "keyboard" destination (main window and keyboard
// window).
Gtk::Widget* createKeyboardPanel(const PanelContext& context);

}  // namespace qvr::ui
