/*
 * Builds the promotion card, the dialog around it and the rail button that opens that dialog. A
 * click on the rail button starts showPromoDialog, which puts a PromoCard in a modal dialog and
 * waits until it is closed. The card's two buttons pass their address to the OpenUrl function
 * handed down from the rail button, and a failure comes back as an exception shown under them.
 * Since the card or the rail button can be destroyed while a task waits, both check a liveness
 * token before touching their members again.
 */
#include "app/features/promo/promo.h"

#include "app/l10n/l10n.h"
#include "app/widgets/layout.h"

namespace qvr::ui {

std::string promoWebsiteUrl() {
  return QVR_PROMO_WEBSITE_URL;
}
std::string promoAppStoreUrl() {
  return QVR_PROMO_APPSTORE_URL;
}

namespace {
// The button and its contents are managed, so the container it is added to owns it. The key
// becomes the widget name.
Gtk::Button* linkButton(const std::string& key, const std::string& icon, const Glib::ustring& text,
                        const Glib::ustring& tooltip, bool filled) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_name(key);
  button->set_tooltip_text(tooltip);
  if (filled) button->get_style_context()->add_class("qvr-filled");
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*box, 8);
  box->pack_start(*Gtk::manage(new Icon(icon, 18)), Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::manage(new Gtk::Label(text)), Gtk::PACK_SHRINK);
  button->add(*box);
  button->show_all();
  return button;
}
}  // namespace

PromoCard::PromoCard(OpenUrl openUrl)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), openUrl_(std::move(openUrl)) {
  const auto& t = l10n();
  set_name("cvl-promo");
  get_style_context()->add_class("qvr-promo-card");

  auto* title = Gtk::manage(new Gtk::Label(Glib::ustring(t.promoTitle()).uppercase()));
  title->get_style_context()->add_class("qvr-promo-title");
  title->set_xalign(0);
  pack_start(*title, Gtk::PACK_SHRINK);
  pack_start(*makeGap(10), Gtk::PACK_SHRINK);

  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
  bindSpacing(*row, 14);
  auto* image = Gtk::manage(new RoundedImage(assetPath("promo/corvelle.png"), 56, 12));
  image->set_valign(Gtk::ALIGN_START);
  row->pack_start(*image, Gtk::PACK_SHRINK);
  auto* text = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  auto* headline = makeLabel(t.promoHeadline(), TextStyle::titleSmall, true);
  headline->get_style_context()->add_class("qvr-semibold");
  auto* body = makeLabel(t.promoBody(), TextStyle::bodySmall, true);
  body->set_max_width_chars(34);
  headline->set_max_width_chars(34);
  text->pack_start(*headline, Gtk::PACK_SHRINK);
  text->pack_start(*makeGap(4), Gtk::PACK_SHRINK);
  text->pack_start(*body, Gtk::PACK_SHRINK);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*row, Gtk::PACK_SHRINK);
  pack_start(*makeGap(14), Gtk::PACK_SHRINK);

  auto* buttons = Gtk::manage(new Gtk::FlowBox());
  buttons->set_selection_mode(Gtk::SELECTION_NONE);
  buttons->set_homogeneous(false);
  buttons->set_min_children_per_line(2);
  buttons->set_max_children_per_line(4);
  // The spacing is set from the theme's px() in a callback, so it is worked out again when the
  // theme changes.
  onThemeChanged(*buttons, [buttons] {
    buttons->set_column_spacing(Theme::get().px(8));
    buttons->set_row_spacing(Theme::get().px(8));
  });
  auto* store =
      linkButton("cvl-appstore", "apple", t.promoAppStore(), t.promoAppStoreTooltip(), true);
  auto* web = linkButton("cvl-website", "globe", t.promoWebsite(), t.promoWebsiteTooltip(), false);
  store->signal_clicked().connect([this] { detach(openLink(promoAppStoreUrl())); });
  web->signal_clicked().connect([this] { detach(openLink(promoWebsiteUrl())); });
  buttons->add(*store);
  buttons->add(*web);
  // These children are the FlowBoxChild wrappers GTK puts around the buttons. Without focus on the
  // wrapper, Tab goes straight to the button instead of stopping twice.
  for (auto* child : buttons->get_children()) {
    child->set_halign(Gtk::ALIGN_START);
    child->set_can_focus(false);
  }
  buttons->set_halign(Gtk::ALIGN_START);
  pack_start(*buttons, Gtk::PACK_SHRINK);

  error_.get_style_context()->add_class("qvr-body-small");
  error_.get_style_context()->add_class("qvr-error-text");
  error_.set_name("cvl-error");
  error_.set_xalign(0);
  error_.set_line_wrap(true);
  bindMargins(error_, 0, 8, 0, 0);
  pack_start(error_, Gtk::PACK_SHRINK);
  show_all();
  // Hidden after show_all and then shut out of later ones: showPromoDialog calls show_all on the
  // area holding this card, which would otherwise reveal the empty label.
  error_.hide();
  error_.set_no_show_all(true);
}

// Visibility decides, not the text, so a hidden label reads as no error.
Glib::ustring PromoCard::errorText() const {
  return error_.get_visible() ? error_.get_text() : Glib::ustring();
}

// Takes the address by value because the coroutine is detached and its frame must own the string
// while it waits. A failure shows the label, and a later success clears it.
Task<void> PromoCard::openLink(std::string url) {
  AliveToken alive = lifetime_.token();
  std::string failure;
  bool failed = false;
  try {
    co_await openUrl_(url);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  // The card may have gone while the link was opening. The token lives in the coroutine's frame,
  // so it can be asked without touching the card.
  if (!alive) co_return;
  if (failed) {
    error_.set_text(l10n(*this).aboutLinkFailed(failure));
    error_.show();
  } else if (error_.get_visible()) {
    error_.set_text("");
    error_.hide();
  }
}

// The dialog belongs to this coroutine's frame, so it lives exactly until the task ends. The
// parent may be null: the dialog is then not transient for any window and takes the default texts.
Task<void> showPromoDialog(Gtk::Window* parent, OpenUrl openUrl) {
  const auto& t = parent ? l10n(*parent) : l10n();
  LocalizationScope scope(t);
  auto dialog = std::make_unique<Gtk::Dialog>();
  dialog->set_name("cvl-promo-dialog");
  dialog->set_modal(true);
  dialog->set_resizable(false);
  dialog->set_title(t.promoRailLabel());
  if (parent) dialog->set_transient_for(*parent);
  auto* area = dialog->get_content_area();
  dialog->set_border_width(0);
  area->set_border_width(0);
  area->get_style_context()->add_class("qvr-promo-dialog-box");
  auto* card = Gtk::manage(new PromoCard(std::move(openUrl)));
  // The width is 440 - 32 = 408 units scaled by the theme; -1 leaves the height to the content.
  onThemeChanged(*card, [card] { card->set_size_request(Theme::get().px(440 - 32), -1); });
  area->pack_start(*card, Gtk::PACK_SHRINK);
  area->pack_start(*makeGap(8), Gtk::PACK_SHRINK);
  auto* close = Gtk::manage(new Gtk::Button(t.keyboardClose()));
  close->set_name("cvl-promo-close");
  close->get_style_context()->add_class("qvr-text");
  close->set_halign(Gtk::ALIGN_END);
  area->pack_start(*close, Gtk::PACK_SHRINK);
  area->show_all();

  // The handlers capture copies of the completer, and completing one of them ends the wait below.
  Completer<void> closed;
  close->signal_clicked().connect([d = dialog.get()] { d->response(Gtk::RESPONSE_CLOSE); });
  dialog->signal_response().connect([closed](int) mutable { closed.complete(); });
  // Returning true keeps GTK from destroying the window itself, which the unique_ptr still owns.
  dialog->signal_delete_event().connect([closed](GdkEventAny*) mutable {
    closed.complete();
    return true;
  });
  dialog->show();
  co_await closed.task();
  dialog->hide();
}

PromoRailButton::PromoRailButton(OpenUrl openUrl, bool compact)
    : openUrl_(std::move(openUrl)),
      compact_(!compact),
      icon_(assetPath("promo/corvelle.png"), 28, 7) {
  set_name("cvl-rail-button");
  get_style_context()->add_class("qvr-rail-foot-button");
  set_relief(Gtk::RELIEF_NONE);
  set_halign(Gtk::ALIGN_CENTER);
  set_tooltip_text(l10n().promoRailTooltip());
  label_.set_text(l10n().promoRailLabel());
  label_.get_style_context()->add_class("qvr-promo-rail-label");
  column_.pack_start(icon_, Gtk::PACK_SHRINK);
  column_.pack_start(label_, Gtk::PACK_SHRINK);
  add(column_);
  show_all();
  // Set after show_all, so that a show_all on a container can't bring back a label hidden by
  // compact mode.
  label_.set_no_show_all(true);
  setCompact(compact);
  signal_clicked().connect([this] {
    // Further clicks are ignored until the dialog has closed, so one button never has two open.
    if (dialogOpen_) return;
    dialogOpen_ = true;
    auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
    // The button may be rebuilt while the dialog is open: the task only
    // touches the flag through a liveness check.
    auto run = [](PromoRailButton* self, Gtk::Window* parent, OpenUrl open,
                  AliveToken alive) -> Task<void> {
      co_await showPromoDialog(parent, std::move(open));
      if (alive) self->dialogOpen_ = false;
    };
    // The lambda captures nothing and gets all it needs as parameters, which are copied into the
    // coroutine's frame; captures would die with the lambda object at the end of this handler. A
    // button outside a window gets its topmost ancestor from get_toplevel, hence the extra test
    // before it is used as a parent.
    detach(run(this, top && top->get_is_toplevel() ? top : nullptr, openUrl_,
               lifetime_.token()));
  });
}

void PromoRailButton::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  label_.set_visible(!compact);
}

}  // namespace qvr::ui
