/*
 * Draws a realized widget off screen into an ARGB surface, its toplevel's background first and the
 * widget over it, and returns the image as PNG bytes.
 */
#include "app/theme/render.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qvr::ui {

std::vector<std::uint8_t> widgetPng(Gtk::Widget& widget) {
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  // GTK reports 1x1 for a widget that was never allocated, hence the test against 1 and not 0.
  if (!widget.get_realized() || w <= 1 || h <= 1) {
    throw std::runtime_error(
        fmt::format("widget '{}' has no size yet ({}x{})", widget.get_name().raw(), w, h));
  }
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  {
    // Leaving this block destroys the context before the surface is encoded.
    auto cr = Cairo::Context::create(surface);
    // What lies behind the widget: the window's background.
    if (auto* top = widget.get_toplevel(); top && top != &widget) {
      top->get_style_context()->render_background(cr, 0, 0, w, h);
    }
    gtk_widget_draw(widget.gobj(), cr->cobj());
  }
  surface->flush();
  std::vector<std::uint8_t> bytes;
  surface->write_to_png_stream([&bytes](const unsigned char* data, unsigned int length) {
    bytes.insert(bytes.end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
  });
  return bytes;
}

}  // namespace qvr::ui
