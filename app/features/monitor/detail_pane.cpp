/*
 * Builds the widgets of the pane once, then rewrites their texts and visibility from the selected
 * row each time refresh runs. No row is kept between calls, so refresh has to run again after the
 * selection changes. The buttons do no work of their own: they emit a signal or clear the
 * selection in the shared state. retranslate sets just the fixed captions; the channel text and
 * the history heading are composed in refresh and take a new language there.
 */
#include "app/features/monitor/detail_pane.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/core/midi_display.h"
#include "app/core/midi_params.h"
#include "app/l10n/l10n.h"
#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {

DetailPane::DetailPane(MonitorState& state)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), state_(state) {
  pack_start(divider_, Gtk::PACK_SHRINK);
  detail_.set_name("event-detail");
  bindMargins(detail_, 12, 6, 8, 8);
  bindSpacing(detail_, 4);
  bindSpacing(row_, 8);
  dot_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(dot_, Gtk::PACK_SHRINK);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  applyTextStyle(title_, TextStyle::titleSmall);
  row_.pack_start(title_, Gtk::PACK_SHRINK);
  meta_.set_xalign(0);
  meta_.set_ellipsize(Pango::ELLIPSIZE_END);
  meta_.get_style_context()->add_class("qvr-muted");
  row_.pack_start(meta_, Gtk::PACK_EXPAND_WIDGET);
  copyButton_.set_name("detail-copy");
  copyButton_.signal_clicked().connect([this] { copy_.emit(); });
  saveSysexButton_.set_name("detail-save-syx");
  // Keeps the show_all below from revealing the button; refresh shows it for SysEx rows alone.
  saveSysexButton_.set_no_show_all(true);
  saveSysexButton_.signal_clicked().connect([this] {
    // The row is looked up at the click, and its id is passed on instead of a pointer.
    if (const MonitorRow* row = state_.selectedEvent()) saveSysex_.emit(row->id);
  });
  close_.set_name("detail-close");
  close_.get_style_context()->add_class("qvr-icon-button");
  close_.add(closeIcon_);
  close_.signal_clicked().connect([this] { state_.select(std::nullopt); });
  for (Gtk::Button* b : {&copyButton_, &saveSysexButton_, &close_}) {
    b->set_valign(Gtk::ALIGN_CENTER);
    row_.pack_start(*b, Gtk::PACK_SHRINK);
  }
  detail_.pack_start(row_, Gtk::PACK_SHRINK);
  history_.set_name("detail-history");
  history_.set_xalign(0);
  history_.set_line_wrap(true);
  history_.set_selectable(true);
  history_.get_style_context()->add_class("qvr-muted");
  history_.set_no_show_all(true);
  detail_.pack_start(history_, Gtk::PACK_SHRINK);
  hex_.set_name("detail-hex");
  hex_.set_selectable(true);
  hex_.set_xalign(0);
  hex_.set_yalign(0);
  hex_.get_style_context()->add_class("qvr-mono");
  scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  // The dump takes the height its text needs up to the maximum set below, and scrolls beyond that.
  scroll_.set_propagate_natural_height(true);
  scroll_.add(hex_);
  onThemeChanged(scroll_, [this] { scroll_.set_max_content_height(Theme::get().px(120)); });
  detail_.pack_start(scroll_, Gtk::PACK_SHRINK);
  pack_start(detail_, Gtk::PACK_SHRINK);
  // The children are shown here because show_all on the pane does nothing once its no-show-all
  // flag is set; refresh then needs just show() or hide() on the pane itself.
  divider_.show();
  detail_.show_all();
  // Shown only while an event of the list is selected.
  set_no_show_all(true);
}

void DetailPane::retranslate(const AppLocalizations& t) {
  copyButton_.set_label(t.monitorCopy());
  saveSysexButton_.set_label(t.monitorSaveSysex());
  close_.set_tooltip_text(t.monitorCloseDetail());
  close_.get_accessible()->set_name(t.monitorCloseDetail());
}

void DetailPane::refresh(bool programFromOne) {
  const MonitorRow* row = state_.selectedEvent();
  if (!row) {
    hide();
    return;
  }
  const AppLocalizations& t = l10n(*this);
  dot_.set(EventColors::of(row->kind()), true);
  title_.set_text(state_.label(*row) + "  " + state_.details(*row));
  std::vector<std::string> meta;
  // A row without a time gets neither the time nor the delta, so the line starts with the route.
  if (std::string time = MonitorState::fullTime(*row); !time.empty()) {
    meta.push_back(std::move(time));
    // Since the previous event of the same port, as the engine measured it.
    meta.push_back(fmt::format("\u0394 {:.3f} ms", row->deltaMs));
  }
  std::string route = state_.sourceName(*row);
  if (!state_.destination(*row).empty()) route += " → " + state_.destination(*row);
  meta.push_back(std::move(route));
  // Channels are stored from 0 and shown from 1: a stored 9 reads as 10. The test is for presence,
  // so channel 0 is shown too.
  if (row->channel) meta.push_back(t.monitorChannelTooltip(*row->channel + 1));
  meta.push_back("#" + std::to_string(row->seq));
  std::string line;
  for (const auto& part : meta) line += (line.empty() ? "" : " · ") + part;
  meta_.set_text(line);
  saveSysexButton_.set_visible(row->type == EventKind::sysex);
  hex_.set_text(hexDump(MidiBytes(row->bytes)));
  // The values the row's parameter took, oldest first, this row's marked.
  const auto history = state_.parameterHistory(*row);
  if (history.empty()) {
    history_.hide();
  } else {
    std::string text = t.monitorParameterHistory() + ":";
    for (const auto& entry : history) {
      // row->param is read without a check, which relies on the history being empty for a row that
      // has no parameter.
      text += (entry.covers(row->seq) ? "\n▸ " : "\n  ") +
              paramValueText(ParamReading{row->param->id, entry.value}, programFromOne) +
              " (#" + std::to_string(entry.seq) + ")";
    }
    history_.set_text(text);
    history_.show();
  }
  show();
}

}  // namespace qvr::ui
