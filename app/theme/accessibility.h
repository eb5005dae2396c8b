// What screen readers announce and what the keyboard reaches.
//
// GTK names a button after the label inside it. A control that shows only an
// icon has no such label: installAccessibleNames() makes every control
// without a text of its own take its tooltip's text as its accessible name,
// for every window of the process, also for widgets built later. Widgets call
// the helpers below where the rule cannot see what they mean.
#pragma once

#include <gtkmm.h>

#include <functional>

namespace qvr::ui::a11y {

// Installs the process-wide naming rule: whenever a control (button, toggle,
// check or radio button, switch, menu item, slider, combo box) is shown or its
// content changes and it has no accessible name of its own, it is named
// after its tooltip text, then follows later changes of that tooltip and of
// its own label. Installing twice is harmless.
void installAccessibleNames();

// The accessible name as a screen reader reads it (empty when none).
Glib::ustring accessibleName(Gtk::Widget& widget);

// Names a control explicitly: for a control whose tooltip does not say what
// it is, or one without a tooltip.
void setAccessibleName(Gtk::Widget& widget, const Glib::ustring& name);

// `label` is the visible label of `control` (a form row's label beside its
// switch, slider or drop-down): screen readers announce it with the control,
// and a control without a name of its own takes the label's text.
void labelFor(Gtk::Label& label, Gtk::Widget& control);

// Makes a clickable widget that is not a button (a row that reacts to a
// click) usable by keyboard: it takes the focus with Tab but not with a
// click, Enter, the keypad's Enter and Space call `activate`, and it is
// announced as a push button with the texts of the labels inside it unless
// it is named otherwise. A container of a class of its own (a gtkmm class
// with its own type name, made before the first of its kind is announced)
// also offers the accessibility action "click", which calls `activate` too.
void makeActivatable(Gtk::Widget& widget, std::function<void()> activate);

}  // namespace qvr::ui::a11y
