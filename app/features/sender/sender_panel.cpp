/*
 * Turns the values of a column of GTK controls into MIDI messages and hands them to a shared queue
 * that sends them in order. The constructor takes the draft and the queue from a memory object
 * that outlives the panel, builds the widgets from the draft and then starts an asynchronous load
 * of the outputs. Control handlers write into the draft, from which the short messages are built;
 * SysEx is parsed from its entry field. Notes go through the memory object, which still sends the
 * Note Off when the panel is gone. Coroutines check a lifetime token after each wait before they
 * touch their panel again.
 */
#include "app/features/sender/sender_panel.h"

#include <memory>
#include <utility>

#include <algorithm>
#include <cmath>

#include "app/core/midi_display.h"
#include "app/core/preferences_controller.h"
#include "app/core/virtual_source.h"
#include "app/features/send_queue.h"
#include "app/features/sender/sysex_parser.h"
#include "app/l10n/l10n.h"
#include "app/theme/accessibility.h"
#include "app/widgets/form_group.h"
#include "app/widgets/layout.h"
#include "app/widgets/panel_body.h"

namespace qvr::ui {

namespace {

// Shared by the rows of all groups so that their controls start at the same x position; the source
// row goes without it.
constexpr double kLabelWidth = 150;

// Rounds first and limits afterwards: 99.6 gives 100, and 127.4 with a high of 127 gives 127. The
// draft keeps slider positions as doubles, while a MIDI data byte needs a whole number.
int roundClamp(double value, int low, int high) {
  return std::clamp(static_cast<int>(std::lround(value)), low, high);
}

Gtk::Button* makeSendButton(const std::string& key) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_name(key);
  button->set_valign(Gtk::ALIGN_CENTER);
  return button;
}

Gtk::Scale* makeSlider(const std::string& key, double low, double high, double value) {
  auto* scale = Gtk::manage(new Gtk::Scale(Gtk::ORIENTATION_HORIZONTAL));
  scale->set_name(key);
  scale->set_range(low, high);
  scale->set_increments(1, 8);
  // Must follow set_range(): GTK clamps a value to the range in force, so the draft's value would
  // be cut to that of a fresh scale.
  scale->set_value(value);
  scale->set_draw_value(false);
  scale->set_hexpand(true);
  scale->set_valign(Gtk::ALIGN_CENTER);
  return scale;
}

Gtk::Label* makeValueLabel() {
  auto* label = Gtk::manage(new Gtk::Label());
  // A fixed width keeps the slider beside it from changing length while the text grows from "0" to
  // "-8192".
  label->set_width_chars(6);
  label->set_xalign(1);
  return label;
}

Gtk::Box* controlBox() {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*box, 8);
  box->set_hexpand(true);
  return box;
}

// Runs `fn` after the user let go of the slider: the mouse button, or the
// key that moved it (arrows, Page Up and Down, Home, End) came up. The value
// is final then; a held key sends once, when it is let go.
void onRelease(Gtk::Scale& scale, Lifetime& lifetime, std::function<void()> fn) {
  // Connected ahead of the scale's own handler (the final `false`), and the handler returns false
  // so that the scale still gets the event. `fn` is therefore put off to an idle call, by which
  // time the scale has finished with the release. The Lifetime is captured by reference and must
  // stay valid as long as the scale can emit.
  scale.signal_button_release_event().connect(
      [&lifetime, fn](GdkEventButton*) {
        lifetime.idle(fn, Glib::PRIORITY_DEFAULT);
        return false;
      },
      false);
  // A key release says nothing about whether that key moved the slider: Tab arriving from another
  // control ends in one too. The two handlers share this flag, so ten repeats of a held arrow set
  // it ten times and the release uses it up once.
  auto movedByKey = std::make_shared<bool>(false);
  scale.signal_move_slider().connect([movedByKey](Gtk::ScrollType) { *movedByKey = true; },
                                     false);
  scale.signal_key_release_event().connect(
      [&lifetime, fn = std::move(fn), movedByKey](GdkEventKey*) {
        if (std::exchange(*movedByKey, false)) lifetime.idle(fn, Glib::PRIORITY_DEFAULT);
        return false;
      },
      false);
}

// Only positive numbers need help: 5 gives "+5", 0 gives "0", and -5 already carries its sign.
std::string signedValue(int v) {
  return v > 0 ? "+" + std::to_string(v) : std::to_string(v);
}

}  // namespace

// Trims the end, takes off one colon, and trims again for the blank that stood before it: "Port :
// " becomes "Port :", then "Port ", then "Port". A text without a colon loses just its trailing
// blanks, and an empty one stays empty.
std::string withoutFinalColon(const std::string& text) {
  std::string s = text;
  auto trimEnd = [&s] {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    // A no-break space (U+00A0) or narrow no-break space (U+202F) before a
    // colon, as French writes it.
    for (const std::string nbsp : {"\xC2\xA0", "\xE2\x80\xAF"}) {
      // These blanks take two and three bytes in UTF-8, so the whole sequence is compared; testing
      // single bytes could cut another character apart. The size test comes first because the
      // unsigned subtraction would wrap on a shorter string.
      while (s.size() >= nbsp.size() && s.compare(s.size() - nbsp.size(), nbsp.size(), nbsp) == 0)
        s.erase(s.size() - nbsp.size());
    }
  };
  trimEnd();
  const std::string fullWidth = "\xEF\xBC\x9A";  // "："
  if (!s.empty() && s.back() == ':') {
    s.pop_back();
  } else if (s.size() >= fullWidth.size() &&
             s.compare(s.size() - fullWidth.size(), fullWidth.size(), fullWidth) == 0) {
    s.erase(s.size() - fullWidth.size());
  }
  trimEnd();
  return s;
}

// ---- SenderMemory

SenderMemory::~SenderMemory() {
  // The callbacks set up by playNote() capture this object, so they are cut off before anything
  // here is taken down.
  lifetime_.end();
  // Without a queue there can be no due Note Off either, as playNote() creates the queue before it
  // records one.
  if (!queue) return;
  // The window (and with it the client) goes away: the due Note Offs go out
  // now rather than never.
  for (auto& off : dueOffs_) queue->send(off.target, off.bytes);
  dueOffs_.clear();
  // Comes after the loop because the queue drops whatever is sent after flush(). The Note Offs
  // stand behind any Note On still waiting, and flush() starts them in that order.
  queue->flush();
}

// The Note Off is recorded before the Note On is queued, so the destructor finds it even while the
// Note On is still waiting. Channel 0, note 60, velocity 100 gives {0x90, 60, 100} and later
// {0x80, 60, 0}. `channel` counts from 0 to 15; a larger one would spill into the message type in
// the upper half of the status byte.
void SenderMemory::playNote(MIDIClient& client, const PortId& target, int channel, int note,
                            int velocity) {
  if (!queue) queue = SendQueue::create(client, "sender");
  // An id, not an index or iterator: erasing an entry shifts those behind it, and the same note
  // played twice leaves two entries that differ in nothing else.
  const int id = nextOff_++;
  dueOffs_.push_back(DueOff{id, target, {0x80 + channel, note, 0}});
  // The note sounds 300 ms from when its Note On went out (the first send
  // to a port also opens the connection, which may take a while). A failed
  // Note On still gets its Note Off.
  queue->send(target, {0x90 + channel, note, velocity}, [this, id, alive = lifetime_.token()](bool) {
    // The queue can be kept alive by its own coroutine after this object is gone, so the token is
    // tested before `this` is used.
    if (!alive) return;
    lifetime_.after(std::chrono::milliseconds(SenderPanel::kNoteMs), [this, id] { sendDue(id); });
  });
}

// Runs when a note's time is up. The Note Off takes its place behind sends already waiting in the
// queue, so it may go out later than 300 ms after the Note On.
void SenderMemory::sendDue(int id) {
  auto it = std::find_if(dueOffs_.begin(), dueOffs_.end(),
                         [id](const DueOff& off) { return off.id == id; });
  if (it == dueOffs_.end()) return;
  // Moved out before erase() destroys the entry. With the entry gone, neither a second call nor
  // the destructor can send this Note Off again.
  DueOff off = std::move(*it);
  dueOffs_.erase(it);
  queue->send(off.target, off.bytes);
}

// ---- SenderPanel

SenderPanel::SenderPanel(const PanelContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      memory_(context.memory<SenderMemory>()),
      draft_(memory_->draft) {
  set_name("sender");
  // An earlier panel may have left a queue with sends still waiting. It is kept, so that new sends
  // line up behind those.
  if (!memory_->queue) memory_->queue = SendQueue::create(context_.client, "sender");
  const MonitorPrefs& monitor = context_.preferences.current().monitor;
  // Copied before build(), which needs both settings for the texts of the note and program lists,
  // and compared later to notice a change.
  middleC3_ = monitor.middleC3;
  programFromOne_ = monitor.programFromOne;
  build();

  // The queue outlives the panel, so the connection is tied to lifetime_ and does not call into a
  // destroyed panel.
  lifetime_.connect(memory_->queue->signalFailed(), [this](std::string error) { onError(error); });
  lifetime_.connect(context_.ticker.signalChanged(), [this](int) { detach(load()); });
  lifetime_.connect(context_.virtualSource.signalChanged(),
                    [this] { detach(onSourceChanged()); });
  lifetime_.connect(context_.preferences.signalChanged(), [this] {
    const MonitorPrefs& m = context_.preferences.current().monitor;
    // The signal does not say which preference changed. Comparing spares rebuilding 128 items when
    // the change was about something else.
    if (m.middleC3 != middleC3_) {
      middleC3_ = m.middleC3;
      buildNoteItems();
    }
    if (m.programFromOne != programFromOne_) {
      programFromOne_ = m.programFromOne;
      buildProgramItems();
    }
  });
  // Shows the loading state and a target kept from an earlier panel right away; load() calls
  // refresh() again once the replies are in.
  refresh();
  detach(load());
}

// No Note Off needs sending here: those still due belong to the memory object, of which the panel
// holds just a share.
SenderPanel::~SenderPanel() = default;

const AppLocalizations& SenderPanel::texts() const {
  return l10n(*this);
}

// Creates the widgets with empty labels, which applyTexts() fills at the end. Controls that show a
// draft value receive it before their change handler is connected, so filling them in does not
// write back to the draft. The value labels must therefore get their first text by hand.
void SenderPanel::build() {
  overlay_.add(stack_);
  pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);

  stack_.setLoading(true);
  stack_.setContent(page_);

  status_.set_name("sender-status");
  header_ = Gtk::manage(new PanelHeader({}, {}, &status_));
  page_.pack_start(*header_, Gtk::PACK_SHRINK);

  // 1: where and on which channel.
  output_ = Gtk::manage(new OutputSelector("output-selector"));
  output_->signalChosen().connect([this](PortInfo port) {
    draft_.target = port;
    refresh();
  });
  channel_ = Gtk::manage(new ChannelSelector("channel-select"));
  channel_->setChannel(draft_.channel);
  channel_->signalChannel().connect([this](int channel) { draft_.channel = channel; });
  publish_ = Gtk::manage(new Gtk::Switch());
  publish_->set_name("publish-toggle");
  publish_->set_valign(Gtk::ALIGN_CENTER);
  publish_->property_active().signal_changed().connect([this] {
    // syncSwitch() changes the same property from code. Without this test, showing the current
    // state would count as a request by the user.
    if (syncingSwitch_) return;
    const bool wanted = publish_->get_active();
    // The lambda captures nothing and takes all it needs as parameters. A coroutine keeps its
    // parameters in its own frame, whereas captures stay in the lambda object, which is gone once
    // this handler returns.
    auto toggle = [](VirtualSourceController& source, bool on, AliveToken alive,
                     SenderPanel* panel) -> Task<void> {
      co_await source.setActive(on);
      // Shows what the controller reports, not what was asked for, so the switch goes back if the
      // change did not take effect.
      if (alive) panel->syncSwitch();
    };
    detach(toggle(context_.virtualSource, wanted, lifetime_.token(), this));
  });
  sendToRow_ = Gtk::manage(new FormRow({}, {}, output_, kLabelWidth));
  channelRow_ = Gtk::manage(new FormRow({}, {}, channel_, kLabelWidth));
  sourceRow_ = Gtk::manage(new FormRow({}, {}, publish_));
  auto* target = Gtk::manage(new FormGroup());
  target->addRow(sendToRow_);
  target->addRow(channelRow_);
  target->addRow(sourceRow_);
  // The divider above the source row goes with it.
  auto rows = target->card().get_children();
  // Relies on the source row being the last one added, with its divider just before it: among five
  // children that is index 3. If another kind of widget stands there, the cast gives null, which
  // later uses test for.
  sourceDivider_ = rows.size() >= 2 ? dynamic_cast<Gtk::Separator*>(rows[rows.size() - 2]) : nullptr;
  // Keeps the show_all() at the end of build() from revealing the row before load() knows whether
  // the client supports it.
  sourceRow_->set_no_show_all(true);
  if (sourceDivider_) sourceDivider_->set_no_show_all(true);

  // 2: Note.
  noteSelect_ = Gtk::manage(new DropDown("note-select", {}, {}));
  noteSelect_->set_hexpand(true);
  buildNoteItems();
  noteSelect_->signalChosen().connect([this](int note) { draft_.note = note; });
  sendNote_ = makeSendButton("send-note");
  sendNote_->signal_clicked().connect([this] { sendNote(); });
  auto* noteBox = controlBox();
  noteBox->pack_start(*noteSelect_, Gtk::PACK_EXPAND_WIDGET);
  noteBox->pack_start(*sendNote_, Gtk::PACK_SHRINK);
  noteRow_ = Gtk::manage(new FormRow({}, {}, noteBox, kLabelWidth));

  // Starts at 1 because a Note On with velocity 0 counts as a Note Off in MIDI.
  velocity_ = makeSlider("velocity-slider", 1, 127, draft_.velocity);
  velocityValue_ = makeValueLabel();
  velocity_->signal_value_changed().connect([this] {
    draft_.velocity = velocity_->get_value();
    velocityValue_->set_text(std::to_string(roundClamp(draft_.velocity, 1, 127)));
  });
  velocityValue_->set_text(std::to_string(roundClamp(draft_.velocity, 1, 127)));
  auto* velocityBox = controlBox();
  velocityBox->pack_start(*velocity_, Gtk::PACK_EXPAND_WIDGET);
  velocityBox->pack_start(*velocityValue_, Gtk::PACK_SHRINK);
  velocityRow_ = Gtk::manage(new FormRow({}, {}, velocityBox, kLabelWidth));
  a11y::labelFor(velocityRow_->label(), *velocity_);
  auto* noteGroup = Gtk::manage(new FormGroup("Note"));
  noteGroup->addRow(noteRow_);
  noteGroup->addRow(velocityRow_);

  // 3: Program Change.
  programSelect_ = Gtk::manage(new DropDown("program-select", {}, {}));
  programSelect_->set_hexpand(true);
  buildProgramItems();
  programSelect_->signalChosen().connect([this](int program) { draft_.program = program; });
  sendProgram_ = makeSendButton("send-program");
  sendProgram_->signal_clicked().connect([this] { sendProgram(); });
  auto* programBox = controlBox();
  programBox->pack_start(*programSelect_, Gtk::PACK_EXPAND_WIDGET);
  programBox->pack_start(*sendProgram_, Gtk::PACK_SHRINK);
  programRow_ = Gtk::manage(new FormRow({}, {}, programBox, kLabelWidth));
  auto* programGroup = Gtk::manage(new FormGroup("Program Change"));
  programGroup->addRow(programRow_);

  // 4: Control Change.
  std::vector<DropDown::Item> controllers;
  // Built in number order, so an item's position is also its controller number, which is what the
  // selection and the draft exchange. Controllers without a name in the table show just "CC" and
  // the number.
  for (int c = 0; c < 128; ++c) {
    const auto name = ccTableName(c);
    controllers.push_back({"cc-" + std::to_string(c),
                           "CC " + std::to_string(c) + (name ? " · " + std::string(*name) : "")});
  }
  ccNumber_ = Gtk::manage(new DropDown("cc-number", controllers, {}));
  ccNumber_->set_hexpand(true);
  ccNumber_->setSelected(draft_.controller);
  ccNumber_->signalChosen().connect([this](int controller) { draft_.controller = controller; });
  controllerRow_ = Gtk::manage(new FormRow({}, {}, ccNumber_, kLabelWidth));
  ccSlider_ = makeSlider("cc-slider", 0, 127, draft_.controllerValue);
  ccSlider_->set_round_digits(0);
  ccValue_ = makeValueLabel();
  ccSlider_->signal_value_changed().connect([this] {
    draft_.controllerValue = ccSlider_->get_value();
    ccValue_->set_text(std::to_string(roundClamp(draft_.controllerValue, 0, 127)));
  });
  ccValue_->set_text(std::to_string(roundClamp(draft_.controllerValue, 0, 127)));
  // Letting go of the slider sends at once, in addition to the button. The velocity slider has no
  // such handler, since its value matters only with the next note.
  onRelease(*ccSlider_, lifetime_, [this] { sendControlChange(); });
  sendCc_ = makeSendButton("send-cc");
  sendCc_->signal_clicked().connect([this] { sendControlChange(); });
  auto* ccBox = controlBox();
  ccBox->pack_start(*ccSlider_, Gtk::PACK_EXPAND_WIDGET);
  ccBox->pack_start(*ccValue_, Gtk::PACK_SHRINK);
  ccBox->pack_start(*sendCc_, Gtk::PACK_SHRINK);
  ccValueRow_ = Gtk::manage(new FormRow({}, {}, ccBox, kLabelWidth));
  a11y::labelFor(ccValueRow_->label(), *ccSlider_);
  auto* ccGroup = Gtk::manage(new FormGroup("Control Change"));
  ccGroup->addRow(controllerRow_);
  ccGroup->addRow(ccValueRow_);

  // 5: Pitch Bend.
  pitchSlider_ = makeSlider("pitch-slider", -8192, 8191, draft_.pitch);
  // Replaces the page step of 8, which would take 2048 steps across the 16384 positions; 512 takes
  // 32.
  pitchSlider_->set_increments(1, 512);
  pitchValue_ = makeValueLabel();
  pitchSlider_->signal_value_changed().connect([this] {
    draft_.pitch = pitchSlider_->get_value();
    pitchValue_->set_text(signedValue(static_cast<int>(std::lround(draft_.pitch))));
  });
  pitchValue_->set_text(signedValue(static_cast<int>(std::lround(draft_.pitch))));
  onRelease(*pitchSlider_, lifetime_, [this] { sendPitchBend(); });
  pitchCenter_ = Gtk::manage(new Gtk::Button("0"));
  pitchCenter_->set_name("pitch-center");
  pitchCenter_->set_valign(Gtk::ALIGN_CENTER);
  // Moving the slider from code causes no release event, so the message is sent here. The draft
  // has to be 0 before that, because the message is built from it.
  pitchCenter_->signal_clicked().connect([this] {
    pitchSlider_->set_value(0);
    draft_.pitch = 0;
    sendPitchBend();
  });
  sendPitch_ = makeSendButton("send-pitch");
  sendPitch_->signal_clicked().connect([this] { sendPitchBend(); });
  auto* pitchBox = controlBox();
  pitchBox->pack_start(*pitchSlider_, Gtk::PACK_EXPAND_WIDGET);
  pitchBox->pack_start(*pitchValue_, Gtk::PACK_SHRINK);
  pitchBox->pack_start(*pitchCenter_, Gtk::PACK_SHRINK);
  pitchBox->pack_start(*sendPitch_, Gtk::PACK_SHRINK);
  pitchRow_ = Gtk::manage(new FormRow({}, {}, pitchBox, kLabelWidth));
  auto* pitchGroup = Gtk::manage(new FormGroup("Pitch Bend"));
  pitchGroup->addRow(pitchRow_);

  // 6: SysEx.
  sysex_ = Gtk::manage(new Gtk::Entry());
  sysex_->set_name("sysex-input");
  sysex_->get_style_context()->add_class("qvr-mono");
  sysex_->set_placeholder_text("F0 … F7");
  sysex_->set_hexpand(true);
  sysex_->set_text(draft_.sysex);
  sysex_->signal_changed().connect([this] { draft_.sysex = sysex_->get_text(); });
  sysex_->signal_activate().connect([this] { sendSysex(); });
  sendSysex_ = makeSendButton("send-sysex");
  sendSysex_->signal_clicked().connect([this] { sendSysex(); });
  sysexErrorLabel_ = Gtk::manage(new Gtk::Label());
  sysexErrorLabel_->set_name("sysex-error");
  sysexErrorLabel_->get_style_context()->add_class("qvr-error-text");
  sysexErrorLabel_->set_xalign(0);
  sysexErrorLabel_->set_line_wrap(true);
  sysexErrorLabel_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  sysexHelp_ = Gtk::manage(new Gtk::Label());
  sysexHelp_->get_style_context()->add_class("qvr-form-help");
  sysexHelp_->set_xalign(0);
  sysexHelp_->set_line_wrap(true);
  sysexHelp_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  auto* sysexLine = controlBox();
  sysexLine->pack_start(*sysex_, Gtk::PACK_EXPAND_WIDGET);
  sysexLine->pack_start(*sendSysex_, Gtk::PACK_SHRINK);
  auto* sysexBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  sysexBox->get_style_context()->add_class("qvr-form-row");
  bindSpacing(*sysexBox, 6);
  sysexBox->pack_start(*sysexLine, Gtk::PACK_SHRINK);
  sysexBox->pack_start(*sysexErrorLabel_, Gtk::PACK_SHRINK);
  sysexBox->pack_start(*sysexHelp_, Gtk::PACK_SHRINK);
  auto* sysexGroup = Gtk::manage(new FormGroup("SysEx"));
  sysexGroup->addRow(sysexBox);

  auto* body = Gtk::manage(
      new PanelBody({target, noteGroup, programGroup, ccGroup, pitchGroup, sysexGroup}));
  page_.pack_start(*body, Gtk::PACK_EXPAND_WIDGET);

  show_all();
  // show_all() has just made the empty label visible, so it is hidden again. The flag keeps a
  // later show_all() from bringing it back; the explicit show() in setSysexError() still works.
  sysexErrorLabel_->set_no_show_all(true);
  sysexErrorLabel_->hide();
  // Stays last: applyTexts() uses the widget pointers assigned above.
  localize(*this, [this](const AppLocalizations& t) { applyTexts(t); });
}

// Also runs when the middle C setting changes, so the selection is put back from the draft after
// the list is replaced. The name depends on that setting, the number does not: note 60 ends in
// "(60)" either way.
void SenderPanel::buildNoteItems() {
  std::vector<DropDown::Item> items;
  for (int n = 0; n < 128; ++n)
    items.push_back({"note-" + std::to_string(n),
                     noteName(n, middleC3_) + "  (" + std::to_string(n) + ")"});
  noteSelect_->setItems(items);
  noteSelect_->setSelected(draft_.note);
}

// The setting changes just the text. Program 0 reads "1" when counting from one and program 127
// reads "128", while the draft and the message keep 0 to 127.
void SenderPanel::buildProgramItems() {
  std::vector<DropDown::Item> items;
  for (int p = 0; p < 128; ++p)
    items.push_back({"program-" + std::to_string(p), std::to_string(programFromOne_ ? p + 1 : p)});
  programSelect_->setItems(items);
  programSelect_->setSelected(draft_.program);
}

void SenderPanel::applyTexts(const AppLocalizations& t) {
  header_->setTitle(t.navSender());
  header_->setSubtitle(t.senderSubtitle());
  sendToRow_->label().set_text(withoutFinalColon(t.senderSendTo()));
  output_->setTooltip(t.senderChooseOutput());
  output_->setEmptyText(t.keyboardNoOutputs());
  channelRow_->label().set_text(t.senderChannel());
  channel_->set_tooltip_text(t.senderChannelTooltip());
  sourceRow_->label().set_text(t.senderSource());
  noteRow_->label().set_text(t.senderNote());
  noteSelect_->set_tooltip_text(t.senderNote());
  sendNote_->set_label(t.senderSend());
  sendNote_->set_tooltip_text(t.senderSendNoteTooltip());
  velocityRow_->label().set_text(t.senderVelocity());
  programRow_->label().set_text(t.senderProgram());
  programSelect_->set_tooltip_text(t.senderProgramTooltip());
  sendProgram_->set_label(t.senderSend());
  sendProgram_->set_tooltip_text(t.senderSendProgramTooltip());
  controllerRow_->label().set_text(t.senderController());
  ccNumber_->set_tooltip_text(t.senderCcTooltip());
  ccValueRow_->label().set_text(t.senderValue());
  sendCc_->set_label(t.senderSend());
  sendCc_->set_tooltip_text(t.senderSendCcTooltip());
  pitchRow_->label().set_text(t.senderValue());
  pitchSlider_->set_tooltip_text(t.senderPitchTooltip());
  pitchCenter_->set_tooltip_text(t.senderPitchCenterTooltip());
  sendPitch_->set_label(t.senderSend());
  sendPitch_->set_tooltip_text(t.senderSendPitchTooltip());
  sendSysex_->set_label(t.senderSend());
  sendSysex_->set_tooltip_text(t.senderSendSysexTooltip());
  sysexHelp_->set_text(t.senderSysexHelp());
  // The status line, the source help and the SysEx error also contain translated text, but depend
  // on state, so they are set there.
  refresh();
}

void SenderPanel::refresh() {
  const AppLocalizations& t = texts();
  stack_.setLoading(loading_);
  status_.set_text(draft_.target ? "→ " + draft_.target->name : t.keyboardNoTarget());
  output_->setOutputs(outputs_, draft_.target);
  // One condition for all the buttons: a message needs a port to go to, and nothing else blocks
  // sending.
  const bool canSend = draft_.target.has_value();
  for (auto* button : {sendNote_, sendProgram_, sendCc_, sendPitch_, sendSysex_})
    button->set_sensitive(canSend);
  sourceRow_->set_visible(showSourceSwitch_);
  if (sourceDivider_) sourceDivider_->set_visible(showSourceSwitch_);
  const bool published = context_.virtualSource.active();
  sourceRow_->setHelp(published ? t.senderPublishActive() : t.senderPublish());
  syncSwitch();
  // The error text follows the language.
  if (!sysexError_.empty()) setSysexError(sysexError_);
}

// set_active() emits its change signal before it returns, so raising the flag around this one call
// is enough for the handler in build() to ignore it.
void SenderPanel::syncSwitch() {
  syncingSwitch_ = true;
  publish_->set_active(context_.virtualSource.active());
  syncingSwitch_ = false;
  sourceRow_->setHelp(context_.virtualSource.active() ? texts().senderPublishActive()
                                                      : texts().senderPublish());
}

// The panel may be destroyed during either wait, hence a token check after each. Members are
// written only after both replies, so a refresh() in between still sees the previous state as a
// whole.
Task<void> SenderPanel::load() {
  AliveToken alive = lifetime_.token();
  std::vector<PortInfo> outputs = co_await context_.client.listOutputs();
  if (!alive) co_return;
  const bool loopback = co_await context_.client.supportsLoopback();
  if (!alive) co_return;
  std::optional<PortInfo> target;
  // Matched by id, and the newly listed entry replaces the old one, so a changed port name reaches
  // the status line.
  if (draft_.target) {
    for (const auto& port : outputs) {
      if (port.id == draft_.target->id) {
        target = port;
        break;
      }
    }
  }
  // A target that has vanished gives way to the first output: with B chosen and A and C left, A is
  // taken. With no outputs the target becomes empty, which disables the Send buttons.
  if (!target && !outputs.empty()) target = outputs.front();
  draft_.target = target;
  outputs_ = std::move(outputs);
  showSourceSwitch_ = loopback;
  loading_ = false;
  refresh();
}

Task<void> SenderPanel::onSourceChanged() {
  AliveToken alive = lifetime_.token();
  // Loaded first so that outputs_ can already contain a newly published port when the loop below
  // looks for it.
  co_await load();
  // load() returns quietly when the panel is gone, so its normal end does not prove that the
  // members still exist.
  if (!alive) co_return;
  const VirtualSourceController& source = context_.virtualSource;
  if (source.source()) {
    // What the Sender sends goes out through the application's own source.
    for (const auto& port : outputs_) {
      if (port.id == *source.source()) {
        draft_.target = port;
        break;
      }
    }
  }
  // The refresh() inside load() ran before the target was changed here.
  refresh();
  if (source.error()) overlay_.showToast(texts().senderMidiSourceError(*source.error()));
}

void SenderPanel::onError(const std::string& text) {
  overlay_.showToast(texts().senderSendFailed(text));
}

void SenderPanel::send(std::vector<int> bytes) {
  // The sliders, the pitch centre button and Enter in the SysEx field stay usable without a
  // target, unlike the Send buttons, so their calls end here.
  if (!draft_.target) return;
  // The port id is copied into the queue, so choosing another output later does not redirect
  // waiting sends. No callback is passed: failures arrive through signalFailed() and end in
  // onError().
  memory_->queue->send(draft_.target->id, std::move(bytes));
}

void SenderPanel::sendNote() {
  if (!draft_.target) return;
  // The Note Off goes where the Note On went, whatever the controls show by
  // then (the memory sends it, also when this panel is gone).
  memory_->playNote(context_.client, draft_.target->id, draft_.channel, draft_.note,
                    roundClamp(draft_.velocity, 1, 127));
}

// Two bytes, the status carrying the channel: channel 9 with program 0 gives {0xC9, 0}.
std::vector<int> SenderPanel::programMessage() const {
  return {0xC0 + draft_.channel, draft_.program};
}

// With channel 0, controller 7 and a slider at 99.6 this gives {0xB0, 7, 100}.
std::vector<int> SenderPanel::controlChangeMessage() const {
  return {0xB0 + draft_.channel, draft_.controller, roundClamp(draft_.controllerValue, 0, 127)};
}

// Shifts the signed position to 0 to 16383 and splits it into two 7-bit bytes, the lower one
// first. The centre 0 becomes 8192 and gives data bytes 0 and 64; 100 becomes 8292 and gives 100
// and 64; 8191 gives 127 and 127.
std::vector<int> SenderPanel::pitchBendMessage() const {
  const int v = std::clamp(static_cast<int>(std::lround(draft_.pitch)) + 8192, 0, 16383);
  return {0xE0 + draft_.channel, v & 0x7F, (v >> 7) & 0x7F};
}

void SenderPanel::sendProgram() {
  send(programMessage());
}

void SenderPanel::sendControlChange() {
  send(controlChangeMessage());
}

void SenderPanel::sendPitchBend() {
  send(pitchBendMessage());
}

void SenderPanel::sendSysex() {
  // The field's text stays as typed.
  const SysexParse parsed = parseSysex(sysex_->get_text().raw());
  // Either error returns before anything is sent, so a message goes out whole or not at all.
  switch (parsed.error) {
    case SysexParse::Error::invalidToken:
      setSysexError("token:" + parsed.token);
      return;
    case SysexParse::Error::badFrame:
      setSysexError("frame");
      return;
    case SysexParse::Error::none:
      break;
  }
  // Clears the mark left by an earlier failed attempt; editing the field does not remove it.
  setSysexError({});
  send(std::vector<int>(parsed.bytes.begin(), parsed.bytes.end()));
}

// An empty string clears the error. refresh() passes sysexError_ itself, so the parameter may
// refer to the member it is assigned to; that leaves the text unchanged.
void SenderPanel::setSysexError(const std::string& error) {
  // Kept as "frame" or "token:<piece>" so that the text follows the
  // language.
  sysexError_ = error;
  if (error.empty()) {
    sysexErrorLabel_->set_text({});
    sysexErrorLabel_->hide();
    sysex_->get_style_context()->remove_class("error");
    return;
  }
  const AppLocalizations& t = texts();
  // "token:" is six characters long, so substr(6) leaves the piece the user typed: "token:G1"
  // gives "G1".
  sysexErrorLabel_->set_text(error == "frame" ? t.senderSysexFrame()
                                              : t.senderSysexInvalid(error.substr(6)));
  sysexErrorLabel_->show();
  sysex_->get_style_context()->add_class("error");
}

// The widget is not marked as managed here, so its ownership is left to the caller.
Gtk::Widget* createSenderPanel(const PanelContext& context) {
  return new SenderPanel(context);
}

}  // namespace qvr::ui
