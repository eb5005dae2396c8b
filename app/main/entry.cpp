// The exported entry point of the UI module.
#include "app/main/qvr_app_entry.h"

#include <gtkmm.h>

#include <string>
#include <vector>

#include "app/main/app_root.h"
#include "app/main/startup.h"

extern "C" GtkWidget* qvr_app_create_view(int argc, const char* const* argv,
                                          qvr_app_event_fn on_event, void* user_data) {
  Gtk::Main::init_gtkmm_internals();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  auto* view = new qvr::ui::AppView(
      [on_event, user_data] {
        if (on_event) on_event(user_data, QVR_APP_EVENT_FIRST_FRAME, nullptr);
      },
      [on_event, user_data](const std::string& reason) {
        if (on_event) on_event(user_data, QVR_APP_EVENT_START_FAILED, reason.c_str());
      });
  Gtk::manage(view);
  // Start-up runs on the main loop the launcher is about to run.
  qvr::ui::detach(qvr::ui::appMain(std::move(args), *view));
  return GTK_WIDGET(view->gobj());
}
