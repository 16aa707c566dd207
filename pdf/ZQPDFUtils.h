#pragma once

// Predictor decoding for FlateDecode streams (ISO 32000-1 §7.4.4.4): PNG (RFC 2083 §6) and TIFF
// Predictor 2 (TIFF 6.0 §14).

#include <cstdint>
#include <string_view>

#include "common/ZQUtils.h"

namespace zq {

bool IsPNGPredictor(int AValue) noexcept;
// The filter name FlateDecode, or its abbreviation Fl (ISO 32000-1 Table 94), which writers also
// put on ordinary streams and which readers accept there.
bool IsFlateDecodeName(std::string_view AName) noexcept;
uint8_t PaethPredictor(uint8_t ALeft, uint8_t AUp, uint8_t AUpLeft) noexcept;
// Reverses the PNG row filters of AData[AStart, AStart + ACount). A row is one filter byte and
// AColumns data bytes; ABytesPerPixel is the distance to the "left" byte (1 for 8-bit single
// component data, Colors x BitsPerComponent / 8 rounded up in general).
TBytes DecodePNG(TByteSpan AData, size_t AStart, size_t ACount, int64_t AColumns, int ABytesPerPixel = 1);
// Row width and bytes per pixel from DecodeParms values (Colors, BitsPerComponent, Columns in
// pixels); throws on values that cannot describe a row.
// Reverses TIFF Predictor 2 in place: each component is stored as its difference from the same
// component of the pixel to its left, rows of AColumns pixels of AColors components; components
// of 8 or 16 bits (big-endian), other widths throw. A last, partial row is decoded as far as it goes.
void DecodeTIFFPredictor(TBytes& AData, int64_t AColors, int64_t ABitsPerComponent, int64_t AColumns);
void PNGRowGeometry(int64_t AColors, int64_t ABitsPerComponent, int64_t AColumns, int64_t& ARowBytes,
                    int& ABytesPerPixel);

} // namespace zq
