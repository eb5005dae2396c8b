/* The launcher's own command-line options: --help and --version. Every other
 * argument is handed to the UI module unchanged. */
#ifndef QVR_LAUNCHER_COMMAND_LINE_H
#define QVR_LAUNCHER_COMMAND_LINE_H

#include <stdio.h>

/* The text `midivelmora --help` prints. */
const char* qvr_help_text(void);

/* "MIDI Velmora <version>". */
const char* qvr_version_text(void);

/* When `arguments` (without the program name, NULL-terminated) ask for help
 * or the version, prints it to `out` and returns TRUE: the program ends with
 * status 0 without opening a window (no display is needed). The first such
 * argument wins. */
int qvr_handle_info_option(char** arguments, FILE* out);

#endif
