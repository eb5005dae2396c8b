/* The launcher's GTK application: one window hosting the UI module's view. */
#ifndef QVR_LAUNCHER_MY_APPLICATION_H
#define QVR_LAUNCHER_MY_APPLICATION_H

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

MyApplication* my_application_new(void);

/* TRUE when the UI module reported that the application could not start. */
gboolean my_application_start_failed(MyApplication* self);

#endif
