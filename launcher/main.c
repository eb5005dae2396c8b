/* midivelmora: the program the user starts. Opens the window and runs the UI
 * module in it with the command-line arguments. */
#include "my_application.h"

int main(int argc, char** argv) {
  MyApplication* app = my_application_new();
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  if (status == 0 && my_application_start_failed(app)) status = 1;
  g_object_unref(app);
  return status;
}
