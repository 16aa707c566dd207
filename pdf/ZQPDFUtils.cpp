/*
 * Undoes the predictors applied to data before compression, turning stored differences back into
 * bytes. PNG rows are decoded into a new buffer and name their filter themselves, while TIFF rows
 * are decoded in place with one fixed rule. Both work from left to right, because each byte or
 * component may need its already decoded neighbour.
 */
#include "pdf/ZQPDFUtils.h"

#include <algorithm>
#include <cstdlib>

#include "common/ZQStrUtils.h"
#include "pdf/ZQPDFCore.h"

namespace zq {

// Any value from 10 up counts, as the filter byte of each row, not this value, selects the PNG
// filter.
bool IsPNGPredictor(int AValue) noexcept { return AValue >= 10; }

bool IsFlateDecodeName(std::string_view AName) noexcept { return AName == "FlateDecode" || AName == "Fl"; }

// Picks the neighbour closest to left + up - upper left, with ties going to left, then up. For 10,
// 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and 20 is returned.
uint8_t PaethPredictor(uint8_t ALeft, uint8_t AUp, uint8_t AUpLeft) noexcept {
  int P = int(ALeft) + int(AUp) - int(AUpLeft);
  int PA = std::abs(P - ALeft), PB = std::abs(P - AUp), PC = std::abs(P - AUpLeft);
  if (PA <= PB && PA <= PC) return ALeft;
  if (PB <= PC) return AUp;
  return AUpLeft;
}

void PNGRowGeometry(int64_t AColors, int64_t ABitsPerComponent, int64_t AColumns, int64_t& ARowBytes,
                    int& ABytesPerPixel) {
  if (AColors < 1 || AColors > 32 || ABitsPerComponent < 1 || ABitsPerComponent > 16 || AColumns < 1 ||
      AColumns > (int64_t(1) << 31))
    throw EOmPDFError(ZQ_PDF_ERROR_INVALID_PNG_DATA, "Invalid PNG data");
  // Both results round up to whole bytes: 10 columns of one 1-bit component give 2 row bytes and 1
  // byte per pixel. The limits above keep the product well within 64 bits.
  int64_t BitsPerPixel = AColors * ABitsPerComponent;
  ABytesPerPixel = static_cast<int>((BitsPerPixel + 7) / 8);
  ARowBytes = (BitsPerPixel * AColumns + 7) / 8;
}

void DecodeTIFFPredictor(TBytes& AData, int64_t AColors, int64_t ABitsPerComponent, int64_t AColumns) {
  int64_t RowBytes = 0;
  int Bpp = 0;
  PNGRowGeometry(AColors, ABitsPerComponent, AColumns, RowBytes, Bpp);
  if (ABitsPerComponent != 8 && ABitsPerComponent != 16)
    throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_PREDICTOR_ALGORITHM,
                      Format("Unsupported predictor algorithm: %d", 2));
  const size_t Row = static_cast<size_t>(RowBytes);
  const size_t Left = static_cast<size_t>(Bpp); // one pixel back
  for (size_t Start = 0; Start < AData.size(); Start += Row) {
    uint8_t* P = AData.data() + Start;
    const size_t N = std::min(Row, AData.size() - Start);
    if (ABitsPerComponent == 8) {
      for (size_t I = Left; I < N; ++I) P[I] = static_cast<uint8_t>(P[I] + P[I - Left]);
    } else {
      // Both bytes are added as one 16-bit number so that the carry reaches the high byte: 0x00FF
      // + 0x0001 gives 0x0100. An odd last byte stays as it is.
      for (size_t I = Left; I + 1 < N; I += 2) {
        unsigned V =
            ((unsigned(P[I]) << 8 | P[I + 1]) + (unsigned(P[I - Left]) << 8 | P[I + 1 - Left])) & 0xFFFF;
        P[I] = static_cast<uint8_t>(V >> 8);
        P[I + 1] = static_cast<uint8_t>(V);
      }
    }
  }
}

// AColumns counts bytes here, so it corresponds to ARowBytes of PNGRowGeometry, not to its pixel
// columns.
TBytes DecodePNG(TByteSpan AData, size_t AStart, size_t ACount, int64_t AColumns, int ABytesPerPixel) {
  if (AColumns <= 0 || ABytesPerPixel <= 0 || AStart > AData.size() || ACount > AData.size() - AStart)
    throw EOmPDFError(ZQ_PDF_ERROR_INVALID_PNG_DATA, "Invalid PNG data");
  const size_t Columns = static_cast<size_t>(AColumns);
  const size_t Row = Columns + 1;
  // Only whole rows are accepted. With 4 columns, 15 input bytes make 3 rows and 12 output bytes.
  if (ACount % Row != 0) throw EOmPDFError(ZQ_PDF_ERROR_INVALID_PNG_DATA, "Invalid PNG data");
  const size_t Bpp = static_cast<size_t>(ABytesPerPixel);
  TBytes Out(ACount / Row * Columns);
  const uint8_t* In = AData.data() + AStart;
  for (size_t R = 0; R < ACount / Row; ++R) {
    uint8_t Filter = In[R * Row];
    const uint8_t* X = In + R * Row + 1;
    uint8_t* Cur = Out.data() + R * Columns;
    const uint8_t* Prev = R ? Cur - Columns : nullptr;
    for (size_t I = 0; I < Columns; ++I) {
      // The neighbours come from the decoded output, not the input. Those left of the row or above
      // the first row count as zero.
      uint8_t A = I >= Bpp ? Cur[I - Bpp] : 0;
      uint8_t B = Prev ? Prev[I] : 0;
      uint8_t C = (Prev && I >= Bpp) ? Prev[I - Bpp] : 0;
      switch (Filter) {
      case 0:
        Cur[I] = X[I];
        break;
      case 1:
        Cur[I] = static_cast<uint8_t>(X[I] + A);
        break;
      case 2:
        Cur[I] = static_cast<uint8_t>(X[I] + B);
        break;
      case 3:
        // The sum is formed as int, so 250 and 252 average to 251 without losing the ninth bit.
        Cur[I] = static_cast<uint8_t>(X[I] + ((A + B) >> 1));
        break;
      case 4:
        Cur[I] = static_cast<uint8_t>(X[I] + PaethPredictor(A, B, C));
        break;
      default:
        throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_PNG_PREDICTOR,
                          Format("Unsupported PNG predictor: %d", Filter));
      }
    }
  }
  return Out;
}

} // namespace zq
