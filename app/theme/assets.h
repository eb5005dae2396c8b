// Locating the application's assets (images) at run time.
#pragma once

#include <gtkmm.h>

#include <filesystem>
#include <string>

namespace qvr::ui {

// The directory holding "promo/…": $QVR_ASSETS_DIR when set, else "assets"
// beside the module's "lib" directory (the bundle layout), else the
// installed data directory, else the build tree's bundle.
std::filesystem::path assetsDir();
std::filesystem::path assetPath(const std::string& relative);

// An image drawn at a logical size (scaled with the theme) with rounded
// corners; draws a soft placeholder when the file cannot be read.
class RoundedImage : public Gtk::DrawingArea {
 public:
  RoundedImage(const std::filesystem::path& file, double logicalSize, double logicalRadius);
  bool loaded() const { return static_cast<bool>(pixbuf_); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Glib::RefPtr<Gdk::Pixbuf> pixbuf_;
  double size_;
  double radius_;
};

}  // namespace qvr::ui
