/*
 * Draws a line of text in a list cell by trying cheap methods before dear ones. A text is first
 * put together from glyphs shaped per character, then from words shaped once and joined by spaces,
 * and at last shaped whole by Pango and kept in a cache; a method that can't do a text returns
 * false and the next one takes it. The first two methods run only when their flags are on. Text
 * whose ink stays in the cell can be gathered in a batch, by font and colour, and appears when
 * that batch is flushed; other text is drawn at once under a clip. The tables and caches depend on
 * the font and the Pango context, so the context check has to run before they are read.
 */
#include "app/features/monitor/cached_text_cell.h"

#include <algorithm>
#include <cmath>

#include <pango/pangocairo.h>

namespace qvr::ui {

namespace {

// Whether the pixel rectangle [left, right) x [top, bottom) lies in `cell`.
bool inside(const Gdk::Rectangle& cell, double left, double top, double right, double bottom) {
  // The right and bottom edges may touch the cell's own: a cell at x 10 and 20 wide accepts a
  // right edge of 30 but not 30.5.
  return left >= cell.get_x() && top >= cell.get_y() && right <= cell.get_x() + cell.get_width() &&
         bottom <= cell.get_y() + cell.get_height();
}

}  // namespace

namespace {

// Whether a run's attributes only changed how its text was shaped (which its
// glyphs already hold). Any other (colour, underline, rise, shapes) is
// Pango's to draw.
bool onlyShapingAttributes(const GSList* attrs) {
  // A null list is an empty GSList, so a run with no extra attributes passes.
  for (const GSList* a = attrs; a != nullptr; a = a->next) {
    switch (static_cast<const PangoAttribute*>(a->data)->klass->type) {
      case PANGO_ATTR_SHOW:
      case PANGO_ATTR_LANGUAGE:
      case PANGO_ATTR_FALLBACK:
      case PANGO_ATTR_LETTER_SPACING:
      case PANGO_ATTR_FONT_FEATURES:
      case PANGO_ATTR_ALLOW_BREAKS:
      case PANGO_ATTR_INSERT_HYPHENS:
      case PANGO_ATTR_TEXT_TRANSFORM:
      case PANGO_ATTR_WORD:
      case PANGO_ATTR_SENTENCE:
        break;
      // Attribute types not listed above, including ones Pango may add later, send the text to
      // Pango instead of being dropped silently.
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// Glyphs still waiting here are dropped undrawn; the destructor has no cairo context to show them
// on.
GlyphBatch::~GlyphBatch() {
  clear();
}

void GlyphBatch::clear() {
  // Gives back the reference add() took for this bucket. It must come before the buckets go, as
  // they hold plain pointers.
  for (Bucket& b : buckets_) cairo_scaled_font_destroy(b.font);
  buckets_.clear();
}

// Files the glyphs under their font and colour, moved by (dx, dy). Fonts are matched by pointer,
// so two equal fonts at different addresses get two buckets. The glyphs are copied, which lets
// callers reuse their array straight away.
void GlyphBatch::add(cairo_scaled_font_t* font, const GdkRGBA& color, const cairo_glyph_t* glyphs,
                     std::size_t count, double dx, double dy) {
  Bucket* bucket = nullptr;
  for (Bucket& b : buckets_) {
    if (b.font == font && gdk_rgba_equal(&b.color, &color)) {
      bucket = &b;
      break;
    }
  }
  if (!bucket) {
    // The reference keeps the font alive until flush() or clear(), even if the cache that supplied
    // it is emptied first. The bucket's address is taken after the push, since growing the vector
    // moves its elements.
    buckets_.push_back(Bucket{cairo_scaled_font_reference(font), color, {}});
    bucket = &buckets_.back();
  }
  for (std::size_t i = 0; i < count; ++i)
    bucket->glyphs.push_back(cairo_glyph_t{glyphs[i].index, glyphs[i].x + dx, glyphs[i].y + dy});
}

// Buckets are painted in the order their font and colour first came up, not in the order of the
// add() calls: red, blue, red paints both red texts and then the blue one. Where texts of
// different colours overlap, this decides which is on top.
void GlyphBatch::flush(cairo_t* cr) {
  if (buckets_.empty()) return;
  cairo_save(cr);
  for (const Bucket& b : buckets_) {
    gdk_cairo_set_source_rgba(cr, &b.color);
    cairo_set_scaled_font(cr, b.font);
    cairo_show_glyphs(cr, b.glyphs.data(), static_cast<int>(b.glyphs.size()));
  }
  cairo_restore(cr);
  // Leaves the batch empty and ready to be filled again, so a second flush draws nothing.
  clear();
}

CachedTextCell::CachedTextCell()
    : Glib::ObjectBase(typeid(CachedTextCell)), Gtk::CellRendererText() {
  // shaped() gives its layouts the same end ellipsis, left alignment and single paragraph; change
  // these together, or the base renderer and draw() will disagree.
  property_ellipsize() = Pango::ELLIPSIZE_END;
  property_xalign() = 0.0f;
  property_single_paragraph_mode() = true;
}

void CachedTextCell::setFont(const Pango::FontDescription& font) {
  // The property serves the base renderer; the layouts made here take the font from attrs_
  // instead, so both have to be set.
  property_font_desc() = font;
  // As the text renderer does: the font's fields over the widget's font.
  attrs_ = Pango::AttrList();
  auto attr = Pango::Attribute::create_attr_font_desc(font);
  attrs_.insert(attr);
  // checkContext() compares width, context and serial, none of which shows a change in attrs_.
  // Without this call, texts shaped in the old font would still be drawn.
  clearCache();
}

// Replacing the word table also forgets its count of verified texts and its off switch, so
// composing by words gets a new trial with the new font.
void CachedTextCell::clearCache() {
  cache_.clear();
  older_.clear();
  glyphs_ = GlyphTable();
  words_ = WordTable();
}

// Must run before glyphs_, words_ or the shaped texts are read, as it may empty them. It returns
// the context so that callers shape with the one just checked.
PangoContext* CachedTextCell::checkContext(Gtk::Widget& widget, int width) {
  // Whatever changes the shape of every text drops them all: another
  // width, another font context or a change inside it (fonts, options,
  // resolution).
  PangoContext* context = gtk_widget_get_pango_context(widget.gobj());
  const unsigned serial = pango_context_get_serial(context);
  if (width != cacheWidth_ || context != cacheContext_ || serial != cacheSerial_) {
    cache_.clear();
    older_.clear();
    // The character and word tables hold shapes at their natural width, so a mere change of column
    // width leaves them valid. Whole texts may be ellipsized to the width and have been dropped
    // above.
    if (context != cacheContext_ || serial != cacheSerial_) {
      glyphs_ = GlyphTable();
      words_ = WordTable();
    }
    cacheWidth_ = width;
    cacheContext_ = context;
    cacheSerial_ = serial;
  }
  return context;
}

// Makes a layout with no width set, so the text is neither wrapped nor ellipsized and keeps its
// natural advances. Shaping for all three methods starts here, which keeps their attributes alike
// and their results comparable.
Glib::RefPtr<Pango::Layout> CachedTextCell::lineLayout(PangoContext* context,
                                                       const std::string& text) {
  auto layout = Glib::wrap(pango_layout_new(context));
  layout->set_attributes(attrs_);
  layout->set_single_paragraph_mode(true);
  layout->set_text(text);
  return layout;
}

// Shapes the characters 32 to 126 one by one and keeps those that give a single plain glyph in a
// common font. The others stay unusable, and a text containing one is left to the slower methods.
// Slots count from the space, so 'A' (65) is in slot 33.
void CachedTextCell::buildGlyphTable(PangoContext* context) {
  glyphs_ = GlyphTable();
  // Set before the work, so a font that yields no usable character isn't tried again at each draw.
  glyphs_.built = true;
  for (int c = 32; c < 127; ++c) {
    const char ch = static_cast<char>(c);
    auto layout = lineLayout(context, std::string(1, ch));
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout->gobj(), 0);
    if (!line || !line->runs || line->runs->next) continue;
    const auto* run = static_cast<const PangoGlyphItem*>(line->runs->data);
    if (!run->glyphs || run->glyphs->num_glyphs != 1 || !run->item->analysis.font) continue;
    const PangoGlyphInfo& info = run->glyphs->glyphs[0];
    // drawGlyphRun() places glyphs by advances alone, on the baseline. A glyph with its own offset
    // would lose it there.
    if ((info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) || info.geometry.x_offset != 0 ||
        info.geometry.y_offset != 0)
      continue;
    PangoFont* font = run->item->analysis.font;
    // The first character that passes sets the font, baseline and line height for the table. The
    // baseline is in Pango units, the height in pixels.
    if (!glyphs_.font) {
      // The run belongs to the layout, which goes at the end of this pass; the extra reference
      // keeps the font beyond it.
      glyphs_.font = Glib::wrap(font, true);
      glyphs_.baseline = layout->get_baseline();
      Pango::Rectangle ink, logical;
      layout->get_pixel_extents(ink, logical);
      glyphs_.height = logical.get_height();
    } else if (glyphs_.font->gobj() != font) {
      continue;  // another font (a fallback): Pango draws texts with it
    }
    const auto i = static_cast<std::size_t>(c - 32);
    if (info.glyph != PANGO_GLYPH_EMPTY) {
      PangoRectangle ink{};
      pango_font_get_glyph_extents(font, info.glyph, &ink, nullptr);
      // Keeps the largest overhang on each side, in Pango units: left of the pen, right of the
      // advance, above and below the baseline. An ink box starting at -512 and 7168 wide on an
      // advance of 6144 sticks out 512 on the left and -512 + 7168 - 6144 = 512 on the right, half
      // a pixel each.
      glyphs_.inkLeft = std::max(glyphs_.inkLeft, -ink.x);
      glyphs_.inkRight = std::max(glyphs_.inkRight, ink.x + ink.width - info.geometry.width);
      glyphs_.inkAbove = std::max(glyphs_.inkAbove, -ink.y);
      glyphs_.inkBelow = std::max(glyphs_.inkBelow, ink.y + ink.height);
    }
    glyphs_.glyph[i] = info.glyph;
    glyphs_.advance[i] = info.geometry.width;
    glyphs_.usable[i] = true;
  }
}

// Sets the text by adding up the advances of lone characters. Kerning and ligatures between
// neighbours don't enter into it, so it matches Pango's result only with fonts that have none for
// these characters. Nothing is drawn before the last check has passed, so after false the caller
// can draw the text another way.
bool CachedTextCell::drawGlyphRun(cairo_t* cr, const Gdk::Rectangle& cell, int xpad, int ypad,
                                  const std::string& text, const GdkRGBA& color, int width,
                                  GlyphBatch* batch) {
  constexpr std::size_t kMaxGlyphs = 64;
  // The limit bounds the array on the stack. It counts bytes, and a byte gives at most one glyph.
  if (text.size() > kMaxGlyphs || !glyphs_.font || !PANGO_IS_CAIRO_FONT(glyphs_.font->gobj()))
    return false;
  std::array<cairo_glyph_t, kMaxGlyphs> run;
  std::size_t count = 0;
  int x = 0;
  for (const char ch : text) {
    // Through unsigned char, the bytes of a UTF-8 sequence become 128 or more and are turned away
    // below, instead of being negative where char is signed.
    const int c = static_cast<unsigned char>(ch);
    if (c < 32 || c >= 127 || !glyphs_.usable[static_cast<std::size_t>(c - 32)]) return false;
    const auto i = static_cast<std::size_t>(c - 32);
    // An empty glyph has nothing to show but still moves the pen by its advance.
    if (glyphs_.glyph[i] != PANGO_GLYPH_EMPTY) {
      run[count].index = glyphs_.glyph[i];
      run[count].x = static_cast<double>(x) / PANGO_SCALE;
      ++count;
    }
    x += glyphs_.advance[i];
  }
  // Wider than the cell: Pango ellipsizes it.
  if (x > width) return false;
  // The scaled font is owned by the Pango font, so it isn't released here.
  cairo_scaled_font_t* font =
      pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(glyphs_.font->gobj()));
  if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return false;
  const double x0 = cell.get_x() + xpad;
  // The pen starts on the baseline: cell top, centring offset, padding, then the baseline's
  // distance from the top of the line.
  const double y0 = cell.get_y() + centred(cell, glyphs_.height, ypad) + ypad +
                    static_cast<double>(glyphs_.baseline) / PANGO_SCALE;
  for (std::size_t k = 0; k < count; ++k) run[k].y = 0;
  // The ink box is built from the table's largest overhangs, not from the glyphs of this text. It
  // can be bigger than the real ink, which at worst means a clipped draw where a batched one would
  // have done.
  placeRun(cr, cell, font, color, run.data(), count, x0, y0,
           inside(cell, x0 - static_cast<double>(glyphs_.inkLeft) / PANGO_SCALE,
                  y0 - static_cast<double>(glyphs_.inkAbove) / PANGO_SCALE,
                  x0 + static_cast<double>(x + glyphs_.inkRight) / PANGO_SCALE,
                  y0 + static_cast<double>(glyphs_.inkBelow) / PANGO_SCALE),
           batch);
  return true;
}

// The result leaves out the top padding, which callers add. A 24 pixel cell with 17 pixel text and
// a padding of 2 has 24 - 21 = 3 to spare, giving 1.5, cut to 1. Text taller than its cell gets 0
// and runs over at the bottom.
int CachedTextCell::centred(const Gdk::Rectangle& cell, int height, int ypad) {
  // Vertically centred like the text renderer (yalign 0.5, whole pixels).
  return std::max(
      0, static_cast<int>(0.5f * static_cast<float>(cell.get_height() - (height + 2 * ypad))));
}

// Takes glyphs placed relative to the pen origin (x0, y0). The batch paints without a clip, so it
// gets only runs whose ink stays in the cell; the rest are drawn now, clipped, and so land beneath
// batched text flushed later.
void CachedTextCell::placeRun(cairo_t* cr, const Gdk::Rectangle& cell, cairo_scaled_font_t* font,
                              const GdkRGBA& color, cairo_glyph_t* glyphs, std::size_t count,
                              double x0, double y0, bool inkInside, GlyphBatch* batch) {
  if (batch != nullptr && inkInside) {
    batch->add(font, color, glyphs, count, x0, y0);
    return;
  }
  // The caller's array is changed in place, so its positions are no longer relative afterwards.
  for (std::size_t k = 0; k < count; ++k) {
    glyphs[k].x += x0;
    glyphs[k].y += y0;
  }
  cairo_save(cr);
  cairo_rectangle(cr, cell.get_x(), cell.get_y(), cell.get_width(), cell.get_height());
  cairo_clip(cr);
  gdk_cairo_set_source_rgba(cr, &color);
  cairo_set_scaled_font(cr, font);
  cairo_show_glyphs(cr, glyphs, static_cast<int>(count));
  cairo_restore(cr);
}

// Shapes a lone space, whose font, baseline and height become the measure for the words. If the
// space doesn't give one known glyph in a cairo font, words_.font stays empty and drawWordRun()
// declines each text.
void CachedTextCell::buildWordTable(PangoContext* context) {
  words_ = WordTable();
  words_.built = true;
  auto layout = lineLayout(context, " ");
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout->gobj(), 0);
  if (!line || !line->runs || line->runs->next) return;
  const auto* run = static_cast<const PangoGlyphItem*>(line->runs->data);
  if (!run->glyphs || run->glyphs->num_glyphs != 1 || !run->item->analysis.font ||
      !PANGO_IS_CAIRO_FONT(run->item->analysis.font) ||
      (run->glyphs->glyphs[0].glyph & PANGO_GLYPH_UNKNOWN_FLAG))
    return;
  words_.font = Glib::wrap(run->item->analysis.font, true);
  words_.space = run->glyphs->glyphs[0];
  words_.baseline = layout->get_baseline();
  Pango::Rectangle ink, logical;
  layout->get_pixel_extents(ink, logical);
  words_.height = logical.get_height();
}

// Shapes a word on its first use and remembers the outcome, unusable words included, so that they
// aren't shaped again. The reference holds until a later call empties the full table;
// composeWords() is done with a word before it asks for the next.
const CachedTextCell::Word& CachedTextCell::word(PangoContext* context, const std::string& text) {
  auto it = words_.words.find(text);
  if (it != words_.words.end()) return it->second;
  if (words_.words.size() >= kWordLimit) words_.words.clear();
  Word w;
  auto layout = lineLayout(context, text);
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout->gobj(), 0);
  // Composed words share one baseline, so a word whose own line has a different one can't be used.
  bool usable = line != nullptr && pango_layout_get_line_count(layout->gobj()) == 1 &&
                layout->get_baseline() == words_.baseline;
  int x = 0;
  for (GSList* l = usable ? line->runs : nullptr; l != nullptr && usable; l = l->next) {
    const auto* run = static_cast<const PangoGlyphItem*>(l->data);
    // Left to right in the one font of the space, shaped by nothing but
    // the font: a word that does otherwise may change with its neighbours.
    if (run->item->analysis.font != words_.font->gobj() || run->item->analysis.level != 0 ||
        !onlyShapingAttributes(run->item->analysis.extra_attrs)) {
      usable = false;
      break;
    }
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      // A copy, because the offset is rewritten below while the layout's glyphs are read-only.
      PangoGlyphInfo info = run->glyphs->glyphs[i];
      if (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) {
        usable = false;
        break;
      }
      const int advance = info.geometry.width;
      if (info.glyph != PANGO_GLYPH_EMPTY) {
        // Turns the offset into one from the start of the word: after advances of 600 and 500, a
        // third glyph with an offset of 10 gets 1110.
        info.geometry.x_offset += x;
        w.glyphs.push_back(info);
      }
      x += advance;
    }
  }
  if (usable) {
    // The check below reads this advance, so it has to be set first.
    w.advance = x;
    // Between two spaces the word must keep its glyphs and their places: a
    // font that kerns a space against the word's first or last glyph would
    // place it otherwise inside a text.
    usable = keepsItsPlaceBetweenSpaces(context, text, w);
  }
  if (usable) {
    w.usable = true;
    pango_layout_get_extents(layout->gobj(), &w.ink, nullptr);
    // Measures the ink from the baseline instead of the layout's top: a top of 3072 with a
    // baseline at 14336 becomes -11264, 11 pixels above the baseline.
    w.ink.y -= words_.baseline;
  } else {
    w.glyphs.clear();
  }
  return words_.words.emplace(text, std::move(w)).first->second;
}

// Shapes the word with a space on both sides and compares glyphs and positions, in exact Pango
// units, with what joining the parts would give. With a space of 300 and a word of 1100, the
// second space must start at 1400 and the line end at 1700.
bool CachedTextCell::keepsItsPlaceBetweenSpaces(PangoContext* context, const std::string& text,
                                                const Word& w) {
  const PangoGlyphInfo& space = words_.space;
  // What composing gives: a space, the word after it, a space after that.
  std::vector<std::pair<PangoGlyph, std::pair<int, int>>> expected;
  // The walk below skips empty glyphs, so an empty space glyph must not be expected either.
  if (space.glyph != PANGO_GLYPH_EMPTY)
    expected.push_back({space.glyph, {space.geometry.x_offset, space.geometry.y_offset}});
  for (const PangoGlyphInfo& g : w.glyphs)
    expected.push_back(
        {g.glyph, {space.geometry.width + g.geometry.x_offset, g.geometry.y_offset}});
  if (space.glyph != PANGO_GLYPH_EMPTY)
    expected.push_back({space.glyph,
                        {space.geometry.width + w.advance + space.geometry.x_offset,
                         space.geometry.y_offset}});
  auto layout = lineLayout(context, " " + text + " ");
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout->gobj(), 0);
  if (!line || pango_layout_get_line_count(layout->gobj()) != 1) return false;
  std::size_t k = 0;
  int x = 0;
  for (GSList* l = line->runs; l != nullptr; l = l->next) {
    const auto* run = static_cast<const PangoGlyphItem*>(l->data);
    if (run->item->analysis.font != words_.font->gobj() || run->item->analysis.level != 0)
      return false;
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      const PangoGlyphInfo& g = run->glyphs->glyphs[i];
      if (g.glyph != PANGO_GLYPH_EMPTY) {
        if (k >= expected.size() || expected[k].first != g.glyph ||
            expected[k].second.first != x + g.geometry.x_offset ||
            expected[k].second.second != g.geometry.y_offset)
          return false;
        ++k;
      }
      x += g.geometry.width;
    }
  }
  // The total width catches what positions can't: a changed advance after the last visible glyph,
  // or a glyph that is missing at the end.
  return k == expected.size() && x == 2 * space.geometry.width + w.advance;
}

// Cuts the text at spaces and lines up the stored words. Leading, trailing and doubled spaces each
// count: "ab  c" gives ab, space, space, c. Positions in `out` are pixels from the text's left
// edge and from the baseline, while `ink` is in Pango units. After false, `out` may be half filled
// and must not be used.
bool CachedTextCell::composeWords(PangoContext* context, const std::string& text, int width,
                                  std::vector<cairo_glyph_t>& out, PangoRectangle& ink) {
  out.clear();
  ink = PangoRectangle{};
  int left = 0, right = 0, top = 0, bottom = 0;
  bool inked = false;
  int x = 0;
  std::size_t start = 0;
  std::string piece;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      piece.assign(text, start, end - start);
      // Control characters are refused because their look can depend on the line; a tab, for one,
      // reaches to the next tab stop.
      for (const char ch : piece)
        if (static_cast<unsigned char>(ch) < 32 || ch == 127) return false;
      const Word& w = word(context, piece);
      if (!w.usable) return false;
      for (const PangoGlyphInfo& g : w.glyphs)
        out.push_back(cairo_glyph_t{g.glyph,
                                    static_cast<double>(x + g.geometry.x_offset) / PANGO_SCALE,
                                    static_cast<double>(g.geometry.y_offset) / PANGO_SCALE});
      // A word without ink would otherwise stretch the box to a point where nothing is drawn.
      if (w.ink.width > 0 && w.ink.height > 0) {
        const int l = x + w.ink.x, r = l + w.ink.width, t = w.ink.y, b = t + w.ink.height;
        // The first inked word sets the box outright. Taking the minimum with the initial 0 would
        // pull the box to the origin even when the ink starts further right.
        left = inked ? std::min(left, l) : l;
        right = inked ? std::max(right, r) : r;
        top = inked ? std::min(top, t) : t;
        bottom = inked ? std::max(bottom, b) : b;
        inked = true;
      }
      x += w.advance;
    }
    if (end == text.size()) break;
    const PangoGlyphInfo& space = words_.space;
    if (space.glyph != PANGO_GLYPH_EMPTY)
      out.push_back(cairo_glyph_t{space.glyph,
                                  static_cast<double>(x + space.geometry.x_offset) / PANGO_SCALE,
                                  static_cast<double>(space.geometry.y_offset) / PANGO_SCALE});
    x += space.geometry.width;
    start = end + 1;
  }
  // A text that is too wide needs an ellipsis, which shaped() provides.
  if (x > width) return false;
  if (inked) ink = PangoRectangle{left, top, right - left, bottom - top};
  return true;
}

// Draws a text composed of words, after proving on the first kWordChecks texts that composing
// agrees with Pango. One mismatch turns the method off until the word table is replaced.
bool CachedTextCell::drawWordRun(cairo_t* cr, Gtk::Widget& widget, PangoContext* context,
                                 const Gdk::Rectangle& cell, int xpad, int ypad,
                                 const std::string& text, const GdkRGBA& color, int width,
                                 GlyphBatch* batch) {
  if (!words_.font) return false;
  // placed_ is a scratch buffer shared with the last part of draw(), reused to save allocations;
  // its content means nothing between calls.
  std::vector<cairo_glyph_t>& run = placed_;
  PangoRectangle ink{};
  if (!composeWords(context, text, width, run, ink)) return false;
  const double baseline = static_cast<double>(words_.baseline) / PANGO_SCALE;
  if (words_.verified < kWordChecks) {
    // The same text shaped whole must give the same glyphs at the same
    // places (within a thousandth of a pixel) on a line of the same height.
    const Shaped& whole = shaped(widget, text, width);
    std::size_t k = 0;
    bool same = whole.height == words_.height;
    for (const GlyphRun& r : whole.runs) {
      if (!same) break;
      if (r.font->gobj() != words_.font->gobj()) same = false;
      for (const cairo_glyph_t& g : r.glyphs) {
        if (!same) break;
        // Composed glyphs are measured from the baseline, those of the whole text from the top of
        // its layout, hence the baseline added here.
        same = k < run.size() && g.index == run[k].index && std::abs(g.x - run[k].x) < 1e-3 &&
               std::abs(g.y - (baseline + run[k].y)) < 1e-3;
        ++k;
      }
    }
    // No runs means that Pango has to draw this text itself, so there is nothing to compare and it
    // counts as a mismatch. The count check catches composed glyphs that the whole text lacks.
    if (!same || whole.runs.empty() || k != run.size()) {
      words_.off = true;
      return false;
    }
    ++words_.verified;
  }
  cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(words_.font->gobj()));
  if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return false;
  const double x0 = cell.get_x() + xpad;
  const double y0 = cell.get_y() + centred(cell, words_.height, ypad) + ypad + baseline;
  placeRun(cr, cell, font, color, run.data(), run.size(), x0, y0,
           inside(cell, x0 + static_cast<double>(ink.x) / PANGO_SCALE,
                  y0 + static_cast<double>(ink.y) / PANGO_SCALE,
                  x0 + static_cast<double>(ink.x + ink.width) / PANGO_SCALE,
                  y0 + static_cast<double>(ink.y + ink.height) / PANGO_SCALE),
           batch);
  return true;
}

// Looks up or shapes a whole text, ellipsized to the width. The cache has two generations: when
// cache_ is full it becomes older_ and the former older_ is dropped, while a text found in older_
// moves back. Texts in use thus survive, and at most twice kCacheLimit are held. A later call may
// drop the entry, so don't keep the reference across calls.
const CachedTextCell::Shaped& CachedTextCell::shaped(Gtk::Widget& widget, const std::string& text,
                                                     int width) {
  PangoContext* context = checkContext(widget, width);
  auto it = cache_.find(text);
  if (it != cache_.end()) return it->second;
  if (cache_.size() >= kCacheLimit) {
    older_ = std::move(cache_);
    // A moved-from container has no specified content; clearing makes it surely empty.
    cache_.clear();
  }
  if (auto old = older_.find(text); old != older_.end()) {
    // Moved out before the erase, which destroys the old entry.
    Shaped s = std::move(old->second);
    older_.erase(old);
    return cache_.emplace(text, std::move(s)).first->second;
  }
  Shaped s;
  s.layout = lineLayout(context, text);
  s.layout->set_ellipsize(Pango::ELLIPSIZE_END);
  s.layout->set_alignment(Pango::ALIGN_LEFT);
  // The width is in Pango units and isn't part of the cache key; this works because checkContext()
  // empties both generations when it changes.
  s.layout->set_width(width);
  Pango::Rectangle logical;
  s.layout->get_pixel_extents(s.ink, logical);
  s.height = logical.get_height();
  // Runs left empty tell draw() to have Pango show the layout, which is why the layout is kept as
  // well.
  s.runs = glyphRuns(s.layout->gobj());
  return cache_.emplace(text, std::move(s)).first->second;
}


// Returns glyph positions in pixels from the layout's top left corner. It is all or nothing: one
// run or glyph that doesn't qualify empties the result, so a text is never drawn half here and
// half by Pango.
std::vector<CachedTextCell::GlyphRun> CachedTextCell::glyphRuns(PangoLayout* layout) {
  // The walk of Pango's renderer: the line starts at its logical x on its
  // baseline, each run where the one before it ended, each glyph at the
  // sum of the advances before it plus its own offset.
  std::vector<GlyphRun> runs;
  if (pango_layout_get_line_count(layout) != 1) return {};
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  PangoRectangle line{};
  pango_layout_iter_get_line_extents(iter, nullptr, &line);
  const int baseline = pango_layout_iter_get_baseline(iter);
  // The iterator can go now, as the extents and the baseline have been copied out.
  pango_layout_iter_free(iter);
  PangoLayoutLine* first = pango_layout_get_line_readonly(layout, 0);
  int x = line.x;
  for (GSList* l = first ? first->runs : nullptr; l != nullptr; l = l->next) {
    const auto* run = static_cast<const PangoGlyphItem*>(l->data);
    PangoFont* font = run->item->analysis.font;
    // One font throughout: a fallback font's runs are left to Pango, which
    // does not draw them exactly where their advances would put them.
    if (!font || !PANGO_IS_CAIRO_FONT(font) ||
        !onlyShapingAttributes(run->item->analysis.extra_attrs) ||
        (!runs.empty() && runs.front().font->gobj() != font))
      return {};
    GlyphRun out;
    out.font = Glib::wrap(font, true);
    int position = 0;
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      const PangoGlyphInfo& info = run->glyphs->glyphs[i];
      if (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) return {};  // Pango draws a box
      if (info.glyph != PANGO_GLYPH_EMPTY) {
        // With x at 2048, a position of 1536 and no offset, the glyph lands at 2 + 1.5 = 3.5
        // pixels.
        const double gx = static_cast<double>(x) / PANGO_SCALE +
                          static_cast<double>(position + info.geometry.x_offset) / PANGO_SCALE;
        const double gy = static_cast<double>(baseline) / PANGO_SCALE +
                          static_cast<double>(info.geometry.y_offset) / PANGO_SCALE;
        out.glyphs.push_back(cairo_glyph_t{info.glyph, gx, gy});
      }
      // Empty glyphs count too, or the text after a gap would slide left.
      position += info.geometry.width;
    }
    x += position;
    runs.push_back(std::move(out));
  }
  return runs;
}

void CachedTextCell::draw(cairo_t* cr, Gtk::Widget& widget, const Gdk::Rectangle& cell,
                          const std::string& text, const GdkRGBA& color, GlyphBatch* batch) {
  if (text.empty()) return;
  int xpad = 0, ypad = 0;
  get_padding(xpad, ypad);
  // The room between the paddings in Pango units: a 100 pixel cell with a padding of 2 gives 96 *
  // 1024 = 98304. Cells narrower than their padding get 0, not a negative width, which Pango would
  // read as no limit.
  const int width = std::max(0, cell.get_width() - 2 * xpad) * PANGO_SCALE;
  if (glyphRuns_) {
    // Comes before the test of `built`, since the check may have just replaced the table with an
    // unbuilt one.
    PangoContext* context = checkContext(widget, width);
    if (!glyphs_.built) buildGlyphTable(context);
    if (drawGlyphRun(cr, cell, xpad, ypad, text, color, width, batch)) return;
  }
  if (wordRuns_) {
    // Repeated because the block above may be switched off; with nothing changed, it does no more
    // than compare.
    PangoContext* context = checkContext(widget, width);
    if (!words_.built) buildWordTable(context);
    if (!words_.off && drawWordRun(cr, widget, context, cell, xpad, ypad, text, color, width, batch))
      return;
  }
  const Shaped& s = shaped(widget, text, width);
  const int yOffset = centred(cell, s.height, ypad);
  if (batch != nullptr && !s.runs.empty()) {
    const double left = cell.get_x() + xpad, top = cell.get_y() + yOffset + ypad;
    // The ink comes in whole pixels from the layout's top left. If it leaves the cell, the code
    // below draws the text clipped.
    if (inside(cell, left + s.ink.get_x(), top + s.ink.get_y(),
               left + s.ink.get_x() + s.ink.get_width(), top + s.ink.get_y() + s.ink.get_height())) {
      for (const GlyphRun& run : s.runs) {
        cairo_scaled_font_t* font =
            pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run.font->gobj()));
        if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) continue;
        // These glyphs already include the baseline, so the offset is the layout's top, unlike in
        // placeRun(), whose callers add the baseline to y0.
        batch->add(font, color, run.glyphs.data(), run.glyphs.size(), left, top);
      }
      return;
    }
  }
  cairo_save(cr);
  cairo_rectangle(cr, cell.get_x(), cell.get_y(), cell.get_width(), cell.get_height());
  cairo_clip(cr);
  gdk_cairo_set_source_rgba(cr, &color);
  const double x0 = cell.get_x() + xpad;
  const double y0 = cell.get_y() + yOffset + ypad;
  if (s.runs.empty()) {
    // Pango takes the current point as the layout's top left corner, not as its baseline.
    cairo_move_to(cr, x0, y0);
    pango_cairo_show_layout(cr, s.layout->gobj());
  } else {
    // The cached glyphs, moved to the cell (at most a line of them).
    std::vector<cairo_glyph_t>& placed = placed_;
    for (const GlyphRun& run : s.runs) {
      cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run.font->gobj()));
      if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) continue;
      // Works on a copy: the cached glyphs must stay relative to the layout, as the same text may
      // be drawn in other cells.
      placed.assign(run.glyphs.begin(), run.glyphs.end());
      for (cairo_glyph_t& g : placed) {
        g.x += x0;
        g.y += y0;
      }
      cairo_set_scaled_font(cr, font);
      cairo_show_glyphs(cr, placed.data(), static_cast<int>(placed.size()));
    }
  }
  cairo_restore(cr);
}

}  // namespace qvr::ui
