/*
 * Builds a borderless modal card with one button per output and reports the user's choice through
 * signals. The rows are made once, in the constructor, so later changes to the outputs do not
 * appear in an open dialog. A row click emits the chosen port and then closes; the Close button
 * and dialog responses go straight to close(), which hides the window and emits the closed signal.
 */
#include "app/features/keyboard/target_dialog.h"

#include "app/l10n/l10n.h"
#include "app/theme/icon.h"
#include "app/theme/theme.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

TargetDialog::TargetDialog(Gtk::Window* parent, const std::vector<PortInfo>& outputs,
                           const std::optional<PortInfo>& target) {
  set_name("target-dialog");
  set_decorated(false);
  set_resizable(false);
  set_modal(true);
  if (parent) {
    set_transient_for(*parent);
    set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  }
  const int width = Theme::get().px(280);
  const int height = Theme::get().px(150);
  set_default_size(width, -1);

  get_style_context()->add_class("qvr-card");
  auto* card = get_content_area();
  // The dialog's own (empty) button row would only take height: the card
  // holds everything itself.
  for (auto* child : card->get_children()) {
    // Hiding alone would not last, because show_all() at the end would bring the child back. The
    // loop has to run before the card's own widgets are packed, or it would hide them too.
    child->set_no_show_all(true);
    child->hide();
  }
  bindMargins(*card, 12, 8, 12, 8);
  card->set_spacing(Theme::get().px(6));

  // Title and Close share the first line.
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  auto* title = makeLabel({}, TextStyle::titleMedium);
  header->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  card->pack_start(*header, Gtk::PACK_SHRINK);

  auto* empty = makeLabel({}, TextStyle::bodySmall, true);
  empty->get_style_context()->add_class("qvr-muted");
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const PortInfo& port = outputs[i];
    // The target: same port id and same display name.
    const bool current = target && target->id == port.id && target->name == port.name;
    auto* row = Gtk::manage(new Gtk::Button());
    row->set_name("target-option-" + port.id.value);
    row->set_relief(Gtk::RELIEF_NONE);
    row->set_can_focus(false);
    if (current) row->get_style_context()->add_class("qvr-selected");
    auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    bindSpacing(*line, 8);
    auto* mark = Gtk::manage(new Icon(current ? "check" : "radio-symbolic", 16));
    if (!current) mark->get_style_context()->add_class("qvr-muted");
    auto* name = makeLabel(port.name, TextStyle::bodyMedium);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    line->pack_start(*mark, Gtk::PACK_SHRINK);
    line->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
    row->add(*line);
    // The port is captured by value because the outputs reference may be gone by the time of a
    // click. Listeners get the choice before the closed signal, and must keep the dialog alive,
    // since close() still runs on it.
    row->signal_clicked().connect([this, port] {
      chosen_.emit(port);
      close();
    });
    list->pack_start(*row, Gtk::PACK_SHRINK);
  }
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // The scroller asks for the list's full height up to the maximum below, so a short list makes a
  // short card and a longer one scrolls. With unscaled pixels the limit is 150 - 60 = 90.
  scroller->set_propagate_natural_height(true);
  // The first line and the margins take the rest of the 150.
  scroller->set_max_content_height(std::max(1, height - Theme::get().px(60)));
  scroller->add(*list);
  card->pack_start(outputs.empty() ? static_cast<Gtk::Widget&>(*empty) : *scroller,
                   Gtk::PACK_EXPAND_WIDGET);

  auto* closeButton = Gtk::manage(new Gtk::Button());
  closeButton->set_name("target-close");
  closeButton->set_valign(Gtk::ALIGN_CENTER);
  closeButton->signal_clicked().connect([this] { close(); });
  header->pack_end(*closeButton, Gtk::PACK_SHRINK);

  localize(*card, [title, empty, closeButton](const AppLocalizations& t) {
    title->set_text(t.keyboardMidiTarget());
    empty->set_text(t.keyboardNoOutputs());
    closeButton->set_label(t.keyboardClose());
    closeButton->set_tooltip_text(t.keyboardCloseTargetTooltip());
  });
  // Escape and the window manager's close request arrive as a response, whatever its code.
  signal_response().connect([this](int) { close(); });
  // This shows only the card's contents; the dialog window itself stays hidden until the caller
  // shows it.
  card->show_all();
}

// The flag is set before hiding and is not reset, so nested or repeated calls return early and
// closed_ fires at most once per dialog object.
void TargetDialog::close() {
  if (closing_) return;
  closing_ = true;
  hide();
  closed_.emit();
}

}  // namespace qvr::ui
