// The dots of the Monitor's list (channel and kind): a cell renderer the
// tree view draws the selected row with, and that the list's own painting
// draws every other row with, all dots of a column together.
#pragma once

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "app/theme/palette.h"
#include "app/theme/theme.h"

namespace qvr::ui {

// A dot of 7 logical pixels in an 8 × 8 box, in the colour its cell function
// gives it; transparent when off.
class DotCellRenderer : public Gtk::CellRenderer {
 public:
  DotCellRenderer() : Glib::ObjectBase(typeid(DotCellRenderer)), Gtk::CellRenderer() {}
  void set(const Color& color, bool on) {
    color_ = color;
    on_ = on;
  }
  // Draws the dot set last, centred in `cell`: a small image per colour,
  // made once and painted as a whole (filling a circle path is tessellated
  // anew on every row of every frame).
  void paint(cairo_t* cr, const Gdk::Rectangle& cell) {
    int ox = 0, oy = 0;
    const Cairo::RefPtr<Cairo::ImageSurface>* sprite = spriteFor(cr, cell, ox, oy);
    if (!sprite) return;
    const int size = (*sprite)->get_width();
    composite(cr, (*sprite)->cobj(), ox, oy, size, size);
  }
  // The dot set last, kept to be drawn by flush() together with the others
  // kept since the last flush.
  void keep(cairo_t* cr, const Gdk::Rectangle& cell) {
    int ox = 0, oy = 0;
    const Cairo::RefPtr<Cairo::ImageSurface>* sprite = spriteFor(cr, cell, ox, oy);
    if (sprite) kept_.push_back(Kept{sprite->operator->(), ox, oy});
  }
  // Draws the kept dots as one image: each dot's pixels go over the image's
  // (transparent where no dot is), and the image over the target, which
  // is what drawing them one after the other does. One composite a column
  // instead of one a row.
  void flush(cairo_t* cr) {
    if (kept_.empty()) return;
    int left = kept_.front().x, top = kept_.front().y, right = left, bottom = top;
    for (const Kept& k : kept_) {
      left = std::min(left, k.x);
      top = std::min(top, k.y);
      right = std::max(right, k.x + k.sprite->get_width());
      bottom = std::max(bottom, k.y + k.sprite->get_height());
    }
    const int width = right - left, height = bottom - top;
    if (!strip_ || strip_->get_width() < width || strip_->get_height() < height)
      strip_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, std::max(width, 1),
                                           std::max(height, 1));
    strip_->flush();
    unsigned char* data = strip_->get_data();
    const int stride = strip_->get_stride();
    for (int y = 0; y < height; ++y)
      std::fill_n(data + static_cast<std::ptrdiff_t>(y) * stride, 4 * width, 0);
    for (const Kept& k : kept_) {
      k.sprite->flush();
      const unsigned char* src = k.sprite->get_data();
      const int srcStride = k.sprite->get_stride();
      const int w = k.sprite->get_width(), h = k.sprite->get_height();
      for (int y = 0; y < h; ++y) {
        const auto* from = reinterpret_cast<const std::uint32_t*>(src + y * srcStride);
        auto* to = reinterpret_cast<std::uint32_t*>(data + (k.y - top + y) * stride) + (k.x - left);
        for (int x = 0; x < w; ++x) to[x] = over(from[x], to[x]);
      }
    }
    strip_->mark_dirty();
    composite(cr, strip_->cobj(), left, top, width, height);
    kept_.clear();
  }
  void render_vfunc(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget&, const Gdk::Rectangle&,
                    const Gdk::Rectangle& cell, Gtk::CellRendererState) override {
    paint(cr->cobj(), cell);
  }

 private:
  // The image of the dot set last and where it goes (device pixels), or
  // none when the dot is off.
  const Cairo::RefPtr<Cairo::ImageSurface>* spriteFor(cairo_t* cr, const Gdk::Rectangle& cell,
                                                      int& ox, int& oy) {
    if (!on_) return nullptr;
    const double d = Theme::get().s(7);
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
    // Worked in device pixels: the circle's centre keeps its fraction of a
    // pixel (a quarter at most off), so the dot looks as a filled path would.
    const double px = (cell.get_x() + cell.get_width() / 2.0) * sx;
    const double py = (cell.get_y() + cell.get_height() / 2.0) * sy;
    const int fx = static_cast<int>(std::lround((px - std::floor(px)) * 4)) & 3;
    const int fy = static_cast<int>(std::lround((py - std::floor(py)) * 4)) & 3;
    const double radius = d / 2 * sx;
    const int half = static_cast<int>(std::ceil(radius)) + 1;
    const std::uint64_t key =
        (static_cast<std::uint64_t>(std::lround(color_.red() * 255)) << 24) |
        (static_cast<std::uint64_t>(std::lround(color_.green() * 255)) << 16) |
        (static_cast<std::uint64_t>(std::lround(color_.blue() * 255)) << 8) |
        static_cast<std::uint64_t>(std::lround(color_.a * 255)) |
        (static_cast<std::uint64_t>(fx * 4 + fy) << 32);
    if (spriteRadius_ != radius || sprites_.size() > 256) {
      // Kept dots point at the sprites: they are drawn before any goes.
      if (!kept_.empty()) flush(cr);
      sprites_.clear();
      spriteRadius_ = radius;
    }
    auto& sprite = sprites_[key];
    if (!sprite) {
      sprite = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 2 * half + 1, 2 * half + 1);
      cairo_t* s = cairo_create(sprite->cobj());
      cairo_set_source_rgba(s, color_.red(), color_.green(), color_.blue(), color_.a);
      cairo_arc(s, half + fx / 4.0, half + fy / 4.0, radius, 0, 2 * M_PI);
      cairo_fill(s);
      cairo_destroy(s);
    }
    ox = static_cast<int>(std::floor(px)) - half;
    oy = static_cast<int>(std::floor(py)) - half;
    return &sprite;
  }
  // Draws `width` × `height` device pixels of `image` over the target, its
  // top left corner at (x, y) in device pixels.
  static void composite(cairo_t* cr, cairo_surface_t* image, int x, int y, int width, int height) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(cairo_get_target(cr), &sx, &sy);
    cairo_save(cr);
    cairo_scale(cr, 1 / sx, 1 / sy);
    cairo_set_source_surface(cr, image, x, y);
    cairo_rectangle(cr, x, y, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  // Premultiplied `src` over `dst`, rounded as pixman rounds it.
  static std::uint32_t over(std::uint32_t src, std::uint32_t dst) {
    const std::uint32_t a = src >> 24;
    if (a == 0xFF || dst == 0) return src;
    if (src == 0) return dst;
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const std::uint32_t t = ((dst >> shift) & 0xFF) * (0xFF - a) + 0x80;
      const std::uint32_t c = ((src >> shift) & 0xFF) + ((t + (t >> 8)) >> 8);
      out |= std::min<std::uint32_t>(c, 0xFF) << shift;
    }
    return out;
  }
  struct Kept {
    Cairo::ImageSurface* sprite;
    int x, y;
  };

  Color color_;
  bool on_ = false;
  std::vector<Kept> kept_;
  Cairo::RefPtr<Cairo::ImageSurface> strip_;
  // Dot images by colour and sub-pixel position, for one radius.
  std::unordered_map<std::uint64_t, Cairo::RefPtr<Cairo::ImageSurface>> sprites_;
  double spriteRadius_ = 0;
};

}  // namespace qvr::ui
