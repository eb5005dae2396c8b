// The Sender panel: single MIDI messages composed by hand (a note, Program
// Change, Control Change, Pitch Bend, SysEx typed in hex) sent to one output
// port, and the switch that publishes the application as a MIDI source.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/base/lifetime.h"
#include "app/core/midi_dto.h"
#include "app/features/panel_host.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/channel_selector.h"
#include "app/widgets/drop_down.h"
#include "app/widgets/form_row.h"
#include "app/widgets/loading_stack.h"
#include "app/widgets/output_selector.h"
#include "app/widgets/panel_header.h"
#include "app/widgets/toast_overlay.h"

namespace qvr::ui {

class SendQueue;

// What the user set up in the Sender; kept while the window lives, so a
// switch to simple mode and back finds it again.
struct SenderDraft {
  static constexpr const char* kDefaultSysex = "F0 7E 7F 06 01 F7";
  std::optional<PortInfo> target;
  int channel = 0;
  int note = 60;
  double velocity = 100;
  int program = 0;
  int controller = 7;
  double controllerValue = 0;
  double pitch = 0;
  std::string sysex = kDefaultSysex;
};

// The Sender's kept state: its draft, its queue of sends and the Note Offs
// still due. The Note Off of a played note is due 300 ms after its Note On
// went out and goes out then even if the panel was destroyed meanwhile; when
// the window goes away first, the due Note Offs go out at once.
struct SenderMemory {
  SenderMemory() = default;
  SenderMemory(const SenderMemory&) = delete;
  SenderMemory& operator=(const SenderMemory&) = delete;
  ~SenderMemory();

  // Queues the Note On now and its Note Off 300 ms after the Note On went
  // out, both for the target, channel and note given here.
  void playNote(MIDIClient& client, const PortId& target, int channel, int note, int velocity);
  // Note Offs not sent yet.
  std::size_t dueOffs() const { return dueOffs_.size(); }

  SenderDraft draft;
  std::shared_ptr<SendQueue> queue;

 private:
  struct DueOff {
    int id;
    PortId target;
    std::vector<int> bytes;
  };
  void sendDue(int id);
  std::vector<DueOff> dueOffs_;
  int nextOff_ = 0;
  Lifetime lifetime_;
};

class SenderPanel : public Gtk::Box {
 public:
  // How long a note sounds.
  static constexpr int kNoteMs = 300;

  explicit SenderPanel(const PanelContext& context);
  ~SenderPanel() override;

  // The messages of the controls (also what the buttons send).
  std::vector<int> programMessage() const;
  std::vector<int> controlChangeMessage() const;
  std::vector<int> pitchBendMessage() const;

  // Reloads the outputs (as the refresh ticker does).
  Task<void> load();

 private:
  void build();
  void buildNoteItems();
  void buildProgramItems();
  void applyTexts(const AppLocalizations& t);
  // Status, selector, switch, Send buttons: from the current state.
  void refresh();
  void syncSwitch();
  Task<void> onSourceChanged();
  void onError(const std::string& text);

  void send(std::vector<int> bytes);
  void sendNote();
  void sendProgram();
  void sendControlChange();
  void sendPitchBend();
  void sendSysex();
  void setSysexError(const std::string& error);

  const AppLocalizations& texts() const;

  PanelContext context_;
  std::shared_ptr<SenderMemory> memory_;
  SenderDraft& draft_;

  bool loading_ = true;
  std::vector<PortInfo> outputs_;
  bool showSourceSwitch_ = false;
  bool syncingSwitch_ = false;
  std::string sysexError_;

  ToastOverlay overlay_;
  LoadingStack stack_;
  Gtk::Box page_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label status_;
  PanelHeader* header_ = nullptr;

  OutputSelector* output_ = nullptr;
  ChannelSelector* channel_ = nullptr;
  FormRow* sendToRow_ = nullptr;
  FormRow* channelRow_ = nullptr;
  FormRow* sourceRow_ = nullptr;
  Gtk::Separator* sourceDivider_ = nullptr;
  Gtk::Switch* publish_ = nullptr;

  FormRow* noteRow_ = nullptr;
  FormRow* velocityRow_ = nullptr;
  DropDown* noteSelect_ = nullptr;
  Gtk::Button* sendNote_ = nullptr;
  Gtk::Scale* velocity_ = nullptr;
  Gtk::Label* velocityValue_ = nullptr;

  FormRow* programRow_ = nullptr;
  DropDown* programSelect_ = nullptr;
  Gtk::Button* sendProgram_ = nullptr;

  FormRow* controllerRow_ = nullptr;
  FormRow* ccValueRow_ = nullptr;
  DropDown* ccNumber_ = nullptr;
  Gtk::Scale* ccSlider_ = nullptr;
  Gtk::Label* ccValue_ = nullptr;
  Gtk::Button* sendCc_ = nullptr;

  FormRow* pitchRow_ = nullptr;
  Gtk::Scale* pitchSlider_ = nullptr;
  Gtk::Label* pitchValue_ = nullptr;
  Gtk::Button* pitchCenter_ = nullptr;
  Gtk::Button* sendPitch_ = nullptr;

  Gtk::Entry* sysex_ = nullptr;
  Gtk::Label* sysexErrorLabel_ = nullptr;
  Gtk::Label* sysexHelp_ = nullptr;
  Gtk::Button* sendSysex_ = nullptr;

  bool middleC3_ = false;
  bool programFromOne_ = true;
  Lifetime lifetime_;
};

// The factory of the shell's "sender" destination.
Gtk::Widget* createSenderPanel(const PanelContext& context);

// "Send to:" without its final colon (":" or "：") and the blanks around it.
std::string withoutFinalColon(const std::string& text);

}  // namespace qvr::ui
