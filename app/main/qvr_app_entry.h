/*
 * qvr_app_entry.h - the entry point of the UI module libmidivelmora_app.so,
 * called by the launcher. Plain C.
 *
 * The launcher creates its window, asks the module for the view and adds it.
 * The module runs its start-up on the GTK main loop: it fills the view and
 * reports QVR_APP_EVENT_FIRST_FRAME once the content is in place (the
 * launcher shows its window then), or QVR_APP_EVENT_START_FAILED with the
 * reason when the application cannot start (the engine library could not be
 * initialized); then the view stays empty.
 */
#ifndef QVR_APP_ENTRY_H
#define QVR_APP_ENTRY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _GtkWidget GtkWidget;

#define QVR_APP_EVENT_FIRST_FRAME 1
#define QVR_APP_EVENT_START_FAILED 2

/* detail: NULL for the first frame, the reason for a failed start. */
typedef void (*qvr_app_event_fn)(void* user_data, int event, const char* detail);

/* Creates the UI view and starts the application with the arguments (without
 * the program name). Returns a new floating widget. */
__attribute__((visibility("default"))) GtkWidget* qvr_app_create_view(int argc,
                                                                      const char* const* argv,
                                                                      qvr_app_event_fn on_event,
                                                                      void* user_data);

#ifdef __cplusplus
}
#endif

#endif
