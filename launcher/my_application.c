#include "my_application.h"

#include <string.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "app/main/qvr_app_entry.h"
#include "command_line.h"

#define QVR_WINDOW_TITLE QVR_PRODUCT_NAME

struct _MyApplication {
  GtkApplication parent_instance;
  char** entry_arguments; /* the arguments without the program name */
  gboolean start_failed;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

/* Shows the view's top-level window once the UI drew its first frame; ends
 * the application when the UI could not start. */
static void on_view_event(void* user_data, int event, const char* detail) {
  MyApplication* self = MY_APPLICATION(user_data);
  GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(self));
  if (window == NULL) {
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(self));
    window = windows ? GTK_WINDOW(windows->data) : NULL;
  }
  if (event == QVR_APP_EVENT_FIRST_FRAME) {
    if (window) gtk_widget_show(GTK_WIDGET(window));
  } else if (event == QVR_APP_EVENT_START_FAILED) {
    g_printerr("midivelmora: the application could not start: %s\n", detail ? detail : "");
    self->start_failed = TRUE;
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
  }
}

static gboolean use_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) return FALSE;
  }
#else
  (void)window;
#endif
  return TRUE;
}

/* A bundle that is not installed carries its icons in share/icons beside the
 * program; the installed program finds them in the system's icon theme. */
static void add_bundle_icons(void) {
  g_autofree gchar* program = g_file_read_link("/proc/self/exe", NULL);
  if (program == NULL) return;
  g_autofree gchar* dir = g_path_get_dirname(program);
  g_autofree gchar* icons = g_build_filename(dir, "share", "icons", NULL);
  if (g_file_test(icons, G_FILE_TEST_IS_DIR))
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons);
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  add_bundle_icons();
  gtk_window_set_default_icon_name(QVR_APPLICATION_ID);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  if (use_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, QVR_WINDOW_TITLE);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, QVR_WINDOW_TITLE);
  }
  gtk_window_set_icon_name(window, QVR_APPLICATION_ID);

  gtk_window_set_default_size(window, 1100, 720);
  GdkGeometry geometry = {0};
  geometry.min_width = 600;
  geometry.min_height = 440;
  gtk_window_set_geometry_hints(window, NULL, &geometry, GDK_HINT_MIN_SIZE);

  const char* const* args = (const char* const*)self->entry_arguments;
  int argc = args ? (int)g_strv_length(self->entry_arguments) : 0;
  GtkWidget* view = qvr_app_create_view(argc, args, on_view_event, self);

  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, "#qvr-view { background-color: #000000; }", -1, NULL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);

  gtk_widget_realize(view);
  gtk_widget_grab_focus(view);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  /* --help and --version answer without a display and start nothing. */
  if (qvr_handle_info_option(*arguments + 1, stdout)) {
    *exit_status = 0;
    return TRUE;
  }
  /* Strip out the first argument as it is the binary name. */
  self->entry_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = NULL;
  if (!g_application_register(application, NULL, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

/* TRUE when my_application_new() turned GDK's OpenGL off for start-up. */
static gboolean gl_turned_off = FALSE;

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
  /* GDK has read its settings: programs started from here (a link's
   * handler) get the environment the user gave. */
  if (gl_turned_off) g_unsetenv("GDK_GL");
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entry_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication* self) {
  self->entry_arguments = NULL;
  self->start_failed = FALSE;
}

gboolean my_application_start_failed(MyApplication* self) { return self->start_failed; }

MyApplication* my_application_new(void) {
  /* Everything here is drawn with cairo. Without this, GDK opens an OpenGL
   * driver when it connects to the display, only to pick visuals: a software
   * driver alone keeps tens of megabytes resident for the whole session. A
   * GDK_GL the user set stays as it is. Done before any thread exists. */
  if (g_getenv("GDK_GL") == NULL) gl_turned_off = g_setenv("GDK_GL", "disable", FALSE);
  g_set_prgname(QVR_APPLICATION_ID);
  /* What the desktop and screen readers announce for the application. */
  g_set_application_name(QVR_WINDOW_TITLE);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id",
                                     QVR_APPLICATION_ID, "flags", G_APPLICATION_NON_UNIQUE, NULL));
}
