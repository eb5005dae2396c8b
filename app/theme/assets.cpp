/*
 * Finds the asset directory and draws pictures from it as rounded squares. The search runs again
 * on each call, so assetPath follows a changed environment variable or directory. A RoundedImage
 * decodes its file once, when constructed, and each draw rescales that pixbuf to the current
 * allocation.
 */
#include "app/theme/assets.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>

#include "app/theme/theme.h"

namespace qvr::ui {

std::filesystem::path assetsDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An empty value counts as unset; any other is returned without checking that the directory
  // exists.
  if (const char* env = std::getenv("QVR_ASSETS_DIR"); env && *env) return env;
  Dl_info info{};
  // Looks up the module containing this very function, so the search does not depend on the
  // working directory.
  if (dladdr(reinterpret_cast<void*>(&assetsDir), &info) && info.dli_fname) {
    fs::path module = fs::weakly_canonical(info.dli_fname, ec);
    // For /opt/x/lib/m.so this tries /opt/x/assets, then /opt/x/lib/assets.
    for (const fs::path& candidate :
         {module.parent_path().parent_path() / "assets", module.parent_path() / "assets"}) {
      if (fs::is_directory(candidate / "promo", ec)) return candidate;
    }
  }
#ifdef QVR_INSTALLED_ASSETS_DIR
  if (fs::is_directory(fs::path(QVR_INSTALLED_ASSETS_DIR) / "promo", ec))
    return QVR_INSTALLED_ASSETS_DIR;
#endif
#ifdef QVR_BUILD_ASSETS_DIR
  return QVR_BUILD_ASSETS_DIR;
#else
  return "assets";
#endif
}

std::filesystem::path assetPath(const std::string& relative) {
  return assetsDir() / relative;
}

RoundedImage::RoundedImage(const std::filesystem::path& file, double logicalSize,
                           double logicalRadius)
    : size_(logicalSize), radius_(logicalRadius) {
  try {
    // On failure pixbuf_ stays null: loaded() reports false and on_draw paints the placeholder
    // colour.
    pixbuf_ = Gdk::Pixbuf::create_from_file(file.string());
  } catch (const Glib::Error&) {
  }
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  bindSize(*this, size_, size_);
}

bool RoundedImage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto& t = Theme::get();
  const double s = std::min(get_allocated_width(), get_allocated_height());
  // Beyond half the side the corner arcs would overlap, so a larger radius gives a circle.
  const double r = std::min(t.s(radius_), s / 2);
  cr->begin_new_sub_path();
  cr->arc(s - r, r, r, -M_PI / 2, 0);
  cr->arc(s - r, s - r, r, 0, M_PI / 2);
  cr->arc(r, s - r, r, M_PI / 2, M_PI);
  cr->arc(r, r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
  cr->clip();
  if (pixbuf_) {
    auto scaled =
        pixbuf_->scale_simple(static_cast<int>(s), static_cast<int>(s), Gdk::INTERP_BILINEAR);
    Gdk::Cairo::set_source_pixbuf(cr, scaled, 0, 0);
  } else {
    const Color c = t.palette().surfaceStrong;
    cr->set_source_rgb(c.red(), c.green(), c.blue());
  }
  cr->paint();
  return true;
}

}  // namespace qvr::ui
