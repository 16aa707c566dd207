#pragma once

// Tables generated at build time by tools/gen_font_tables.py from Debian's font metrics
// (fonts-urw-base35, metric-compatible with the standard 14 fonts) and the Adobe Glyph List.

#include <cstddef>
#include <cstdint>

namespace zq::fonttables {

struct TGlyphWidth {
  uint32_t CodePoint;
  int32_t Width;
};

struct TGlyphName {
  uint32_t CodePoint;
  const char* Name;
};

// Helvetica, Helvetica-Bold, Helvetica-Oblique, Helvetica-BoldOblique, Times-Roman, Times-Bold,
// Times-Italic, Times-BoldItalic, Courier, Courier-Bold, Courier-Oblique, Courier-BoldOblique;
// each sorted by code point.
constexpr int kMetricFontCount = 12;
extern const TGlyphWidth* const kWidths[kMetricFontCount];
extern const size_t kWidthCounts[kMetricFontCount];

// Code point to standard glyph name, sorted by code point; one name per code point (the one the
// standard fonts use where the list has several).
extern const TGlyphName kGlyphNames[];
extern const size_t kGlyphNameCount;

} // namespace zq::fonttables
