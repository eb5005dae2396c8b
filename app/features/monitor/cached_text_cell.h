// A text cell renderer for the Monitor's list that keeps the shaped text of
// what it drew: a screen of rows is drawn again and again with texts that
// mostly repeat (channel numbers, kinds, port names, one arrival time per
// poll), and shaping a text costs far more than drawing it.
//
// It is a GtkCellRendererText: sizes, tooltips and the tree view's
// accessible cells read its properties as usual. The list paints its rows
// itself through draw(), which draws a text from the cache the way the text
// renderer would: the cell's font merged into the widget's, ellipsized at
// the end to the cell's width, left-aligned, centred vertically.
#pragma once

#include <gtkmm.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvr::ui {

// Glyphs of many cells drawn together: one cairo call per font and colour at
// the end instead of a clipped call per cell. For texts that lie inside
// their cells, where the clip changes nothing.
class GlyphBatch {
 public:
  GlyphBatch() = default;
  GlyphBatch(const GlyphBatch&) = delete;
  GlyphBatch& operator=(const GlyphBatch&) = delete;
  ~GlyphBatch();

  // `count` glyphs at their positions moved by (dx, dy).
  void add(cairo_scaled_font_t* font, const GdkRGBA& color, const cairo_glyph_t* glyphs,
           std::size_t count, double dx, double dy);
  // Draws what was added and empties the batch.
  void flush(cairo_t* cr);

 private:
  struct Bucket {
    cairo_scaled_font_t* font;  // referenced until the flush
    GdkRGBA color;
    std::vector<cairo_glyph_t> glyphs;
  };
  void clear();
  std::vector<Bucket> buckets_;
};

class CachedTextCell : public Gtk::CellRendererText {
 public:
  CachedTextCell();

  // The font of every text (also set as the renderer's font); drops the
  // cache.
  void setFont(const Pango::FontDescription& font);
  // Draws `text` in `cell` (the renderer's inner cell area, in the
  // coordinates of `cr`) in `color`; with a batch, a text inside its cell
  // goes into it, to be drawn when it is flushed.
  void draw(cairo_t* cr, Gtk::Widget& widget, const Gdk::Rectangle& cell, const std::string& text,
            const GdkRGBA& color, GlyphBatch* batch = nullptr);
  // Forgets every shaped text (the widget's fonts or options changed).
  void clearCache();
  // For a monospaced font without kerning or ligatures (times, numbers,
  // hex): a text of printable ASCII that fits is drawn from glyphs looked
  // up once per character, with no shaping of its own. At a thousand new
  // rows a second every row on screen is new on every poll, and shaping
  // them is most of the list's drawing.
  void setGlyphRuns(bool on) { glyphRuns_ = on; }
  // For any font: a text made of words already seen (split at spaces) is
  // drawn from the glyphs each word got when it was shaped alone, placed
  // one after the other with a space's advance between them. A stream of
  // details ("C4 (60) · vel 100") is mostly new texts made of a few hundred
  // words. Used only while it draws exactly what shaping the whole text
  // does: a word is used only if shaping it between two spaces leaves its
  // glyphs where they were (no kerning against a space), the first texts
  // it composes after a font change are shaped whole as well and compared
  // glyph by glyph, and one difference turns it off.
  void setWordRuns(bool on) { wordRuns_ = on; }
  // Shaped texts kept now.
  std::size_t cached() const { return cache_.size() + older_.size(); }

  // The cache holds the texts used since it last filled up (at most this
  // many) and those used before that; a text of the older half is moved
  // into the newer one when it is drawn again, the rest are dropped when the
  // newer half fills up again. A screen of rows stays shaped however many
  // different texts pass through it, and the two halves together hold no
  // more than a cache of 512 that starts again empty.
  static constexpr std::size_t kCacheLimit = 256;

 private:
  // One run of a shaped text: its font and its glyphs, placed relative to
  // the layout's top left corner (x in pixels, y on the baseline).
  struct GlyphRun {
    Glib::RefPtr<Pango::Font> font;
    std::vector<cairo_glyph_t> glyphs;
  };
  struct Shaped {
    Glib::RefPtr<Pango::Layout> layout;
    int height = 0;  // logical height in pixels
    Pango::Rectangle ink;  // pixels, from the layout's top left corner
    // The glyphs exactly as Pango's cairo renderer places them, drawn with
    // no layout walk; empty when only Pango can draw the text (a glyph the
    // fonts lack, more than one line).
    std::vector<GlyphRun> runs;
  };
  static std::vector<GlyphRun> glyphRuns(PangoLayout* layout);
  // A layout of one line of `text` in the cell's font.
  Glib::RefPtr<Pango::Layout> lineLayout(PangoContext* context, const std::string& text);
  // Where a line `height` pixels high starts below the top of `cell`.
  static int centred(const Gdk::Rectangle& cell, int height, int ypad);
  // Draws `count` glyphs moved by (x0, y0): into the batch when there is
  // one and their ink lies inside the cell, else at once, clipped to it.
  static void placeRun(cairo_t* cr, const Gdk::Rectangle& cell, cairo_scaled_font_t* font,
                       const GdkRGBA& color, cairo_glyph_t* glyphs, std::size_t count, double x0,
                       double y0, bool inkInside, GlyphBatch* batch);
  const Shaped& shaped(Gtk::Widget& widget, const std::string& text, int width);
  // Drops everything shaped when the width or the font context changed.
  PangoContext* checkContext(Gtk::Widget& widget, int width);

  // Glyph and advance of each printable ASCII character in the cell's font,
  // each shaped alone.
  struct GlyphTable {
    bool built = false;
    Glib::RefPtr<Pango::Font> font;  // the one font of every usable glyph
    std::array<PangoGlyph, 95> glyph{};
    std::array<int, 95> advance{};   // Pango units
    std::array<bool, 95> usable{};
    int baseline = 0;                // Pango units below the line's top
    int height = 0;                  // logical line height in pixels
    // How far the usable glyphs' ink reaches (Pango units): left of the
    // origin, right past the advance, above and below the baseline.
    int inkLeft = 0, inkRight = 0, inkAbove = 0, inkBelow = 0;
  };
  void buildGlyphTable(PangoContext* context);
  // Draws `text` as one glyph run; false when it cannot (a character
  // outside the table, or too wide for the cell: then ellipsized by Pango).
  bool drawGlyphRun(cairo_t* cr, const Gdk::Rectangle& cell, int xpad, int ypad,
                    const std::string& text, const GdkRGBA& color, int width, GlyphBatch* batch);

  // A word shaped alone: its glyphs from its start on the baseline (Pango
  // units), its advance and its ink (Pango units, y from the baseline).
  struct Word {
    bool usable = false;
    std::vector<PangoGlyphInfo> glyphs;
    int advance = 0;
    PangoRectangle ink{};
  };
  struct WordTable {
    bool built = false;
    bool off = false;      // composed texts differed from shaped ones
    int verified = 0;      // composed texts compared with shaped ones
    Glib::RefPtr<Pango::Font> font;  // the font of every usable word
    PangoGlyphInfo space{};  // a space's glyph and advance
    int baseline = 0;      // Pango units below the line's top
    int height = 0;        // logical line height in pixels
    std::unordered_map<std::string, Word> words;
  };
  // Texts compared glyph by glyph before composing is trusted.
  static constexpr int kWordChecks = 32;
  static constexpr std::size_t kWordLimit = 4096;
  void buildWordTable(PangoContext* context);
  const Word& word(PangoContext* context, const std::string& text);
  // Whether `w`, shaped alone, has the same glyphs at the same places when
  // the text is shaped between two spaces.
  bool keepsItsPlaceBetweenSpaces(PangoContext* context, const std::string& text,
                                  const Word& w);
  // Places `text` from its words; false when one of them cannot be used or
  // the text is wider than `width` (then Pango ellipsizes it).
  bool composeWords(PangoContext* context, const std::string& text, int width,
                    std::vector<cairo_glyph_t>& out, PangoRectangle& ink);
  bool drawWordRun(cairo_t* cr, Gtk::Widget& widget, PangoContext* context,
                   const Gdk::Rectangle& cell, int xpad, int ypad, const std::string& text,
                   const GdkRGBA& color, int width, GlyphBatch* batch);

  bool glyphRuns_ = false;
  bool wordRuns_ = false;
  WordTable words_;
  GlyphTable glyphs_;
  Pango::AttrList attrs_;
  std::unordered_map<std::string, Shaped> cache_;
  std::unordered_map<std::string, Shaped> older_;
  std::vector<cairo_glyph_t> placed_;  // scratch of draw()
  // The layout width (Pango units) and the widget's font context the cache
  // was made for.
  int cacheWidth_ = -1;
  const void* cacheContext_ = nullptr;
  unsigned cacheSerial_ = 0;
};

}  // namespace qvr::ui
