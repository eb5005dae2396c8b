// Reaching the message set from the UI.
//
// The application root makes a set the one of its widget tree with
// provideLocalizations(); any widget inside asks l10n(widget). Widgets that
// are still being built and not yet placed in the tree find the set through
// the LocalizationScope the root holds while it builds. Outside any of these
// the English set answers.
//
// A language change does not rebuild anything: every text is set through
// localize(), which sets it again after each change, so widgets keep their
// state (lists, fields, held notes) and only their texts change.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

#include "app/l10n/app_localizations.h"

namespace qvr::ui {

/// Makes `set` the message set of `root` and of everything inside it,
/// including windows transient for it, popovers pointing at it and menus
/// attached to it. Replaces an earlier set of the same widget.
void provideLocalizations(Gtk::Widget& root, const AppLocalizations& set);

/// The set of the nearest widget, from `widget` outwards, that was given one
/// with provideLocalizations. A window without a set of its own answers with
/// the first set provided inside it (so a dialog transient for the main
/// window finds the main window's content). Else the innermost active
/// LocalizationScope; else English.
const AppLocalizations& l10n(const Gtk::Widget& widget);

/// Calls `apply` now with the set that applies to `owner`, and again after
/// every language change (announceLanguageChange), for as long as `owner`
/// lives.
void localize(Gtk::Widget& owner, std::function<void(const AppLocalizations&)> apply);

/// Runs every localize() binding again; called by the root after it provided
/// the new set.
void announceLanguageChange();

/// The innermost active LocalizationScope of this thread; else English.
const AppLocalizations& l10n();

/// While alive, makes `set` the answer of l10n() on this thread (scopes
/// nest). Hold one while building a localized widget tree; `set` must
/// outlive the scope (the sets of lookupAppLocalizations always do).
class LocalizationScope {
 public:
  explicit LocalizationScope(const AppLocalizations& set);
  ~LocalizationScope();
  LocalizationScope(const LocalizationScope&) = delete;
  LocalizationScope& operator=(const LocalizationScope&) = delete;
};

}  // namespace qvr::ui
