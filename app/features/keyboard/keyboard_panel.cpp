/*
 * Puts a playable piano on screen together with the controls that choose where its notes go, their
 * channel, velocity and octave. Clicks, actions and dialog choices change one shared NotePlayer,
 * and refresh() and refreshOctave() then copy its state back to the widgets, so the tool row and
 * the chip show the same thing. Output ports and sounding notes are read by coroutines, started at
 * construction or on showing and again on client notices. After a successful read they check a
 * lifetime token before touching the panel. The allocated size decides whether the tool row or the
 * chip is visible.
 */
#include "app/features/keyboard/keyboard_panel.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "app/core/midi_client.h"
#include "app/core/midi_display.h"
#include "app/core/preferences_controller.h"
#include "app/features/keyboard/target_dialog.h"
#include "app/features/send_queue.h"
#include "app/l10n/l10n.h"
#include "app/theme/accessibility.h"
#include "app/theme/theme.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

namespace {

// Tool-row controls never take the keyboard focus: it stays on the piano,
// which plays the computer keys.
void noFocus(Gtk::Widget& widget) {
  // Buttons have a separate setting for taking focus on a click, so it is switched off as well.
  widget.set_can_focus(false);
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) button->set_focus_on_click(false);
}

// Turns a shift in semitones into signed octaves: 12 gives "+1", -24 gives "-2" and 0 gives "0".
// The division drops any remainder, so the shift is expected to be a multiple of 12.
std::string signedOctaves(int shift) {
  const int octaves = shift / 12;
  return octaves > 0 ? "+" + std::to_string(octaves) : std::to_string(octaves);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order listed here, so
// queue_ has to be declared before player_, which is built from it, and player_ before piano_.
KeyboardPanel::KeyboardPanel(const PanelContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      queue_(SendQueue::create(context.client, "keyboard")),
      player_(queue_),
      piano_(player_) {
  set_name("keyboard");
  overlay_.add(stack_);
  pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);
  stack_.setLoading(true);
  stack_.setContent(content_);

  buildToolRow();
  column_.pack_start(toolRow_, Gtk::PACK_SHRINK);
  column_.pack_start(divider_, Gtk::PACK_SHRINK);
  column_.pack_start(piano_, Gtk::PACK_EXPAND_WIDGET);
  content_.add(column_);
  // The chip floats over the column as an overlay child, so it takes no height away from the
  // piano.
  content_.add_overlay(chip_);
  piano_.setMiddleC3(context_.preferences.current().monitor.middleC3);

  chip_.signalTapped().connect([this] { openTargetDialog(); });
  chip_.refresh().signal_clicked().connect([this] { detach(loadOutputs(false)); });
  chip_.computerKeys().signal_clicked().connect([this] { toggleComputerKeys(); });
  piano_.signalSecondaryTap().connect([this] { player_.releaseAll(); });

  installActions();
  lifetime_.connect(player_.signalChanged(), [this] {
    piano_.update();
    refreshOctave();
  });
  lifetime_.connect(queue_->signalFailed(), [this](std::string error) {
    overlay_.showToast(texts().keyboardSendFailed(error));
  });
  lifetime_.connect(context_.preferences.signalChanged(), [this] {
    piano_.setMiddleC3(context_.preferences.current().monitor.middleC3);
    refreshOctave();
  });

  show_all();
  // Set only after show_all(), which would otherwise skip the chip and leave its children hidden.
  // From here on a later show_all() cannot bring the chip up, and applyLayout() decides when it
  // appears.
  chip_.set_no_show_all(true);
  chip_.hide();
  localize(*this, [this](const AppLocalizations& t) { applyTexts(t); });
  refresh();

  // The outputs now, and quietly again whenever the engine says ports came
  // or went; the notes sounding in the engine whenever it says they may have
  // changed (while the piano is on screen; showing it reads them anew).
  detach(loadOutputs(false));
  lifetime_.connect(context_.client.signalNotice(), [this](unsigned bits) {
    if (bits & notice::ports) detach(loadOutputs(true));
    if ((bits & notice::notes) && get_mapped()) requestActiveNotes();
  });
}

// Ending lifetime_ comes first, so that releasing the notes below no longer drives the handlers
// that update the piano and labels, and a read that resumes later finds its token dead.
KeyboardPanel::~KeyboardPanel() {
  lifetime_.end();
  if (dialog_) dialog_->hide();
  // Nothing may keep sounding: every held note's Note Off goes out now. The
  // client may go away right after this panel (the keyboard window closes),
  // so the waiting sends are handed to it at once.
  player_.releaseEverything();
  // Has to follow the release, because Note Offs queued after the flush would not be handed over
  // by it.
  queue_->flush();
}

const AppLocalizations& KeyboardPanel::texts() const {
  return l10n(*this);
}

void KeyboardPanel::buildToolRow() {
  toolRow_.get_style_context()->add_class("qvr-keyboard-tools");
  bindSpacing(toolRow_, 8);

  sendTo_.set_name("kb-send-to");
  sendToIcon_.get_style_context()->add_class("qvr-secondary");
  applyTextStyle(sendToLabel_, TextStyle::labelLarge);
  bindSpacing(sendTo_, 6);
  sendTo_.pack_start(sendToIcon_, Gtk::PACK_SHRINK);
  sendTo_.pack_start(sendToLabel_, Gtk::PACK_SHRINK);
  toolRow_.pack_start(sendTo_, Gtk::PACK_SHRINK);

  output_.set_hexpand(true);
  noFocus(output_.dropDown());
  output_.signalChosen().connect([this](PortInfo port) { setTarget(port); });
  toolRow_.pack_start(output_, Gtk::PACK_EXPAND_WIDGET);

  refresh_.set_name("refresh-outputs");
  refresh_.set_relief(Gtk::RELIEF_NONE);
  refresh_.get_style_context()->add_class("qvr-icon-button");
  refresh_.add(refreshIcon_);
  noFocus(refresh_);
  refresh_.signal_clicked().connect([this] { detach(loadOutputs(false)); });
  toolRow_.pack_start(refresh_, Gtk::PACK_SHRINK);

  noFocus(channel_);
  // The channel is written straight to the player, so the handler itself asks the piano to update.
  channel_.signalChannel().connect([this](int channel) {
    player_.channel = channel;
    piano_.update();
  });
  toolRow_.pack_start(channel_, Gtk::PACK_SHRINK);

  velocity_.set_name("kb-velocity");
  bindSize(velocity_, 120, -1);
  bindSpacing(velocity_, 4);
  velocityIcon_.get_style_context()->add_class("qvr-secondary");
  // Starts at 1 because MIDI treats a Note On with velocity 0 as a Note Off.
  velocitySlider_.set_range(1, 127);
  velocitySlider_.set_increments(1, 8);
  // Set before the value handler is connected, so the handler does not run for it and the number
  // beside the slider is filled in by hand below.
  velocitySlider_.set_value(player_.velocity);
  velocitySlider_.set_draw_value(false);
  velocitySlider_.set_hexpand(true);
  noFocus(velocitySlider_);
  velocityValue_.set_width_chars(3);
  velocityValue_.set_xalign(1);
  velocityValue_.set_text(std::to_string(player_.velocity));
  velocitySlider_.signal_value_changed().connect([this] {
    // The slider reports a double; it is rounded to the nearest step, so 63.6 becomes 64, and kept
    // within the MIDI range.
    player_.velocity = std::clamp(static_cast<int>(std::lround(velocitySlider_.get_value())), 1, 127);
    velocityValue_.set_text(std::to_string(player_.velocity));
  });
  velocity_.pack_start(velocityIcon_, Gtk::PACK_SHRINK);
  velocity_.pack_start(velocitySlider_, Gtk::PACK_EXPAND_WIDGET);
  velocity_.pack_start(velocityValue_, Gtk::PACK_SHRINK);
  toolRow_.pack_start(velocity_, Gtk::PACK_SHRINK);

  octaveDown_.set_name("kb-octave-down");
  octaveDown_.set_label("−");
  octaveUp_.set_name("kb-octave-up");
  octaveUp_.set_label("+");
  octaveLabel_.set_name("kb-octave");
  octaveLabel_.set_width_chars(7);
  for (Gtk::Button* b : {&octaveDown_, &octaveUp_}) {
    b->set_relief(Gtk::RELIEF_NONE);
    b->get_style_context()->add_class("qvr-icon-button");
    noFocus(*b);
  }
  octaveDown_.signal_clicked().connect([this] { octaveDown(); });
  octaveUp_.signal_clicked().connect([this] { octaveUp(); });
  octave_.pack_start(octaveDown_, Gtk::PACK_SHRINK);
  octave_.pack_start(octaveLabel_, Gtk::PACK_SHRINK);
  octave_.pack_start(octaveUp_, Gtk::PACK_SHRINK);
  toolRow_.pack_start(octave_, Gtk::PACK_SHRINK);

  computer_.set_name("computer-keyboard-toggle");
  computer_.set_relief(Gtk::RELIEF_NONE);
  computer_.get_style_context()->add_class("qvr-icon-button");
  computer_.add(computerIcon_);
  noFocus(computer_);
  computer_.signal_clicked().connect([this] { toggleComputerKeys(); });
  toolRow_.pack_start(computer_, Gtk::PACK_SHRINK);

  // GTK passes expand flags up from children, so the slider's hexpand would make the whole
  // velocity box grow. Setting the flag to false on the box itself overrides that.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&output_, &channel_, &velocity_,
                                                             &octave_, &refresh_, &computer_}) {
    w->set_valign(Gtk::ALIGN_CENTER);
    // Only the output drop-down takes the free width.
    if (w != &output_) w->set_hexpand(false);
  }
}

void KeyboardPanel::installActions() {
  // Run from anywhere in the window: each shows the Keyboard first.
  auto shown = [this](std::function<void()> command) {
    // The returned closure owns its copy of the command, so it stays valid after this function and
    // its local helper are gone.
    return [this, command = std::move(command)] {
      if (!context_.isShown()) context_.reveal();
      command();
    };
  };
  actions_ = Gio::SimpleActionGroup::create();
  actions_->add_action("octave-down", shown([this] { octaveDown(); }));
  actions_->add_action("octave-up", shown([this] { octaveUp(); }));
  actions_->add_action("release-all", shown([this] { player_.releaseAll(); }));
  actions_->add_action("toggle-computer-keys", shown([this] { toggleComputerKeys(); }));
  actions_->add_action("refresh-outputs", shown([this] { detach(loadOutputs(false)); }));
  context_.actions.install("keyboard", actions_);
}

// Sets the texts that depend on the language alone. Those that also depend on the player's state,
// such as the target name and the computer key tooltip, are set by the refresh() at the end.
void KeyboardPanel::applyTexts(const AppLocalizations& t) {
  sendToLabel_.set_text(t.keyboardSendTo());
  output_.setTooltip(t.keyboardChooseOutput());
  output_.setEmptyText(t.keyboardNoOutputs());
  refresh_.set_tooltip_text(t.keyboardRefreshConnected());
  chip_.refresh().set_tooltip_text(t.keyboardRefreshOutputs());
  channel_.set_tooltip_text(t.senderChannelTooltip());
  velocity_.set_tooltip_text(t.senderVelocity());
  a11y::setAccessibleName(velocitySlider_, t.senderVelocity());
  piano_.get_accessible()->set_name(t.navKeyboard());
  refresh();
}

// Brings the widgets in line with loading_, outputs_ and the player. Code that changes one of
// these fields directly has to call it afterwards.
void KeyboardPanel::refresh() {
  const AppLocalizations& t = texts();
  stack_.setLoading(loading_);
  output_.setOutputs(outputs_, player_.target);
  chip_.setTarget(player_.target ? Glib::ustring(player_.target->name)
                                 : Glib::ustring(t.keyboardNoTarget()));
  const Glib::ustring computerTip =
      player_.computerKeys ? t.keyboardComputerOn() : t.keyboardComputerOff();
  // The tool row and the chip each have a computer key icon, and both are muted together while the
  // mode is off.
  for (Icon* icon : {&computerIcon_, &chip_.computerIcon()}) {
    auto style = icon->get_style_context();
    if (player_.computerKeys)
      style->remove_class("qvr-muted");
    else
      style->add_class("qvr-muted");
    icon->queue_draw();
  }
  computer_.set_tooltip_text(computerTip);
  chip_.computerKeys().set_tooltip_text(computerTip);
  refreshOctave();
  piano_.update();
}

void KeyboardPanel::refreshOctave() {
  const AppLocalizations& t = texts();
  const bool middleC3 = context_.preferences.current().monitor.middleC3;
  const int low = player_.lowNote();
  // The label spans 24 semitones, two octaves with both ends counted: a low note of 48 gives the
  // names of 48 and 71.
  octaveLabel_.set_text(noteName(low, middleC3) + "–" + noteName(low + 23, middleC3));
  std::string hint = t.keyboardOctaveHint();
  if (player_.shift() != 0) hint += "  " + t.keyboardOctaveShift(signedOctaves(player_.shift()));
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&octaveLabel_, &octaveDown_, &octaveUp_})
    w->set_tooltip_text(hint);
  const bool canDown = player_.shift() > NotePlayer::kMinShift;
  const bool canUp = player_.shift() < NotePlayer::kMaxShift;
  octaveDown_.set_sensitive(canDown);
  octaveUp_.set_sensitive(canUp);
  // The names must match those registered in installActions(), since the lookup results are used
  // directly. The group is empty until that method has run.
  if (actions_) {
    Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(actions_->lookup_action("octave-down"))
        ->set_enabled(canDown);
    Glib::RefPtr<Gio::SimpleAction>::cast_dynamic(actions_->lookup_action("octave-up"))
        ->set_enabled(canUp);
  }
}

// Nothing is redrawn here: the label, buttons and piano follow through the handler on the player's
// changed signal.
void KeyboardPanel::octaveDown() {
  player_.octaveDown();
}

void KeyboardPanel::octaveUp() {
  player_.octaveUp();
}

void KeyboardPanel::toggleComputerKeys() {
  player_.computerKeys = !player_.computerKeys;
  // Notes held by computer keys end with the mode, so they do not depend on a later key release
  // being handled.
  if (!player_.computerKeys) player_.releaseComputerKeys();
  refresh();
}

void KeyboardPanel::setTarget(std::optional<PortInfo> target) {
  // Notes already held keep the target they were started on.
  player_.target = std::move(target);
  refresh();
}

Task<void> KeyboardPanel::loadOutputs(bool quiet) {
  // Taken before the first suspension, because the panel may be destroyed while the read is under
  // way and its members must not be touched then.
  AliveToken alive = lifetime_.token();
  std::vector<PortInfo> outputs;
  try {
    outputs = co_await context_.client.listOutputs();
  } catch (const std::exception&) {
    co_return;  // the previous list and target stay
  }
  if (!alive) co_return;
  // The loading_ test matters for a first read that finds no ports: the empty result equals the
  // empty outputs_, and returning here would leave the loading state on.
  if (quiet && !loading_ && outputs == outputs_) co_return;
  std::optional<PortInfo> target;
  if (player_.target) {
    // Keeps the current target if it is still listed, else falls back to the first output. With A
    // and B listed and B chosen, losing B selects A, and B coming back later leaves A selected. An
    // empty list clears the target.
    auto it = std::find(outputs.begin(), outputs.end(), *player_.target);
    if (it != outputs.end()) target = *it;
  }
  if (!target && !outputs.empty()) target = outputs.front();
  outputs_ = std::move(outputs);
  // Written directly instead of through setTarget(), so that one refresh() covers the list, the
  // target and the loading state together.
  player_.target = target;
  loading_ = false;
  refresh();
}

// Keeps one read running at a time. Five requests during a read only set the flag, and lead to a
// single further read.
void KeyboardPanel::requestActiveNotes() {
  if (polling_)
    notesAgain_ = true;
  else
    detach(pollActiveNotes());
}

Task<void> KeyboardPanel::pollActiveNotes() {
  AliveToken alive = lifetime_.token();
  polling_ = true;
  std::vector<ActiveNote> notes;
  bool ok = true;
  try {
    notes = co_await context_.client.activeNotes();
  } catch (const std::exception&) {
    // Does not return here: polling_ still has to be cleared and a waiting request served, or no
    // later read would start.
    ok = false;
  }
  if (!alive) co_return;
  // Must precede the request below, which would otherwise just set notesAgain_ again.
  polling_ = false;
  // Notices that came while this read was under way: one more read.
  if (std::exchange(notesAgain_, false)) requestActiveNotes();
  if (!ok) co_return;
  std::set<std::pair<int, int>> sounding;
  // The set merges repeats, so two entries with the same channel and note count as one.
  for (const auto& n : notes) sounding.insert({n.channel, n.note});
  if (player_.setSounding(std::move(sounding))) piano_.update();
}

void KeyboardPanel::openTargetDialog() {
  if (dialog_ && dialog_->get_visible()) return;
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  // get_toplevel() returns the topmost ancestor even when that is no real toplevel window; the
  // dialog is then created without a parent.
  if (window && !window->get_is_toplevel()) window = nullptr;
  dialog_ = std::make_unique<TargetDialog>(window, outputs_, player_.target);
  dialog_->signalChosen().connect([this](PortInfo port) { setTarget(port); });
  dialog_->signalClosed().connect([this] {
    // Destroyed once its own signal handling is over.
    lifetime_.idle([this] {
      // The dialog may have been opened again before this idle call runs, so one that is visible
      // by now is kept.
      if (dialog_ && !dialog_->get_visible()) dialog_.reset();
    });
  });
  dialog_->show();
}

void KeyboardPanel::on_map() {
  Gtk::Box::on_map();
  // Shown: the piano takes the keyboard focus (the computer keys play), and
  // the lit keys are brought up to date at once.
  piano_.grab_focus();
  requestActiveNotes();
}

void KeyboardPanel::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const double width = logicalWidth(allocation.get_width());
  const double height = logicalWidth(allocation.get_height());
  const bool compact = height <= kCompactHeight;
  // A change of height alone matters only when it crosses the compact limit, while any change of
  // width leads to a new layout.
  if (compact == compact_ && width == laidOutWidth_) return;
  // A new layout asks for a new size: applied once this allocation is done.
  if (layoutIdle_.connected()) return;
  // One pending call is enough for several allocations, because it reads the size when it runs and
  // not the size that scheduled it.
  layoutIdle_ = lifetime_.idle([this] {
    applyLayout(logicalWidth(get_allocated_width()), logicalWidth(get_allocated_height()));
  });
}

void KeyboardPanel::applyLayout(double width, double height) {
  // Both values are remembered for on_size_allocate(), which compares against them; without that,
  // the allocation caused by this layout would schedule another one.
  compact_ = height <= kCompactHeight;
  laidOutWidth_ = width;
  toolRow_.set_visible(!compact_);
  divider_.set_visible(!compact_);
  chip_.set_visible(compact_);
  // The tool row gives up items as it gets narrower.
  sendTo_.set_visible(width >= 760);
  velocity_.set_visible(width >= 620);
  refresh_.set_visible(width >= 520);
  const double pad = width < 520 ? 8 : 16;
  const int px = Theme::get().px(pad);
  toolRow_.set_margin_start(px);
  toolRow_.set_margin_end(px);
  toolRow_.set_margin_top(Theme::get().px(8));
  toolRow_.set_margin_bottom(Theme::get().px(8));
}

// Returns a plain pointer without Gtk::manage(), so the caller decides who owns the panel.
Gtk::Widget* createKeyboardPanel(const PanelContext& context) {
  return new KeyboardPanel(context);
}

}  // namespace qvr::ui
