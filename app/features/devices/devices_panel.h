// The Devices panel: the MIDI input and output ports the engine sees, with
// connecting and disconnecting by hand, automatic connection, loopback pairs
// and the application's own published source. When there are no ports at
// all it explains why (no sequencer, or no permission).
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/base/reload_queue.h"
#include "app/core/midi_access.h"
#include "app/core/midi_display.h"
#include "app/core/midi_dto.h"
#include "app/features/panel_host.h"
#include "app/widgets/count_badge.h"
#include "app/widgets/empty_hint.h"
#include "app/widgets/form_group.h"
#include "app/widgets/form_row.h"
#include "app/widgets/header_action.h"
#include "app/widgets/panel_body.h"
#include "app/widgets/panel_header.h"

namespace qvr::ui {

class AppLocalizations;
class PortRow;

// What the panel keeps beyond its own life. The connected inputs and the
// inputs switched off by hand are the window's (PanelContext's
// inputConnections), shared with the shell's automatic connection.
struct DevicesMemory {
  // A failed connect or disconnect of one port, shown on its row.
  struct PortFailure {
    bool connecting = true;
    std::string text;
    bool operator==(const PortFailure&) const = default;
  };

  std::vector<PortInfo> inputs;
  std::vector<PortInfo> outputs;
  bool loopbackSupported = false;
  std::set<std::string> connectedOutputs;
  // Outputs switched off by hand, by display name.
  std::set<std::string> switchedOffOutputs;
  // Input sides of the loopback pairs created here, and their output sides.
  std::set<std::string> loopbackInputs;
  std::map<std::string, std::string> loopbackOutputs;
  // The last failed loopback action, shown until the next one.
  std::optional<std::string> error;
  // Port id → its last failure, until it connects (or disconnects).
  std::map<std::string, PortFailure> inputFailures;
  std::map<std::string, PortFailure> outputFailures;
  // The access check's answer when both lists were empty at the last load.
  std::optional<LinuxMidiAccess> access;
  // Input id → the identities that came back on it after the last Identity
  // Request that could reach it, each once, in the order they came.
  std::map<std::string, std::vector<DeviceIdentity>> identities;
};

class DevicesPanel : public Gtk::Box {
 public:
  explicit DevicesPanel(const PanelContext& context);
  ~DevicesPanel() override;

  // Reloads the ports, then connects automatically. One reload runs at a
  // time: a request made meanwhile runs once more after it, and its task
  // completes when that run has finished.
  Task<void> load();
  bool loading() const { return reloads_.running(); }
  bool busy() const { return busy_; }

  // The element key of a port's row: "devices-input-14-0".
  static std::string rowKey(bool input, const std::string& id);

  // Sends an Identity Request to one output, or (none) to every output but
  // the application's own source, and shows on each input the replies that
  // come back on it while the panel listens (kIdentifyListen after the last
  // request).
  Task<void> identify(std::optional<PortInfo> output);
  static constexpr std::chrono::milliseconds kIdentifyListen{3000};
  bool identifying() const { return identifyState_ == IdentifyState::sending; }

 private:
  Task<void> loadOnce();
  void store(std::vector<PortInfo> inputs, std::vector<PortInfo> outputs, bool loopback);
  Task<void> connectAll(bool input);
  Task<void> disconnectAll(bool input);
  // Connects one port; a failure is kept for its row and logged once.
  // `automatic`: undone when automatic connection or the port was switched
  // off while the connect was under way.
  static Task<std::optional<std::string>> switchPort(MIDIClient& client, PortId id, bool input,
                                                     bool on);
  Task<bool> connectPort(PortInfo port, bool input, bool automatic);
  Task<bool> disconnectPort(PortInfo port, bool input);
  Task<void> toggle(PortInfo port, bool input);
  void setAutomatic(bool input, bool on);
  Task<void> createLoopback();
  Task<void> deleteLoopback(PortId input);
  Task<void> setSource(bool on);
  void noteFailure(bool input, const PortInfo& port, bool connecting, const std::string& text);
  void clearFailure(bool input, const std::string& id);
  bool isConnected(bool input, const std::string& id) const;

  // Reads what the engine recorded since the last read and keeps the
  // identity replies among it. One read at a time; a notice meanwhile makes
  // it read once more.
  Task<void> readReplies();
  // Moves the read position past everything recorded so far.
  Task<void> skipRecorded();
  void redraw();
  void redrawList(bool input, const AppLocalizations& t);
  void redrawIdentify(const AppLocalizations& t);

  PanelContext context_;
  std::shared_ptr<DevicesMemory> memory_;
  InputConnections& connections_;
  bool autoInputs_;
  bool autoOutputs_;
  bool busy_ = false;
  bool updating_ = false;  // the switches are being set from the state
  ReloadQueue reloads_{[this] { return loadOnce(); }};
  // Identify: requests being sent, replies awaited, or the last round ended.
  enum class IdentifyState { idle, sending, listening, ended };
  IdentifyState identifyState_ = IdentifyState::idle;
  // Sends that failed in the last round: port name and the error's text.
  std::vector<std::pair<std::string, std::string>> identifyFailures_;
  bool answered_ = false;  // a reply came in the last round
  std::int64_t readSeq_ = 0;  // the newest event read
  bool reading_ = false;
  bool readAgain_ = false;
  sigc::connection listenEnd_;

  Gtk::Label* summary_ = nullptr;
  HeaderAction* createLoopback_ = nullptr;
  HeaderAction* refresh_ = nullptr;
  HeaderAction* identify_ = nullptr;
  Gtk::Label* identifyStatus_ = nullptr;
  PanelHeader* header_ = nullptr;
  PanelBody* body_ = nullptr;
  Gtk::Label* error_ = nullptr;
  FormGroup* inputsGroup_ = nullptr;
  FormGroup* outputsGroup_ = nullptr;
  CountBadge* inputsBadge_ = nullptr;
  CountBadge* outputsBadge_ = nullptr;
  EmptyHint* access_ = nullptr;
  FormGroup* autoGroup_ = nullptr;
  FormRow* autoInputsRow_ = nullptr;
  FormRow* autoOutputsRow_ = nullptr;
  Gtk::Switch* autoInputsSwitch_ = nullptr;
  Gtk::Switch* autoOutputsSwitch_ = nullptr;
  FormGroup* sourceGroup_ = nullptr;
  FormRow* sourceRow_ = nullptr;
  Gtk::Switch* sourceSwitch_ = nullptr;
  // The rows shown now, for the lists they were built from.
  std::vector<PortInfo> shownInputs_;
  std::vector<PortInfo> shownOutputs_;
  std::set<std::string> shownLoopbacks_;
  std::vector<PortRow*> inputRows_;
  std::vector<PortRow*> outputRows_;
  bool inputsEmptyShown_ = false;
  bool outputsEmptyShown_ = false;
  Lifetime lifetime_;
};

Gtk::Widget* createDevicesPanel(const PanelContext& context);

}  // namespace qvr::ui
