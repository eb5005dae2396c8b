/*
 * Answers the two informational options from fixed texts built into the program, before any window
 * is needed. The caller passes its arguments without the program name and ends the run when the
 * result is 1; on 0 it carries on with the same arguments, which are only read here. The texts are
 * constants, so the functions keep no state and can be called in any order.
 */
#include "command_line.h"

#include <string.h>

#ifndef QVR_APP_VERSION
#error "QVR_APP_VERSION must be set by the build"
#endif

/* The adjacent literals join into one string, so each line needs its own \n, including the last,
   because fputs adds none. The option list is plain text that nothing here ties to the parsing of
   those options, so a change to an option must be repeated here by hand. */
static const char kHelp[] =
    "Usage: midivelmora [OPTION...]\n"
    "\n"
    "MIDI Velmora tests and diagnoses MIDI on Linux: it lists the ports of the ALSA\n"
    "sequencer and connects them, shows every incoming message live, sends\n"
    "messages, plays notes on an on-screen keyboard and routes ports.\n"
    "\n"
    "Options:\n"
    "  --window=keyboard        open the keyboard window instead of the main window\n"
    "                           (the other options are then ignored)\n"
    "  --open-settings          open the settings dialog once the main window shows\n"
    "  --open-keyboard          also open the keyboard window once the main window\n"
    "                           shows\n"
    "  --panel=N                start on panel N: 0 Devices, 1 Monitor, 2 Keyboard,\n"
    "                           3 Sender, 4 Routing (Sender and Routing need the\n"
    "                           advanced UI mode); a value that is not a number is\n"
    "                           ignored\n"
    "  --ui-mode=MODE           simple or advanced\n"
    "  --theme=THEME            system, light or dark\n"
    "  --lang=CODE              the language of the texts: en, de, fr, es, it, pt, nl,\n"
    "                           sv, ja, ko or zh; any other code means the system's\n"
    "                           language\n"
    "  -h, --help               show this help and exit\n"
    "  --version                show the name and version and exit\n"
    "\n"
    "--panel, --ui-mode, --theme and --lang apply to this run only: the settings\n"
    "file keeps its value until that setting is changed in the program. Values are\n"
    "written after an equals sign; when an option is given twice, the first wins.\n"
    "\n"
    "Environment:\n"
    "  QVR_SCREENSHOT_DIR       when set and not blank, write a picture of the window\n"
    "                           to DIR/main.png (DIR/keyboard.png for the keyboard\n"
    "                           window) after start\n"
    "  QVR_SCREENSHOT_SETTLE_MS milliseconds to wait before that picture (default\n"
    "                           1500)\n"
    "  XDG_CONFIG_HOME          the settings are in $XDG_CONFIG_HOME/midivelmora/\n"
    "                           prefs.json (default ~/.config/midivelmora/prefs.json)\n"
    "  XDG_STATE_HOME           the log is in $XDG_STATE_HOME/midivelmora/logs/app.log\n"
    "                           (default ~/.local/state/midivelmora/logs/app.log)\n"
    "  HOME                     the home directory of the two defaults above\n"
    "  TMPDIR                   the temporary directory (default /tmp): the picture\n"
    "                           goes there when QVR_SCREENSHOT_DIR is not writable,\n"
    "                           the log when neither XDG_STATE_HOME nor HOME is set\n"
    "  LANGUAGE, LC_ALL, LC_MESSAGES, LANG\n"
    "                           the system's language, used when the language setting\n"
    "                           is \"System language\"; the C and POSIX locales mean\n"
    "                           English, a language that is not one of the eleven\n"
    "                           means German\n"
    "  QVR_ASSETS_DIR           the directory of the program's pictures (default:\n"
    "                           assets beside the program)\n"
    "  GDK_GL                   when not set, the program starts with GDK's OpenGL\n"
    "                           off (it draws nothing with OpenGL, and no GL driver\n"
    "                           is loaded); a value that is set is left as it is\n"
    "\n"
    "MIDI needs the ALSA sequencer device /dev/snd/seq and access to it (usually\n"
    "membership of the audio group). See midivelmora(1).\n";

/* QVR_APP_VERSION must expand to a string literal, since it is joined to its neighbours at compile
   time; a bare number would not compile. */
static const char kVersion[] = "MIDI Velmora " QVR_APP_VERSION "\n";

/* Returns a pointer to static storage: it stays valid for the whole run, and the caller must not
   free it. */
const char* qvr_help_text(void) {
  return kHelp;
}

/* The text ends with a newline, which a caller that compares or embeds it has to allow for. */
const char* qvr_version_text(void) {
  return kVersion;
}

/* Searches from left to right and stops at the first match, so "--panel=1 --version -h" prints the
   version and never reaches -h. Unknown arguments are skipped without a message. */
int qvr_handle_info_option(char** arguments, FILE* out) {
  /* A NULL list and an empty one both end the loop at once, and the result is then 0. */
  for (char** argument = arguments; argument && *argument; ++argument) {
    /* The whole argument must match, including case: "--help=x" or "-H" is not taken for a request
       for help. */
    if (strcmp(*argument, "--help") == 0 || strcmp(*argument, "-h") == 0) {
      fputs(kHelp, out);
      return 1;
    }
    if (strcmp(*argument, "--version") == 0) {
      fputs(kVersion, out);
      return 1;
    }
  }
  return 0;
}
