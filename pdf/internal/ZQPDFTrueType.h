#pragma once

// TrueType programs for embedding (Apple TrueType Reference Manual; OpenType 'glyf'/'loca').

#include <set>

#include "common/ZQUtils.h"

namespace zq::truetype {

// The program with only the outlines of AGlyphs (and the components they use) kept; every other
// glyph becomes empty, so glyph indexes stay as they were. Glyph 0 is always kept. Tables a PDF
// viewer does not need for a CIDFontType2 are dropped (ISO 32000-1 §9.9). A program that cannot
// be read is an EOmPDFError.
TBytes SubsetTrueType(TByteSpan AFont, const std::set<uint16_t>& AGlyphs);

} // namespace zq::truetype
