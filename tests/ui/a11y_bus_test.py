#!/usr/bin/python3
"""The real application on the accessibility bus, as a screen reader sees it.

Starts build/bundle/midivelmora under the current X display (Xvfb) inside a
session bus of its own (run this script under dbus-run-session), once with
LANG=C.UTF-8 and once with LANG=ja_JP.UTF-8, and checks through AT-SPI:

- the application is announced by its application id, its window as
  "MIDI Velmora" with that id as window class and application id and with
  its icon, and the rail's texts are English or Japanese;
- every push button, toggle, check box, radio button, menu item, slider,
  combo box and page tab in the whole tree is named: on every panel of the
  rail, in the settings dialog (every tab, the language menu) and in the
  promotion dialog. The walk covers whatever the tree holds, so panels added
  later are checked without changes here;
- the keyboard alone reaches and works the rail (Tab, arrows, Enter), opens
  the settings with Ctrl+, and the promotion dialog with Enter, and Escape
  closes both.

Usage: a11y_bus_test.py --launcher PATH --app-id ID --po-dir DIR [--artifacts DIR]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

CONTROL_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON,
    pyatspi.ROLE_TOGGLE_BUTTON,
    pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_MENU_ITEM,
    pyatspi.ROLE_CHECK_MENU_ITEM,
    pyatspi.ROLE_RADIO_MENU_ITEM,
    pyatspi.ROLE_COMBO_BOX,
    pyatspi.ROLE_SLIDER,
    pyatspi.ROLE_SPIN_BUTTON,
    pyatspi.ROLE_PAGE_TAB,
    pyatspi.ROLE_LINK,
}
MENU_ROLES = {pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM}
RAIL_KEYS = ["navDevices", "navMonitor", "navKeyboard", "navSender", "navRouting", "navTiming",
             "navConnections"]

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def check(condition, message):
    if not condition:
        fail(message)
    return condition


# ---- texts of the message sets (app/l10n/po/<code>.po: msgctxt is the key)

def unquote(s):
    return bytes(s, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def read_po(path):
    texts, key, field, values = {}, None, None, {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines() + [""]
    for line in lines:
        m = re.match(r'^(msgctxt|msgid|msgstr)\s+"(.*)"$', line)
        if m:
            field = m.group(1)
            values[field] = unquote(m.group(2))
            continue
        m = re.match(r'^"(.*)"$', line)
        if m and field:
            values[field] += unquote(m.group(1))
            continue
        if not line.strip() and values:
            if "msgctxt" in values and "msgstr" in values:
                texts[values["msgctxt"]] = values["msgstr"] or values.get("msgid", "")
            values, field = {}, None
    return texts


# ---- the accessible tree

def safe(call, default=None):
    try:
        return call()
    except Exception:
        return default


def children(obj):
    n = safe(lambda: obj.childCount, 0) or 0
    out = []
    for i in range(min(n, 5000)):
        c = safe(lambda: obj.getChildAtIndex(i))
        if c is not None:
            out.append(c)
    return out


def walk(obj, path=()):
    """Every object under obj (depth first) with its path of role names."""
    role = safe(obj.getRoleName, "?")
    here = path + (role,)
    yield obj, here
    for c in children(obj):
        yield from walk(c, here)


def states(obj):
    return safe(lambda: obj.getState(), None)


def showing(obj):
    s = states(obj)
    return bool(s and s.contains(pyatspi.STATE_SHOWING))


def focused(root):
    for obj, _ in walk(root):
        s = states(obj)
        if s and s.contains(pyatspi.STATE_FOCUSED):
            return obj
    return None


def name(obj):
    return (safe(lambda: obj.name, "") or "").strip()


def describe(obj, path):
    return "%s '%s' at %s" % (safe(obj.getRoleName, "?"), name(obj), "/".join(path[-6:]))


def check_names(root, where):
    """Every control that a user can reach in root has a name and a role."""
    count = 0
    for obj, path in walk(root):
        role = safe(obj.getRole)
        s = states(obj)
        if s is None:
            continue
        reachable = s.contains(pyatspi.STATE_SHOWING) or role in MENU_ROLES
        if role in CONTROL_ROLES and reachable:
            count += 1
            check(name(obj) != "", "%s: nameless %s" % (where, describe(obj, path)))
        if s.contains(pyatspi.STATE_FOCUSABLE) and s.contains(pyatspi.STATE_SHOWING):
            check(role not in (pyatspi.ROLE_UNKNOWN, pyatspi.ROLE_INVALID),
                  "%s: focusable object without a role: %s" % (where, describe(obj, path)))
    return count


def find(root, predicate, only_showing=True):
    for obj, _ in walk(root):
        if only_showing and not showing(obj):
            continue
        if safe(lambda: predicate(obj), False):
            return obj
    return None


def wait_for(condition, timeout=15.0, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        value = safe(condition)
        if value:
            return value
        time.sleep(step)
    return None


def click(obj):
    action = obj.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            return action.doAction(i)
    return action.doAction(0)


def windows(app, role):
    return [c for c in children(app) if safe(c.getRole) == role and showing(c)]


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True).stdout.strip()


def key(*keys):
    for k in keys:
        xdotool("key", "--clearmodifiers", k)
        time.sleep(0.25)


def focus_window(title):
    ids = xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(title)).split()
    if not ids:
        return False
    xdotool("windowfocus", "--sync", ids[-1])
    time.sleep(0.3)
    return True


# ---- one run of the application

def run(args, lang_env, code, texts, english):
    home = tempfile.mkdtemp(prefix="qvr-a11y-")
    shots = os.path.join(home, "shots")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LC_", "XDG_", "QVR_")) and k not in ("LANG", "LANGUAGE", "HOME")}
    env.update({
        "LANG": lang_env,
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "QVR_SCREENSHOT_DIR": shots,
        "QVR_SCREENSHOT_SETTLE_MS": "300",
        "NO_AT_BRIDGE": "0",
    })
    out = open(os.path.join(home, "app.out"), "w")
    proc = subprocess.Popen([args.launcher, "--ui-mode=advanced"], env=env, stdout=out,
                            stderr=subprocess.STDOUT)
    where = "LANG=" + lang_env
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        app = wait_for(lambda: next((a for a in children(desktop)
                                     if safe(lambda: a.get_process_id()) == proc.pid), None), 40)
        if not check(app is not None, where + ": the application never appeared on the bus"):
            return
        check(name(app) == args.app_id,
              "%s: the application is announced as '%s', not '%s'" % (where, name(app), args.app_id))
        frame = wait_for(lambda: next(iter(windows(app, pyatspi.ROLE_FRAME)), None), 30)
        if not check(frame is not None, where + ": no window"):
            return
        check(name(frame) == "MIDI Velmora", "%s: window named '%s'" % (where, name(frame)))
        # What the desktop groups the window by and shows for it.
        ids = xdotool("search", "--onlyvisible", "--name", "^MIDI Velmora$").split()
        if check(ids, where + ": no X window named MIDI Velmora"):
            props = subprocess.run(["xprop", "-id", ids[0], "WM_CLASS", "_GTK_APPLICATION_ID",
                                    "_NET_WM_ICON"], capture_output=True, text=True).stdout
            check('WM_CLASS(STRING) = "%s"' % args.app_id in props,
                  "%s: window class is not %s: %s" % (where, args.app_id, props[:300]))
            check('_GTK_APPLICATION_ID(UTF8_STRING) = "%s"' % args.app_id in props,
                  "%s: the window's application id is not %s" % (where, args.app_id))
            check("_NET_WM_ICON(CARDINAL) = " in props, where + ": the window has no icon")
        wait_for(lambda: os.path.exists(os.path.join(shots, "main.png")), 20)
        if args.artifacts and os.path.exists(os.path.join(shots, "main.png")):
            os.makedirs(args.artifacts, exist_ok=True)
            shutil.copy(os.path.join(shots, "main.png"),
                        os.path.join(args.artifacts, "a11y-main-%s.png" % code))

        def button(text):
            return find(frame, lambda o: o.getRole() == pyatspi.ROLE_PUSH_BUTTON and name(o) == text)

        # The rail in the run's language.
        rail = {}
        for k in RAIL_KEYS:
            rail[k] = wait_for(lambda: button(texts[k]), 10)
            check(rail[k] is not None, "%s: no rail button '%s' (%s)" % (where, texts[k], k))
            if code != "en":
                check(texts[k] != english[k], "%s: %s is not translated" % (where, k))
        settings_name = texts["prefsTitle"] + " (Ctrl+,)"
        settings = button(settings_name)
        check(settings is not None, "%s: no settings button named '%s'" % (where, settings_name))
        promo = button(texts["promoRailLabel"])
        check(promo is not None, "%s: no promotion button '%s'" % (where, texts["promoRailLabel"]))

        # Every panel of the rail.
        controls = check_names(frame, where + " main window")
        for k in RAIL_KEYS:
            if rail[k] is None:
                continue
            click(rail[k])
            time.sleep(0.6)
            controls += check_names(frame, "%s panel %s" % (where, k))

        # The settings dialog, every tab and the language menu.
        if settings is not None:
            click(settings)
            dialog = wait_for(lambda: next((w for w in windows(app, pyatspi.ROLE_DIALOG)
                                            if name(w) == texts["prefsTitle"]), None), 15)
            if check(dialog is not None, where + ": the settings dialog did not open"):
                tabs = find(dialog, lambda o: o.getRole() == pyatspi.ROLE_PAGE_TAB_LIST)
                pages = children(tabs) if tabs is not None else []
                check(len(pages) == 4, "%s: %d settings tabs" % (where, len(pages)))
                for i, page in enumerate(pages):
                    tabs.querySelection().selectChild(i)
                    time.sleep(0.5)
                    controls += check_names(dialog, "%s settings tab '%s'" % (where, name(page)))
                tabs.querySelection().selectChild(0)
                time.sleep(0.4)
                language = find(dialog, lambda o: o.getRole() == pyatspi.ROLE_TOGGLE_BUTTON
                                and name(o) == texts["prefsLanguageSystem"])
                if check(language is not None, where + ": no language drop-down"):
                    click(language)
                    menu = wait_for(lambda: find(app, lambda o: o.getRole() in MENU_ROLES), 10)
                    check(menu is not None, where + ": the language menu did not open")
                    controls += check_names(app, where + " language menu")
                    key("Escape")
                # Escape closes the dialog.
                check(focus_window(texts["prefsTitle"]), where + ": no settings window to focus")
                key("Escape")
                check(wait_for(lambda: not windows(app, pyatspi.ROLE_DIALOG), 10),
                      where + ": Escape did not close the settings dialog")

        # The promotion dialog.
        if promo is not None:
            click(promo)
            dialog = wait_for(lambda: next(iter(windows(app, pyatspi.ROLE_DIALOG)), None), 15)
            if check(dialog is not None, where + ": the promotion dialog did not open"):
                controls += check_names(dialog, where + " promotion dialog")
                check(focus_window(texts["promoRailLabel"]), where + ": no promotion window")
                key("Escape")
                check(wait_for(lambda: not windows(app, pyatspi.ROLE_DIALOG), 10),
                      where + ": Escape did not close the promotion dialog")
        check(controls > 20, "%s: only %d controls seen" % (where, controls))

        # The keyboard alone: from the first destination Tab reaches every
        # rail button, the arrows move along the rail, Enter opens a panel,
        # Ctrl+, the settings, Enter on the promotion button its dialog, and
        # Escape closes both.
        check(focus_window("MIDI Velmora"), where + ": cannot focus the main window")
        click(rail["navDevices"])
        candidates = [o for o in list(rail.values()) + [settings, promo] if o is not None]

        def focus():
            for o in candidates:
                st = states(o)
                if st and st.contains(pyatspi.STATE_FOCUSED):
                    return name(o)
            return None

        rail["navDevices"].queryComponent().grabFocus()
        check(wait_for(lambda: focus() == texts["navDevices"], 5),
              where + ": the first destination cannot take the focus")
        reached = [focus()]
        for _ in range(len(candidates) - 1):
            key("Tab")
            reached.append(focus())
        expected = [texts[k] for k in RAIL_KEYS] + [settings_name, texts["promoRailLabel"]]
        check(reached == expected, "%s: Tab order %s, expected %s" % (where, reached, expected))
        key("shift+Tab")
        check(focus() == settings_name, where + ": Shift+Tab did not go back")
        rail["navDevices"].queryComponent().grabFocus()
        time.sleep(0.3)
        key("Down")
        check(focus() == texts["navMonitor"], "%s: Down from Devices focused %s" % (where, focus()))
        key("Down", "Up")
        check(focus() == texts["navMonitor"], "%s: Up focused %s" % (where, focus()))
        key("Down", "Return")
        # The piano carries the panel's name; the rail button has it too.
        check(wait_for(lambda: find(frame, lambda o: o.getRole() != pyatspi.ROLE_PUSH_BUTTON
                                    and name(o) == texts["navKeyboard"]), 5),
              where + ": Enter on Keyboard did not show the Keyboard panel")
        key("ctrl+comma")
        check(wait_for(lambda: windows(app, pyatspi.ROLE_DIALOG), 10),
              where + ": Ctrl+, did not open the settings")
        if focus_window(texts["prefsTitle"]):
            key("Escape")
        check(wait_for(lambda: not windows(app, pyatspi.ROLE_DIALOG), 10),
              where + ": Escape did not close the settings opened by keyboard")
        focus_window("MIDI Velmora")
        promo.queryComponent().grabFocus()
        time.sleep(0.3)
        key("Return")
        check(wait_for(lambda: windows(app, pyatspi.ROLE_DIALOG), 10),
              where + ": Enter on the promotion button did not open its dialog")
        if focus_window(texts["promoRailLabel"]):
            key("Escape")
        check(wait_for(lambda: not windows(app, pyatspi.ROLE_DIALOG), 10),
              where + ": Escape did not close the promotion dialog opened by keyboard")
        print("%s: %d named controls, keyboard walk done" % (where, controls), flush=True)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
        if failures:
            with open(os.path.join(home, "app.out"), errors="replace") as f:
                print("--- output of the application (%s)\n%s" % (where, f.read()[-4000:]))
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--po-dir", required=True)
    parser.add_argument("--artifacts")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display: run under xvfb-run")
        return 1
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("needs a session bus of its own: run under dbus-run-session")
        return 1
    # Xvfb resets (and refuses connections for a moment) whenever its last
    # client leaves, as the accessibility bus's launcher does: one client
    # stays connected for the whole test.
    keeper = subprocess.Popen(["xprop", "-root", "-spy", "_NET_ACTIVE_WINDOW"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: keeper.poll() is None and subprocess.run(
                ["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True).returncode == 0, 20):
            print("the display %s does not answer" % os.environ["DISPLAY"])
            return 1
        english = read_po(os.path.join(args.po_dir, "en.po"))
        japanese = read_po(os.path.join(args.po_dir, "ja.po"))
        run(args, "C.UTF-8", "en", english, english)
        run(args, "ja_JP.UTF-8", "ja", japanese, english)
    finally:
        keeper.terminate()
        keeper.wait()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
