#include "app/features/monitor/views/param_view.h"

#include "app/l10n/l10n.h"
#include "app/theme/theme.h"

namespace qvr::ui {

ParamView::ParamView() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_name("live-parameters");
  set_spacing(Theme::get().px(2));
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qvr-muted");
  header_.set_spacing(Theme::get().px(8));
  header_.pack_start(title_, Gtk::PACK_SHRINK);
  resetButton_.set_name("param-reset");
  resetButton_.signal_clicked().connect([this] { reset_.emit(); });
  header_.pack_end(resetButton_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);
  pack_start(lines_, Gtk::PACK_SHRINK);
  header_.show_all();
  lines_.show();
  set_no_show_all(true);
  localize(*this, [this](const AppLocalizations& t) {
    title_.set_text(t.monitorParameters());
    resetButton_.set_label(t.monitorParametersReset());
    resetButton_.set_tooltip_text(t.monitorParametersResetTooltip());
    rebuild();
  });
  hide();
}

std::string ParamView::lineText(const Entry& e) const {
  if (e.channel < 0) return e.source + " \u00b7 " + e.text;
  return e.source + " \u00b7 " + l10n(*this).monitorChannelTooltip(e.channel + 1) + " \u00b7 " +
         e.text;
}

void ParamView::setEntries(std::vector<Entry> entries) {
  if (entries == entries_) return;
  entries_ = std::move(entries);
  rebuild();
}

void ParamView::rebuild() {
  for (Gtk::Widget* child : lines_.get_children()) {
    lines_.remove(*child);
    delete child;
  }
  for (const Entry& e : entries_) {
    auto* line = new Gtk::Label(lineText(e));
    line->set_name(e.key);
    line->set_xalign(0);
    line->set_selectable(false);
    line->set_ellipsize(Pango::ELLIPSIZE_END);
    line->get_style_context()->add_class("qvr-mono");
    line->get_accessible()->set_name(lineText(e));
    lines_.pack_start(*line, Gtk::PACK_SHRINK);
    line->show();
  }
  set_visible(!entries_.empty());
}

}  // namespace qvr::ui
