#pragma once

// PNG predictor decoding for FlateDecode streams (ISO 32000-1 §7.4.4.4, RFC 2083 §6).

#include <cstdint>

#include "common/ZQUtils.h"

namespace zq {

bool IsPNGPredictor(int AValue) noexcept;
uint8_t PaethPredictor(uint8_t ALeft, uint8_t AUp, uint8_t AUpLeft) noexcept;
// Reverses the PNG row filters of AData[AStart, AStart + ACount). A row is one filter byte and
// AColumns data bytes; ABytesPerPixel is the distance to the "left" byte (1 for 8-bit single
// component data, Colors x BitsPerComponent / 8 rounded up in general).
TBytes DecodePNG(TByteSpan AData, size_t AStart, size_t ACount, int64_t AColumns, int ABytesPerPixel = 1);
// Row width and bytes per pixel from DecodeParms values (Colors, BitsPerComponent, Columns in
// pixels); throws on values that cannot describe a row.
void PNGRowGeometry(int64_t AColors, int64_t ABitsPerComponent, int64_t AColumns, int64_t& ARowBytes,
                    int& ABytesPerPixel);

} // namespace zq
