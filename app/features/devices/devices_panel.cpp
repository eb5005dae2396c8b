/*
 * Shows the engine's MIDI inputs and outputs as rows that can be connected, disconnected,
 * identified and deleted, along with the automatic connection switches and the program's own
 * published source. A load asks the engine for the ports, stores the answer in a DevicesMemory,
 * redraws, and then runs the automatic passes. User actions run as detached coroutines that wait
 * for the engine, write the outcome to that memory or to the shared input connections, and redraw
 * from there. A coroutine checks its AliveToken after a wait before it touches the panel again,
 * and keeps local references or a shared pointer for what must be recorded even when the panel is
 * gone.
 */
#include "app/features/devices/devices_panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "app/base/product.h"
#include "app/core/app_log.h"
#include "app/core/midi_client.h"
#include "app/core/preferences_controller.h"
#include "app/core/virtual_source.h"
#include "app/features/devices/port_timeline_view.h"
#include "app/l10n/l10n.h"
#include "app/theme/element_keys.h"
#include "app/theme/icon.h"
#include "app/widgets/hover_row.h"
#include "app/widgets/layout.h"
#include "app/widgets/status_pill.h"

namespace qvr::ui {

namespace {

using namespace std::chrono_literals;

// F0 7E <every device> 06 01 F7: who are you?
constexpr std::array<int, 6> kIdentityRequest = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

// A port row's tooltip waits this long under the pointer.
constexpr auto kRowTooltipDelay = 600ms;

// The result points into the given vector, so it holds only until that list is replaced; code that
// waits for the engine must copy the port first, as disconnectAll() does. An unknown id gives
// null.
const PortInfo* findPort(const std::vector<PortInfo>& ports, const std::string& id) {
  for (const auto& p : ports)
    if (p.id.value == id) return &p;
  return nullptr;
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending. "Loop (dest)" has 11 characters and " (dest)" has 7, so the comparison starts at 4.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// ---- PortRow

// One port: a clickable line that toggles the port, with a link icon, the
// display name, the "virtual" tag, the last failure, a status pill and, for
// the input side of a loopback made here, a delete button.
class PortRow : public HoverRow {
 public:
  // An empty onIdentify leaves out the Identify button, and onDelete is used only when deletable
  // is true. State and translated texts are not set here: the row is complete only after the first
  // update().
  PortRow(const PortInfo& port, bool input, bool deletable, std::function<void()> onToggle,
          std::function<void()> onDelete, std::function<void()> onIdentify)
      : Glib::ObjectBase(HoverRow::kTypeName),
        HoverRow(Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL)),
                 [this] {
                   // The base class is built before onToggle_, so the lambda captures this and
                   // reads the member only when the row is clicked.
                   if (onToggle_) onToggle_();
                 }),
        onToggle_(std::move(onToggle)) {
    const std::string key = DevicesPanel::rowKey(input, port.id.value);
    set_name(key);
    set_can_focus(true);
    add_events(Gdk::KEY_PRESS_MASK);
    // Takes back the box that was handed to the base class above; this relies on HoverRow keeping
    // it as the first child of inner().
    auto* line = dynamic_cast<Gtk::Box*>(inner().get_children().at(0));
    bindSpacing(*line, 10);

    line->pack_start(icon_, Gtk::PACK_SHRINK);
    name_.set_text(port.name);
    name_.set_xalign(0);
    name_.set_ellipsize(Pango::ELLIPSIZE_END);
    name_.set_single_line_mode(true);
    applyTextStyle(name_, TextStyle::bodyMedium);
    nameLine_.pack_start(name_, Gtk::PACK_SHRINK);
    bindSpacing(nameLine_, 6);
    // The tag is packed only here, while update() sets its text on every row. A port whose
    // isVirtual changes therefore needs a new row, which is why redrawList() compares that flag.
    if (port.isVirtual) {
      virtual_.set_name(key + "-virtual");
      applyTextStyle(virtual_, TextStyle::labelSmall);
      virtual_.set_valign(Gtk::ALIGN_BASELINE);
      nameLine_.pack_start(virtual_, Gtk::PACK_SHRINK);
    }
    column_.pack_start(nameLine_, Gtk::PACK_SHRINK);
    failure_.set_name(key + "-error");
    failure_.set_xalign(0);
    failure_.set_line_wrap(true);
    failure_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    failure_.get_style_context()->add_class("qvr-error-text");
    applyTextStyle(failure_, TextStyle::bodySmall);
    column_.pack_start(failure_, Gtk::PACK_SHRINK);
    identity_.set_name(key + "-identity");
    identity_.set_xalign(0);
    identity_.set_line_wrap(true);
    identity_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    identity_.set_selectable(false);
    applyTextStyle(identity_, TextStyle::bodySmall);
    column_.pack_start(identity_, Gtk::PACK_SHRINK);
    column_.set_valign(Gtk::ALIGN_CENTER);
    line->pack_start(column_, Gtk::PACK_EXPAND_WIDGET);

    // A std::function without a target counts as false, so no button is made and identify_ stays
    // null, which update() checks before it sets the tooltip.
    if (onIdentify) {
      auto* button = Gtk::manage(new Gtk::Button());
      button->set_name(key + "-identify");
      button->set_relief(Gtk::RELIEF_NONE);
      button->get_style_context()->add_class("qvr-icon-button");
      button->set_valign(Gtk::ALIGN_CENTER);
      button->add(*Gtk::manage(new Icon("info", 18)));
      button->signal_clicked().connect(std::move(onIdentify));
      line->pack_start(*button, Gtk::PACK_SHRINK);
      identify_ = button;
    }
    pill_.set_name(key + "-status");
    line->pack_start(pill_, Gtk::PACK_SHRINK);
    if (deletable) {
      auto* button = Gtk::manage(new Gtk::Button());
      button->set_name(key + "-delete");
      button->set_relief(Gtk::RELIEF_NONE);
      button->get_style_context()->add_class("qvr-icon-button");
      button->get_style_context()->add_class("qvr-danger-icon");
      button->set_valign(Gtk::ALIGN_CENTER);
      button->add(*Gtk::manage(new Icon("delete", 18)));
      button->signal_clicked().connect(std::move(onDelete));
      line->pack_start(*button, Gtk::PACK_SHRINK);
      delete_ = button;
    }
    show_all();
    // With this flag a later show_all() on a parent does not bring up the two labels while they
    // are empty; from here on only update() decides whether they are seen.
    failure_.set_no_show_all(true);
    failure_.hide();
    identity_.set_no_show_all(true);
    identity_.hide();

    // The tooltip waits a little longer than the toolkit's own delay.
    signal_query_tooltip().connect(sigc::mem_fun(*this, &PortRow::onQueryTooltip), false);
    // Assistive tools meet the row as one toggle button named after the port; whether it is
    // connected, and what failed, reaches them through the description that update() writes.
    get_accessible()->set_role(Atk::ROLE_TOGGLE_BUTTON);
    get_accessible()->set_name(port.name);
  }

  // `identities`: what came back on this input to the last Identify.
  void update(bool connected, const DevicesMemory::PortFailure* failure,
              const std::vector<DeviceIdentity>* identities, const AppLocalizations& t) {
    // Everything that depends on state or language is set in this method, so a kept row can be
    // brought up to date at any time without being rebuilt.
    icon_.setName(connected ? "link" : "link-off");
    auto ctx = icon_.get_style_context();
    // The opposite class is removed first, so that the icon carries exactly one of the two colours
    // however often the state flips.
    ctx->remove_class(connected ? "qvr-muted" : "qvr-accent-text");
    ctx->add_class(connected ? "qvr-accent-text" : "qvr-muted");
    virtual_.set_text(t.devicesVirtual());
    pill_.set(connected ? t.devicesConnected() : t.devicesOff(), connected);
    // The tooltip names what a click will do, not the present state: a connected row offers to
    // disconnect.
    set_tooltip_text(connected ? t.devicesDisconnect() : t.devicesConnect());
    if (delete_) delete_->set_tooltip_text(t.devicesDeleteLoopback());
    if (failure) {
      failure_.set_text(failure->connecting ? t.devicesConnectFailed(failure->text)
                                            : t.devicesDisconnectFailed(failure->text));
    }
    failure_.set_visible(failure != nullptr);
    if (identify_) identify_->set_tooltip_text(t.devicesIdentifyPort());
    std::string identity;
    if (identities) {
      // One port may have several devices behind it, so each answer gets its own line. Null and an
      // empty list both leave the text empty, which hides the label.
      for (const DeviceIdentity& d : *identities) {
        if (!identity.empty()) identity += '\n';
        identity += identityText(d);
      }
    }
    identity_.set_text(identity);
    identity_.set_visible(!identity.empty());
    // The description repeats what the row shows, in the order status, failure, identity, with ".
    // " between the parts that exist.
    Glib::ustring description = pill_.text();
    if (failure) description += ". " + failure_.get_text();
    if (!identity.empty()) description += ". " + identity;
    get_accessible()->set_description(description);
  }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override {
    // Starts the tooltip delay anew on entering the row. The steady clock is used because a change
    // of the system time must not shorten or stretch the wait.
    enteredAt_ = std::chrono::steady_clock::now();
    return HoverRow::on_enter_notify_event(event);
  }
  bool on_key_press_event(GdkEventKey* event) override {
    // A focused row is toggled like a button.
    if (event->keyval == GDK_KEY_space || event->keyval == GDK_KEY_Return ||
        event->keyval == GDK_KEY_KP_Enter) {
      // Returning true ends the handling of the key here; other keys go on to the base class, so
      // moving the focus still works.
      if (onToggle_) onToggle_();
      return true;
    }
    return HoverRow::on_key_press_event(event);
  }

 private:
  // Runs before the toolkit's own handler, which would show the tooltip text. It returns false in
  // every case: once the delay is over the toolkit goes on by itself, and before that stopping the
  // emission keeps it from answering.
  bool onQueryTooltip(int, int, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>&) {
    // A tooltip asked for from the keyboard has nothing to do with when the pointer came in, so it
    // is not held back.
    if (keyboard) return false;
    const auto waited = std::chrono::steady_clock::now() - enteredAt_;
    if (waited >= kRowTooltipDelay) return false;  // the toolkit shows the text
    // Too early: no tooltip now, ask again when the delay is over.
    g_signal_stop_emission_by_name(gobj(), "query-tooltip");
    // Queries can come again and again as the pointer moves, so one pending retry is enough. After
    // 500 ms of waiting 100 ms are left and the retry comes after 101 ms; the extra millisecond
    // makes up for the cast, which cuts off fractions and could otherwise ask again just too
    // early.
    if (!retry_.connected()) {
      retry_ = lifetime_.after(
          std::chrono::duration_cast<std::chrono::milliseconds>(kRowTooltipDelay - waited) + 1ms,
          [this] { Gtk::Tooltip::trigger_tooltip_query(get_display()); });
    }
    return false;
  }

  std::function<void()> onToggle_;
  Icon icon_{"link-off", 18};
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box nameLine_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label name_;
  Gtk::Label virtual_;
  Gtk::Label failure_;
  Gtk::Label identity_;
  StatusPill pill_;
  // Both button pointers stay null on rows without that button; the widgets themselves are managed
  // by the line they are packed into.
  Gtk::Button* delete_ = nullptr;
  Gtk::Button* identify_ = nullptr;
  // Before the pointer first enters, this is the clock's epoch, which normally lies further back
  // than the tooltip delay.
  std::chrono::steady_clock::time_point enteredAt_{};
  sigc::connection retry_;
  // Declared last and so destroyed first, before the retry connection and the labels that the
  // row's callbacks work with.
  Lifetime lifetime_;
};

// ---- DevicesPanel

std::string DevicesPanel::rowKey(bool input, const std::string& id) {
  // The same id can stand for a port in both lists, so the side is part of the key; without it two
  // rows would share one widget name.
  return std::string(input ? "devices-input-" : "devices-output-") + keyPart(id);
}

// The two automatic flags are copies of the preferences, and setAutomatic() changes both together.
// The widgets are built with blank texts and get their words in the localize() callback below.
DevicesPanel::DevicesPanel(const PanelContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      memory_(context.memory<DevicesMemory>()),
      connections_(context.inputConnections),
      autoInputs_(context.preferences.current().autoConnectInputs),
      autoOutputs_(context.preferences.current().autoConnectOutputs) {
  set_name("devices");

  summary_ = Gtk::manage(new Gtk::Label());
  summary_->set_name("devices-summary");
  createLoopback_ = new HeaderAction("add", "", [this] { detach(createLoopback()); }, "",
                                     "devices-create-loopback");
  refresh_ = new HeaderAction("refresh", "", [this] { detach(load()); }, "", "devices-refresh");
  // No port given means that every output except the program's own is asked; the button on an
  // output row passes that one port instead.
  identify_ = new HeaderAction("info", "", [this] { detach(identify(std::nullopt)); }, "",
                               "devices-identify");
  header_ = Gtk::manage(
      new PanelHeader("", "", summary_, {}, {identify_, createLoopback_, refresh_}, 800));
  pack_start(*header_, Gtk::PACK_SHRINK);

  body_ = Gtk::manage(new PanelBody());
  pack_start(*body_, Gtk::PACK_EXPAND_WIDGET);

  // Shows DevicesMemory::error, which the two loopback operations set and clear. Failures of a
  // single port appear on its row instead.
  error_ = Gtk::manage(new Gtk::Label());
  error_->set_name("devices-error");
  error_->set_xalign(0);
  error_->set_line_wrap(true);
  error_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  error_->get_style_context()->add_class("qvr-error-text");
  bindMargins(*error_, 4, 12, 4, 0);
  body_->add(error_);

  identifyStatus_ = Gtk::manage(new Gtk::Label());
  identifyStatus_->set_name("devices-identify-status");
  identifyStatus_->set_xalign(0);
  identifyStatus_->set_line_wrap(true);
  identifyStatus_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  applyTextStyle(*identifyStatus_, TextStyle::bodySmall);
  bindMargins(*identifyStatus_, 4, 12, 4, 0);
  body_->add(identifyStatus_);

  inputsBadge_ = new CountBadge(0);
  inputsBadge_->set_name("devices-inputs-count");
  inputsGroup_ = Gtk::manage(new FormGroup(" ", inputsBadge_));
  inputsGroup_->set_name("devices-inputs");
  body_->add(inputsGroup_);
  outputsBadge_ = new CountBadge(0);
  outputsBadge_->set_name("devices-outputs-count");
  outputsGroup_ = Gtk::manage(new FormGroup(" ", outputsBadge_));
  outputsGroup_->set_name("devices-outputs");
  body_->add(outputsGroup_);

  access_ = Gtk::manage(new EmptyHint("", "warning"));
  access_->set_name("devices-access-hint");
  body_->add(access_);

  autoInputsSwitch_ = Gtk::manage(new Gtk::Switch());
  autoInputsSwitch_->set_name("devices-auto-inputs");
  autoOutputsSwitch_ = Gtk::manage(new Gtk::Switch());
  autoOutputsSwitch_->set_name("devices-auto-outputs");
  autoInputsRow_ = new FormRow(" ", " ", autoInputsSwitch_);
  autoOutputsRow_ = new FormRow(" ", " ", autoOutputsSwitch_);
  autoGroup_ = Gtk::manage(new FormGroup(" ", nullptr, {autoInputsRow_, autoOutputsRow_}));
  autoGroup_->set_name("devices-auto-connect");
  body_->add(autoGroup_);

  sourceSwitch_ = Gtk::manage(new Gtk::Switch());
  sourceSwitch_->set_name("devices-publish");
  sourceRow_ = new FormRow(" ", " ", sourceSwitch_);
  sourceRow_->help().set_name("devices-publish-help");
  sourceGroup_ = Gtk::manage(new FormGroup({}, nullptr, {sourceRow_}));
  sourceGroup_->set_name("devices-source");
  body_->add(sourceGroup_);

  // What came and went while the program ran, with old and new numbers.
  body_->add(Gtk::manage(new PortTimelineView(context_.timeline)));

  for (Gtk::Switch* sw : {autoInputsSwitch_, autoOutputsSwitch_, sourceSwitch_}) {
    sw->property_active().signal_changed().connect([this, sw] {
      // redraw() sets the switches from the stored state while updating_ is true. Without this
      // test such a change would look like the user's and would start connecting, disconnecting or
      // publishing again.
      if (updating_) return;
      if (sw == autoInputsSwitch_)
        setAutomatic(true, sw->get_active());
      else if (sw == autoOutputsSwitch_)
        setAutomatic(false, sw->get_active());
      else
        detach(setSource(sw->get_active()));
    });
  }

  show_all();
  // These widgets are shown or hidden by redraw() according to the state. The flag keeps a later
  // show_all() on a parent from showing them at the wrong time.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{error_, identifyStatus_, access_,
                                                             sourceGroup_, createLoopback_})
    w->set_no_show_all(true);

  localize(*this, [this](const AppLocalizations& t) {
    header_->setTitle(t.navDevices());
    header_->setSubtitle(t.devicesSubtitle());
    createLoopback_->setLabel(t.devicesCreateLoopback());
    createLoopback_->set_tooltip_text(t.devicesCreateLoopbackTooltip());
    refresh_->setLabel(t.devicesRefresh());
    refresh_->set_tooltip_text(t.devicesRefreshTooltip());
    identify_->setLabel(t.devicesIdentify());
    identify_->set_tooltip_text(t.devicesIdentifyTooltip());
    inputsGroup_->setTitle(t.devicesInputs());
    outputsGroup_->setTitle(t.devicesOutputs());
    autoGroup_->setTitle(t.devicesAutoConnect());
    autoInputsRow_->label().set_text(t.devicesAutoInLabel());
    autoInputsRow_->setHelp(t.devicesAutoInTooltip());
    autoOutputsRow_->label().set_text(t.devicesAutoOutLabel());
    autoOutputsRow_->setHelp(t.devicesAutoOutTooltip());
    sourceRow_->label().set_text(t.senderSource());
    // Rows, counts, hints and status lines also hold translated text, so a change of language has
    // to go through a full redraw.
    redraw();
  });

  // The ticker and the virtual source can mean that the list of ports changed, so the engine is
  // asked again. A change of the input connections leaves the list alone and needs only a redraw.
  lifetime_.connect(context_.ticker.signalChanged(), [this](int) { detach(load()); });
  lifetime_.connect(context_.virtualSource.signalChanged(), [this] { detach(load()); });
  lifetime_.connect(connections_.signalChanged(), [this] { redraw(); });
  // Replies to an Identity Request are read when the engine says it
  // recorded something, while the panel listens for them.
  lifetime_.connect(context_.client.signalNotice(), [this](unsigned bits) {
    // While a request is still being prepared, skipRecorded() is moving the read position, so
    // notices count only from the listening state on.
    if ((bits & notice::events) && identifyState_ == IdentifyState::listening)
      detach(readReplies());
  });
  detach(load());
}

DevicesPanel::~DevicesPanel() {
  // Makes the tokens held by waiting coroutines false, so when the engine answers later they leave
  // the panel's members and widgets alone.
  lifetime_.end();
}

Task<void> DevicesPanel::load() {
  // Reloads go through reloads_ instead of calling loadOnce() directly; setAutomatic() counts on
  // this to keep two connection passes from overlapping.
  return reloads_.request();
}

// Nothing is stored unless all three answers arrive: on a failure the rows keep the last list, and
// the error goes to whoever awaits the load, which createLoopback() and deleteLoopback() turn into
// the panel's error line.
Task<void> DevicesPanel::loadOnce() {
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  // The three questions at once: the rows follow one round trip to the
  // engine. Each is awaited, and the first failure is the load's.
  Task<std::vector<PortInfo>> listingInputs = client.listInputs();
  Task<std::vector<PortInfo>> listingOutputs = client.listOutputs();
  Task<bool> askingLoopback = client.supportsLoopback();
  std::exception_ptr failure;
  std::vector<PortInfo> inputs, outputs;
  bool loopback = false;
  try {
    inputs = co_await std::move(listingInputs);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    outputs = co_await std::move(listingOutputs);
  } catch (...) {
    // A later failure must not replace an earlier one, so inputs come before outputs and outputs
    // before the loopback question.
    if (!failure) failure = std::current_exception();
  }
  try {
    loopback = co_await std::move(askingLoopback);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (!alive) co_return;
  store(std::move(inputs), std::move(outputs), loopback);
  // Draws the new rows before the automatic passes, so the list does not wait for ports that are
  // slow to connect.
  redraw();
  // The flags are read only now, after the waits, so a switch moved while the engine was answering
  // already counts. Inputs are finished before outputs begin.
  if (autoInputs_) {
    Task<void> pass = connectAll(true);
    co_await std::move(pass);
  }
  if (!alive) co_return;
  if (autoOutputs_) {
    Task<void> pass = connectAll(false);
    co_await std::move(pass);
  }
  if (!alive) co_return;
  redraw();
}

// Replaces both lists and forgets what was remembered by id for ports that are gone. What the user
// switched off is remembered by name and stays: a keyboard switched off as 20:0 is still left
// alone when it comes back as 24:0.
void DevicesPanel::store(std::vector<PortInfo> inputs, std::vector<PortInfo> outputs,
                         bool loopback) {
  DevicesMemory& m = *memory_;
  // The old list is kept for the released marks below, because ids that went away are found only
  // there.
  const std::vector<PortInfo> previous = std::move(m.inputs);
  m.inputs = std::move(inputs);
  m.outputs = std::move(outputs);
  m.loopbackSupported = loopback;
  // A connection goes with its port: only listed ports count as connected.
  const std::vector<std::string> connected(connections_.connectedIds().begin(),
                                           connections_.connectedIds().end());
  // Works on the copy made above, since setConnected() changes the very set that is being gone
  // through.
  for (const auto& id : connected)
    if (!findPort(m.inputs, id)) connections_.setConnected(id, false);
  // Another device may be given the same id later; a mark left behind would make connectAll() pass
  // over it.
  for (const PortInfo& gone : previous)
    if (!findPort(m.inputs, gone.id.value)) connections_.setReleased(gone.id.value, false);
  std::erase_if(m.connectedOutputs, [&](const std::string& id) { return !findPort(m.outputs, id); });
  std::erase_if(m.inputFailures, [&](const auto& f) { return !findPort(m.inputs, f.first); });
  std::erase_if(m.outputFailures, [&](const auto& f) { return !findPort(m.outputs, f.first); });
  std::erase_if(m.loopbackInputs, [&](const std::string& id) { return !findPort(m.inputs, id); });
  // Must follow the line that trims loopbackInputs, because a pair's output is kept only as long
  // as its input is still in that set.
  std::erase_if(m.loopbackOutputs,
                [&](const auto& pair) { return !m.loopbackInputs.count(pair.first); });
  std::erase_if(m.identities, [&](const auto& i) { return !findPort(m.inputs, i.first); });
  m.access.reset();
  // Access is checked only when there is no port at all, since one listed port shows that the
  // system can be reached. An unset callback skips the check.
  if (m.inputs.empty() && m.outputs.empty() && context_.checkMidiAccess) {
    try {
      m.access = context_.checkMidiAccess();
    } catch (const std::exception& e) {
      // A check that throws leaves access empty, so redraw() shows no hint instead of a guess at
      // the reason.
      AppLog::instance().error("devices", std::string("MIDI access check FAILED: ") + e.what());
    }
  }
}

bool DevicesPanel::isConnected(bool input, const std::string& id) const {
  // Input state lives in an object shared with the rest of the program, output state in this
  // panel's memory; going through this method keeps callers from reading the wrong one.
  return input ? connections_.connected(id) : memory_->connectedOutputs.count(id) > 0;
}

Task<void> DevicesPanel::connectAll(bool input) {
  AliveToken alive = lifetime_.token();
  // A copy, because the memory's list may be replaced while a port is being connected, which would
  // break the loop.
  const std::vector<PortInfo> ports = input ? memory_->inputs : memory_->outputs;
  for (const PortInfo& port : ports) {
    if (!alive) co_return;
    // Read before every connect: switched off meanwhile, the pass ends.
    if (!(input ? autoInputs_ : autoOutputs_)) co_return;
    // The application's own published source is never captured.
    if (input && port.name == kProductName) continue;
    // An input whose connection another program ended counts as off.
    const bool switchedOff = input ? connections_.switchedOff(port.name) ||
                                         connections_.released(port.id.value)
                                   : memory_->switchedOffOutputs.count(port.name) > 0;
    // Inputs are left out by name when switched off by hand and by id when released; outputs know
    // only the first case. Connected ports are passed over, so repeating a pass after each load
    // does no harm.
    if (switchedOff || isConnected(input, port.id.value)) continue;
    // A failing port is kept on its row; the pass goes on.
    co_await connectPort(port, input, true);
  }
}

Task<void> DevicesPanel::disconnectAll(bool input) {
  AliveToken alive = lifetime_.token();
  // The ids are copied because disconnectPort() takes each one out of the set that is being read.
  const std::vector<std::string> ids =
      input ? std::vector<std::string>(connections_.connectedIds().begin(),
                                       connections_.connectedIds().end())
            : std::vector<std::string>(memory_->connectedOutputs.begin(),
                                       memory_->connectedOutputs.end());
  for (const auto& id : ids) {
    const std::vector<PortInfo>& ports = input ? memory_->inputs : memory_->outputs;
    // Looked up anew on each round, as the list may have changed during the last wait. A port no
    // longer listed is still disconnected, with its id standing in for the name in failure
    // messages.
    const PortInfo* listed = findPort(ports, id);
    // (A named port: GCC 12 mishandles temporaries inside co_await.)
    PortInfo port{PortId{id}, id, false};
    if (listed) port = *listed;
    co_await disconnectPort(port, input);
    if (!alive) co_return;
  }
  redraw();
}

// Connects (on) or disconnects one input or output in the engine; the
// failure's text, or nothing. Touches no panel state, so it may outlive the
// panel.
Task<std::optional<std::string>> DevicesPanel::switchPort(MIDIClient& client, PortId id,
                                                          bool input, bool on) {
  // Turns an exception from the engine into a value, so callers can look at the result and at
  // their token in plain code after the wait.
  std::optional<std::string> failure;
  try {
    if (input && on)
      co_await client.connectInput(id);
    else if (input)
      co_await client.disconnectInput(id);
    else if (on)
      co_await client.connectOutput(id);
    else
      co_await client.disconnectOutput(id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

// The port is taken by value because the coroutine may run on after the caller's list or row is
// gone. It returns true only when the connection stands at the end.
Task<bool> DevicesPanel::connectPort(PortInfo port, bool input, bool automatic) {
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  // The engine may finish after the panel is destroyed, and the connection must be recorded all
  // the same; these locals stay usable then, while the members do not.
  InputConnections& connections = connections_;
  std::shared_ptr<DevicesMemory> memory = memory_;
  Task<std::optional<std::string>> connecting = switchPort(client, port.id, input, true);
  std::optional<std::string> failure = co_await std::move(connecting);
  if (failure) {
    if (alive) {
      noteFailure(input, port, true, *failure);
      redraw();
    }
    co_return false;
  }
  if (automatic && alive) {
    // Automatic connection or this port was switched off while the connect
    // was under way: undo it, unless the port was connected by hand since.
    const bool wanted = (input ? autoInputs_ : autoOutputs_) &&
                        !(input ? connections_.switchedOff(port.name)
                                : memory_->switchedOffOutputs.count(port.name) > 0);
    // An example: automatic inputs are switched off while 20:0 is being connected. disconnectAll()
    // misses 20:0, which joins the set only after success, so it is disconnected here. If a click
    // has connected it meanwhile, it is in the set and stays.
    if (!wanted && !isConnected(input, port.id.value)) {
      Task<std::optional<std::string>> undoing = switchPort(client, port.id, input, false);
      failure = co_await std::move(undoing);
      if (failure && alive) noteFailure(input, port, false, *failure);
      co_return false;
    }
  }
  if (input) {
    // The released mark goes first, so anything told of the new connection already finds the mark
    // cleared.
    connections.setReleased(port.id.value, false);
    connections.setConnected(port.id.value, true);
  } else {
    memory->connectedOutputs.insert(port.id.value);
  }
  if (alive) {
    clearFailure(input, port.id.value);
    redraw();
  }
  co_return true;
}

// The state changes only after the engine has agreed, and like connectPort() it is written through
// locals, so the result is kept even when the panel closes during the wait.
Task<bool> DevicesPanel::disconnectPort(PortInfo port, bool input) {
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  InputConnections& connections = connections_;
  std::shared_ptr<DevicesMemory> memory = memory_;
  Task<std::optional<std::string>> disconnecting = switchPort(client, port.id, input, false);
  std::optional<std::string> failure = co_await std::move(disconnecting);
  if (failure) {
    // Still connected: it stays in the set, the row says what happened.
    if (alive) {
      noteFailure(input, port, false, *failure);
      redraw();
    }
    co_return false;
  }
  if (input)
    connections.setConnected(port.id.value, false);
  else
    memory->connectedOutputs.erase(port.id.value);
  if (alive) {
    clearFailure(input, port.id.value);
    redraw();
  }
  co_return true;
}

Task<void> DevicesPanel::toggle(PortInfo port, bool input) {
  if (isConnected(input, port.id.value)) {
    // Remembered at once, so that automatic connection (also the shell's
    // pass under way) leaves the port alone from now on.
    if (input)
      connections_.setSwitchedOff(port.name, true);
    else
      memory_->switchedOffOutputs.insert(port.name);
    co_await disconnectPort(port, input);
  } else {
    // The mark is removed before the attempt and stays removed if connecting fails, so a later
    // automatic pass may try this port again.
    if (input)
      connections_.setSwitchedOff(port.name, false);
    else
      memory_->switchedOffOutputs.erase(port.name);
    co_await connectPort(port, input, false);
  }
}

void DevicesPanel::setAutomatic(bool input, bool on) {
  bool& current = input ? autoInputs_ : autoOutputs_;
  if (current == on) return;
  // Set before anything waits: a pass that is already running reads this flag before its next port
  // and stops there.
  current = on;
  redraw();
  detach(input ? context_.preferences.setAutoConnectInputs(on)
               : context_.preferences.setAutoConnectOutputs(on));
  if (on) {
    // A fresh start: ports switched off by hand are connected as well. The
    // pass runs as a reload, so it never overlaps another pass.
    if (input)
      connections_.clearSwitchedOff();
    else
      memory_->switchedOffOutputs.clear();
    detach(load());
  } else {
    // Disconnects the whole side, including ports that were connected by hand.
    detach(disconnectAll(input));
  }
}

Task<void> DevicesPanel::createLoopback() {
  // createLoopback() and deleteLoopback() share this flag, so only one of them runs at a time. It
  // is set before the first wait, and a second click returns here without doing anything.
  if (busy_) co_return;
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  std::shared_ptr<DevicesMemory> memory = memory_;
  busy_ = true;
  memory->error.reset();
  redraw();
  std::optional<std::string> failure;
  try {
    // The pair's output side is the new "(dest)" port among the outputs.
    const auto before = co_await client.listOutputs();
    const LoopbackPair pair = co_await client.createLoopback(std::string(kProductName));
    // Noted before the second listing, so the new input can already be recognised as deletable if
    // that listing fails.
    memory->loopbackInputs.insert(pair.input.value);
    const auto after = co_await client.listOutputs();
    // The engine names only the pair's input here, so the output is found by comparing the two
    // listings. If 14:0 was there before and 14:0 and 129:0 "Loop (dest)" are there after, 129:0
    // is taken; an older "(dest)" port is in both listings and is passed over.
    for (const auto& port : after) {
      if (!findPort(before, port.id.value) && endsWith(port.name, " (dest)")) {
        memory->loopbackOutputs[pair.input.value] = port.id.value;
        break;
      }
    }
    // Awaited inside the try, so a failed reload is reported like a failed creation, and busy_
    // holds until the new rows are in place.
    if (alive) co_await load();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!alive) co_return;
  if (failure) memory->error = *failure;
  busy_ = false;
  redraw();
}

Task<void> DevicesPanel::deleteLoopback(PortId input) {
  if (busy_) co_return;
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  InputConnections& connections = connections_;
  std::shared_ptr<DevicesMemory> memory = memory_;
  busy_ = true;
  memory->error.reset();
  redraw();
  std::optional<std::string> failure;
  try {
    // Both sides are disconnected and forgotten first.
    if (connections.connected(input.value)) {
      co_await client.disconnectInput(input);
      connections.setConnected(input.value, false);
    }
    std::optional<std::string> output;
    if (auto it = memory->loopbackOutputs.find(input.value); it != memory->loopbackOutputs.end()) {
      output = it->second;
    } else if (const PortInfo* in = findPort(memory->inputs, input.value);
               in && endsWith(in->name, " (src)")) {
      // Made before its output side was known: the one output of that name.
      const std::string name = in->name.substr(0, in->name.size() - 6) + " (dest)";
      // An input "Loop (src)" loses its last 6 characters and becomes "Loop (dest)", which is then
      // searched among the outputs.
      int matches = 0;
      for (const auto& p : memory->outputs) {
        if (p.name == name) {
          output = p.id.value;
          ++matches;
        }
      }
      // With two pairs of one name it is unclear which output belongs to this input, so none is
      // chosen and no other pair is disconnected by mistake.
      if (matches != 1) output.reset();
    }
    if (output && memory->connectedOutputs.count(*output)) {
      const PortId outputId{*output};
      co_await client.disconnectOutput(outputId);
      memory->connectedOutputs.erase(*output);
    }
    co_await client.removeLoopback(input);
    // Forgotten only after the engine has removed the pair. If removal throws, these entries
    // remain and the row keeps its delete button for another try.
    memory->loopbackInputs.erase(input.value);
    memory->loopbackOutputs.erase(input.value);
    memory->inputFailures.erase(input.value);
    if (output) memory->outputFailures.erase(*output);
    if (alive) co_await load();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!alive) co_return;
  if (failure) memory->error = *failure;
  busy_ = false;
  redraw();
}

Task<void> DevicesPanel::setSource(bool on) {
  AliveToken alive = lifetime_.token();
  // The click has already moved the switch, so the redraw afterwards sets it to what
  // virtualSource.active() reports.
  co_await context_.virtualSource.setActive(on);
  // A change refused while another one runs leaves the switch as it was.
  if (alive) redraw();
}

void DevicesPanel::noteFailure(bool input, const PortInfo& port, bool connecting,
                               const std::string& text) {
  auto& failures = input ? memory_->inputFailures : memory_->outputFailures;
  const DevicesMemory::PortFailure failure{connecting, text};
  auto it = failures.find(port.id.value);
  // Automatic passes try a failing port again on each load. The same text for the same direction
  // is logged once; a different text, or a failure after clearFailure(), is logged again.
  if (it != failures.end() && it->second == failure) return;  // logged already
  failures[port.id.value] = failure;
  AppLog::instance().error(
      "devices", fmt::format("{} {} {} ({}) FAILED: {}", connecting ? "connect" : "disconnect",
                             input ? "input" : "output", port.id.value, port.name, text));
}

void DevicesPanel::clearFailure(bool input, const std::string& id) {
  (input ? memory_->inputFailures : memory_->outputFailures).erase(id);
}

// ---- Identify

Task<void> DevicesPanel::identify(std::optional<PortInfo> output) {
  // A new request is refused only while the last one is being prepared. During listening it is
  // allowed and starts the whole round over.
  if (identifyState_ == IdentifyState::sending) co_return;
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  identifyState_ = IdentifyState::sending;
  // Stops the end timer of an earlier round, which would otherwise cut the new listening time
  // short.
  listenEnd_.disconnect();
  identifyFailures_.clear();
  answered_ = false;
  redraw();
  // Whatever was recorded before the request is no answer to it.
  try {
    co_await skipRecorded();
  } catch (const std::exception& e) {
    // Being unable to skip old events does not stop the request; it is logged and the devices are
    // asked anyway.
    AppLog::instance().error("devices", std::string("reading events FAILED: ") + e.what());
  }
  if (!alive) co_return;
  std::vector<PortInfo> targets;
  if (output) {
    targets.push_back(*output);
    // A device answers on its own port: the input of the same id shows what
    // this output's device says now.
    memory_->identities.erase(output->id.value);
  } else {
    for (const PortInfo& port : memory_->outputs)
      if (port.name != kProductName) targets.push_back(port);
    memory_->identities.clear();
  }
  // Listening starts before the first request goes out, because one device can answer while the
  // others are still being asked.
  identifyState_ = IdentifyState::listening;
  redraw();
  for (const PortInfo& port : targets) {
    std::optional<std::string> failure;
    try {
      // (A named request: GCC 12 mishandles temporaries inside co_await.)
      std::vector<int> request(kIdentityRequest.begin(), kIdentityRequest.end());
      co_await client.send(port.id, std::move(request));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!alive) co_return;
    if (failure) {
      AppLog::instance().error(
          "devices", fmt::format("identity request to {} ({}) FAILED: {}", port.id.value,
                                 port.name, *failure));
      // One output that fails does not end the round; its name and reason are listed under the
      // status line and the next port is asked.
      identifyFailures_.emplace_back(port.name, *failure);
      redraw();
    }
  }
  // The time runs from the last request, so the port asked last gets the full wait too. When it
  // ends without an answer, the status line says that nothing replied.
  listenEnd_ = lifetime_.after(kIdentifyListen, [this] {
    identifyState_ = IdentifyState::ended;
    redraw();
  });
  // A reply may have been recorded before the notices were listened to.
  detach(readReplies());
}

// Moves the read position past everything recorded so far, page by page. Old replies would
// otherwise be taken for answers to the request about to be sent.
Task<void> DevicesPanel::skipRecorded() {
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  for (;;) {
    const auto page = co_await client.lastEvents(readSeq_);
    if (!alive || page.empty()) co_return;
    // A readReplies() still under way may have moved the position during the wait; taking the
    // larger value keeps it from going back.
    readSeq_ = std::max(readSeq_, page.back().seq);
    // A page smaller than the batch size is the last one; a full page may have more behind it, so
    // the loop asks again.
    if (page.size() < EngineClient::kEventBatch) co_return;
  }
}

Task<void> DevicesPanel::readReplies() {
  // Only one reader runs at a time. Calls that come in meanwhile just leave a mark, so three
  // notices during one read lead to one more round, not to three readers sharing the position.
  if (reading_) {
    readAgain_ = true;
    co_return;
  }
  AliveToken alive = lifetime_.token();
  MIDIClient& client = context_.client;
  std::shared_ptr<DevicesMemory> memory = memory_;
  reading_ = true;
  bool found = false;
  try {
    do {
      // Cleared before reading, not after: a notice that arrives during the read sets it again and
      // its events are fetched in another round.
      readAgain_ = false;
      for (;;) {
        const std::int64_t from = readSeq_;
        const auto page = co_await client.lastEvents(from);
        if (!alive) co_return;
        for (const RecordedEvent& e : page) {
          // Read already (or skipped by a newer request meanwhile).
          if (e.seq <= readSeq_) continue;
          // Advances for every event, identity reply or not, so ordinary playing is looked at once
          // and then left behind.
          readSeq_ = e.seq;
          auto identity = identityReply(MidiBytes(e.raw));
          if (!identity) continue;
          // Replies are kept under the port they came from, and the entry is made only once a
          // reply was recognised. A device that answers twice the same way is listed once; two
          // different answers on one port are both kept.
          auto& known = memory->identities[e.source];
          if (std::find(known.begin(), known.end(), *identity) == known.end())
            known.push_back(std::move(*identity));
          found = true;
        }
        if (page.size() < EngineClient::kEventBatch) break;
      }
    } while (readAgain_);
  } catch (const std::exception& e) {
    AppLog::instance().error("devices", std::string("reading events FAILED: ") + e.what());
  }
  if (!alive) co_return;
  reading_ = false;
  if (found) answered_ = true;
  redraw();
}

// ---- Drawing

void DevicesPanel::redraw() {
  // Draws from the stored state alone and asks the engine nothing, so it can be called after any
  // change, even several times in a row.
  const AppLocalizations& t = l10n(*this);
  const DevicesMemory& m = *memory_;
  // Counts listed ports that are connected, not the size of the connected set, so the first number
  // in the summary cannot exceed the second.
  auto count = [&](bool input) {
    const auto& ports = input ? m.inputs : m.outputs;
    return static_cast<std::int64_t>(std::count_if(
        ports.begin(), ports.end(), [&](const PortInfo& p) { return isConnected(input, p.id.value); }));
  };
  summary_->set_text(t.devicesSummary(count(true), static_cast<std::int64_t>(m.inputs.size()),
                                      count(false), static_cast<std::int64_t>(m.outputs.size())));
  createLoopback_->set_visible(m.loopbackSupported);
  createLoopback_->set_sensitive(!busy_);

  error_->set_visible(m.error.has_value());
  if (m.error) error_->set_text(*m.error);
  redrawIdentify(t);

  inputsBadge_->setCount(static_cast<long long>(m.inputs.size()));
  outputsBadge_->setCount(static_cast<long long>(m.outputs.size()));
  redrawList(true, t);
  redrawList(false, t);

  const bool noPorts = m.inputs.empty() && m.outputs.empty();
  // Needs an empty list, a check that ran and a result other than ok. Of the remaining results,
  // missing has its own text and the rest read as denied.
  const bool hint = noPorts && m.access && *m.access != LinuxMidiAccess::ok;
  if (hint) {
    access_->setText(*m.access == LinuxMidiAccess::missing ? t.devicesLinuxMissing()
                                                           : t.devicesLinuxDenied());
  }
  access_->set_visible(hint);

  updating_ = true;
  autoInputsSwitch_->set_active(autoInputs_);
  autoOutputsSwitch_->set_active(autoOutputs_);
  const VirtualSourceController& source = context_.virtualSource;
  sourceSwitch_->set_active(source.active());
  sourceSwitch_->set_sensitive(!source.busy());
  updating_ = false;
  sourceRow_->setHelp(source.active() ? t.senderPublishActive() : t.senderPublish());
  sourceGroup_->set_visible(m.loopbackSupported);
}

void DevicesPanel::redrawIdentify(const AppLocalizations& t) {
  const DevicesMemory& m = *memory_;
  // Leaves out the program's own port just as identify() does; if it is the only output there is
  // nobody to ask, and the button is greyed out.
  const bool hasTargets = std::any_of(m.outputs.begin(), m.outputs.end(),
                                      [](const PortInfo& p) { return p.name != kProductName; });
  identify_->set_sensitive(hasTargets && identifyState_ != IdentifyState::sending);
  // The first line says waiting or no answer, and failures follow on lines of their own. After an
  // answer without failures the text is empty and the label disappears.
  std::string status;
  if (identifyState_ == IdentifyState::sending || identifyState_ == IdentifyState::listening)
    status = t.devicesIdentifyWaiting();
  else if (identifyState_ == IdentifyState::ended && !answered_)
    status = t.devicesIdentifyNone();
  for (const auto& [name, error] : identifyFailures_) {
    if (!status.empty()) status += '\n';
    status += t.devicesIdentifyFailed(name, error);
  }
  identifyStatus_->set_text(status);
  identifyStatus_->set_visible(!status.empty());
}

void DevicesPanel::redrawList(bool input, const AppLocalizations& t) {
  const DevicesMemory& m = *memory_;
  const std::vector<PortInfo>& ports = input ? m.inputs : m.outputs;
  std::vector<PortInfo>& shown = input ? shownInputs_ : shownOutputs_;
  std::vector<PortRow*>& rows = input ? inputRows_ : outputRows_;
  // Tells an empty list that is already drawn from one not drawn yet. In both cases shown has no
  // entries, so the sizes alone would never bring up the hint.
  bool& emptyShown = input ? inputsEmptyShown_ : outputsEmptyShown_;
  FormGroup& group = input ? *inputsGroup_ : *outputsGroup_;

  // Rows are rebuilt only when the list (or which rows can be deleted)
  // changed; otherwise they are updated in place.
  bool same = ports.size() == shown.size() && emptyShown == ports.empty() &&
              (!input || shownLoopbacks_ == m.loopbackInputs);
  // The sizes were compared first, so both indexes are in range, and the loop ends at the first
  // difference.
  for (std::size_t i = 0; same && i < ports.size(); ++i)
    same = ports[i] == shown[i] && ports[i].isVirtual == shown[i].isVirtual;
  if (!same) {
    group.clearRows();
    // rows holds plain pointers to widgets in the group, so it must be emptied together with it.
    rows.clear();
    if (ports.empty()) {
      auto* empty = new EmptyHint("", "info");
      empty->set_name(input ? "devices-no-inputs" : "devices-no-outputs");
      group.addRow(empty);
    }
    for (const PortInfo& port : ports) {
      const bool deletable = input && m.loopbackInputs.count(port.id.value) > 0;
      // Stays empty for inputs and for the program's own output, which gives those rows no
      // Identify button.
      std::function<void()> onIdentify;
      if (!input && port.name != kProductName)
        onIdentify = [this, port] { detach(identify(port)); };
      // The callbacks hold copies of the port, because the lists in memory are replaced on each
      // load while the row may live on.
      auto* row = new PortRow(
          port, input, deletable, [this, port, input] { detach(toggle(port, input)); },
          [this, id = port.id] { detach(deleteLoopback(id)); }, std::move(onIdentify));
      group.addRow(row);
      rows.push_back(row);
    }
    shown = ports;
    emptyShown = ports.empty();
    if (input) shownLoopbacks_ = m.loopbackInputs;
  }
  if (ports.empty()) {
    // Set on every redraw and not only when the hint is made, so that it follows a change of
    // language.
    for (auto* child : group.card().get_children()) {
      if (auto* empty = dynamic_cast<EmptyHint*>(child))
        empty->setText(input ? t.devicesNoInputs() : t.devicesNoOutputs());
    }
  }
  const auto& failures = input ? m.inputFailures : m.outputFailures;
  // After the step above rows and ports have the same length and order, so one index serves for
  // both.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto it = failures.find(ports[i].id.value);
    const std::vector<DeviceIdentity>* identities = nullptr;
    // Replies are stored under the input they arrived on, so output rows get null and show no
    // identity.
    if (input) {
      auto found = m.identities.find(ports[i].id.value);
      if (found != m.identities.end()) identities = &found->second;
    }
    rows[i]->update(isConnected(input, ports[i].id.value),
                    it == failures.end() ? nullptr : &it->second, identities, t);
  }
}

Gtk::Widget* createDevicesPanel(const PanelContext& context) {
  // Hands out a plain new widget without Gtk::manage(), so its lifetime is up to whoever receives
  // it.
  return new DevicesPanel(context);
}

}  // namespace qvr::ui
