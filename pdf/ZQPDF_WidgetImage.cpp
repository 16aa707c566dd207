// Pictures of the widget: JPEG files pass through as DCTDecode images; PNG files are decoded to
// their samples (with an alpha channel as a soft mask, ISO 32000-1 §11.6.5.3).

#include <cstring>

#include "common/ZQStrUtils.h"
#include "pdf/ZQPDF.h"
#include "pdf/ZQPDFWidget.h"
#include "pdf/ZQZlib.h"
#include "pdf/internal/ZQPDFDocUtils.h"

namespace zq {

using namespace pdfdoc;

namespace {

// Pictures beyond this many pixels are refused rather than inflated.
constexpr int64_t kMaxPixels = 40'000'000;

// Being noreturn, it lets every check stand as a plain guard: the code after it may rely on the
// tested condition.
[[noreturn]] void Bad(const std::string& AWhat) {
  throw EOmPDFError(ZQ_PDF_ERROR_INVALID_IMAGE, "Unsupported or damaged image: " + AWhat);
}

// Reads four bytes, highest first, as PNG stores its lengths and sizes: 00 00 01 02 gives 258. The
// caller must have made sure that P + 3 lies inside A.
uint32_t BE32(TByteSpan A, size_t P) {
  return uint32_t{A[P]} << 24 | uint32_t{A[P + 1]} << 16 | uint32_t{A[P + 2]} << 8 | A[P + 3];
}

// Returns whichever neighbour is nearest to A + B - C, ties going to A and then B as PNG demands.
// With A = 10, B = 20, C = 12 the estimate is 18, the distances are 8, 2 and 6, so B wins.
uint8_t Paeth(int A, int B, int C) {
  const int P = A + B - C, PA = std::abs(P - A), PB = std::abs(P - B), PC = std::abs(P - C);
  return static_cast<uint8_t>(PA <= PB && PA <= PC ? A : PB <= PC ? B : C);
}

} // namespace

// The leading signature picks the path. A JPEG is stored byte for byte once its frame header is
// read; a PNG becomes 8-bit samples in FData, plus one alpha byte per pixel in FAlpha when it has
// transparency. Clearing both first keeps the alpha of an earlier picture from masking a new one.
void TOmPDFImage::LoadFromBytes(TByteSpan AData) {
  FWidth = FHeight = 0;
  FData.clear(), FAlpha.clear();
  if (AData.size() > 4 && AData[0] == 0xFF && AData[1] == 0xD8) {
    // JPEG: the frame header (SOFn) gives size and components.
    for (size_t P = 2; P + 9 < AData.size();) {
      if (AData[P] != 0xFF) Bad("JPEG marker expected");
      const uint8_t M = AData[P + 1];
      // A marker may be preceded by extra 0xFF fill bytes, so move one byte on and look again.
      if (M == 0xFF) {
        ++P;
        continue;
      }
      // The length counts its own two bytes but not the marker, hence the step of 2 + Len: a
      // length of 16 moves P by 18.
      const size_t Len = size_t{AData[P + 2]} << 8 | AData[P + 3];
      // C4, C8 and CC fall inside the SOF range but are not frame headers, so their bytes must not
      // be taken for a size.
      if (M >= 0xC0 && M <= 0xCF && M != 0xC4 && M != 0xC8 && M != 0xCC) {
        FHeight = AData[P + 5] << 8 | AData[P + 6];
        FWidth = AData[P + 7] << 8 | AData[P + 8];
        FComponents = AData[P + 9];
        if (FWidth <= 0 || FHeight <= 0 || (FComponents != 1 && FComponents != 3)) Bad("JPEG frame");
        FJPEG = true;
        FData.assign(AData.begin(), AData.end());
        return;
      }
      P += 2 + Len;
    }
    Bad("JPEG without frame header");
  }
  static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (AData.size() < 8 || std::memcmp(AData.data(), kPNG, 8) != 0) Bad("neither PNG nor JPEG");
  int Depth = 0, ColorType = 0;
  TBytes IDAT, Palette, Trns;
  bool Header = false;
  for (size_t P = 8; P + 12 <= AData.size();) {
    const uint32_t Len = BE32(AData, P);
    // The loop condition gives P + 12 <= size, so this subtraction cannot wrap. The 12 bytes are
    // the length, type and CRC around each body.
    if (Len > AData.size() - P - 12) Bad("PNG chunk length");
    const std::string Type(reinterpret_cast<const char*>(&AData[P + 4]), 4);
    TByteSpan Body = AData.subspan(P + 8, Len);
    if (Type == "IHDR" && Len >= 13) {
      FWidth = static_cast<int32_t>(BE32(Body, 0));
      FHeight = static_cast<int32_t>(BE32(Body, 4));
      Depth = Body[8], ColorType = Body[9];
      if (Body[12] != 0) Bad("interlaced PNG");
      Header = true;
    } else if (Type == "PLTE") {
      Palette.assign(Body.begin(), Body.end());
    } else if (Type == "tRNS") {
      Trns.assign(Body.begin(), Body.end());
    } else if (Type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so they are joined in file order
      // before inflating.
      IDAT.insert(IDAT.end(), Body.begin(), Body.end());
    } else if (Type == "IEND") {
      break;
    }
    P += 12 + Len;
  }
  // A size of 2^31 or more turns negative in the cast and is caught here; the product is taken in
  // 64 bits so it cannot overflow.
  if (!Header || FWidth <= 0 || FHeight <= 0 || int64_t{FWidth} * FHeight > kMaxPixels) Bad("PNG header");
  if (Depth != 8 && Depth != 16) Bad("PNG bit depth");
  const int Channels = ColorType == 0   ? 1
                       : ColorType == 2 ? 3
                       : ColorType == 3 ? 1
                       : ColorType == 4 ? 2
                       : ColorType == 6 ? 4
                                        : 0;
  if (Channels == 0 || (ColorType == 3 && Depth != 8)) Bad("PNG colour type");
  const size_t BPP = static_cast<size_t>(Channels * Depth / 8);
  const size_t Row = static_cast<size_t>(FWidth) * BPP;
  // Each row carries one filter byte in front: 10 RGB pixels by 5 rows at 8 bits need (30 + 1) * 5
  // = 155 bytes. The same figure caps the inflation.
  const size_t Need = (Row + 1) * static_cast<size_t>(FHeight);
  TBytes Raw = ZlibDecompress(IDAT, true, static_cast<int64_t>(Need));
  if (Raw.size() < Need) Bad("PNG data");
  // Undo the per-row filters (PNG §9).
  TBytes Px(Row * static_cast<size_t>(FHeight));
  for (size_t Y = 0; Y < static_cast<size_t>(FHeight); ++Y) {
    const uint8_t Filter = Raw[Y * (Row + 1)];
    const uint8_t* In = &Raw[Y * (Row + 1) + 1];
    uint8_t* Out = &Px[Y * Row];
    const uint8_t* Up = Y > 0 ? &Px[(Y - 1) * Row] : nullptr;
    for (size_t X = 0; X < Row; ++X) {
      // The neighbours come from rows already unfiltered, which is why rows and bytes must be
      // processed in order. Those outside the picture count as 0.
      const int A = X >= BPP ? Out[X - BPP] : 0, B = Up ? Up[X] : 0, C = (Up && X >= BPP) ? Up[X - BPP] : 0;
      int V = In[X];
      switch (Filter) {
      case 0:
        break;
      case 1:
        V += A;
        break;
      case 2:
        V += B;
        break;
      case 3:
        V += (A + B) / 2;
        break;
      case 4:
        V += Paeth(A, B, C);
        break;
      default:
        Bad("PNG filter");
      }
      // Filter sums are modulo 256, so the cast is part of the decoding: 250 + 10 gives 4.
      Out[X] = static_cast<uint8_t>(V);
    }
  }
  const size_t N = static_cast<size_t>(FWidth) * static_cast<size_t>(FHeight);
  const size_t Step = static_cast<size_t>(Depth / 8);
  FComponents = (ColorType == 2 || ColorType == 6 || ColorType == 3) ? 3 : 1;
  FData.reserve(N * static_cast<size_t>(FComponents));
  const bool HasAlpha = ColorType == 4 || ColorType == 6 || (ColorType == 3 && !Trns.empty());
  for (size_t I = 0; I < N; ++I) {
    const uint8_t* S = &Px[I * BPP];
    if (ColorType == 3) {
      const size_t Idx = S[0];
      if (Idx * 3 + 2 >= Palette.size()) Bad("PNG palette");
      FData.insert(FData.end(), {Palette[Idx * 3], Palette[Idx * 3 + 1], Palette[Idx * 3 + 2]});
      // tRNS may list fewer entries than the palette; the remaining colours are opaque.
      if (HasAlpha) FAlpha.push_back(Idx < Trns.size() ? Trns[Idx] : 255);
      continue;
    }
    // 16-bit samples are stored high byte first, so stepping by 2 and taking the first byte
    // reduces them to 8 bits.
    for (int K = 0; K < FComponents; ++K) FData.push_back(S[static_cast<size_t>(K) * Step]);
    if (HasAlpha) FAlpha.push_back(S[static_cast<size_t>(FComponents) * Step]);
  }
  FJPEG = false;
}

TOmPDFRef* TOmPDFImage::AddToDocument(TOmPDFDocument& ADocument) const {
  if (Empty()) Bad("no picture loaded");
  TOmPDFFile& F = ADocument.GetPDFFile();
  auto Image = [&](const TBytes& AData, int AComponents, bool AJPEG, TOmPDFRef* AMask) {
    TOmPDFStream* S = CreateStream(F);
    TOmPDFDictionary* D = S->GetDict();
    D->SetRender(true);
    D->AddName("Type", "XObject", false);
    D->AddName("Subtype", "Image", false);
    D->AddInt("Width", false, FWidth);
    D->AddInt("Height", false, FHeight);
    D->AddName("ColorSpace", AComponents == 3 ? "DeviceRGB" : "DeviceGray", false);
    D->AddInt("BitsPerComponent", false, 8);
    if (AMask) D->Add("SMask", AMask);
    S->SetBefore(BytesOf("\r\n"));
    S->SetStream(AData);
    if (AJPEG)
      D->AddName("Filter", "DCTDecode", false);
    else
      CompressStream(S, false);
    return ADocument.CreateReference(*ADocument.CreateIndirectObject(S));
  };
  // The mask goes in first because the picture's dictionary needs a reference to it.
  TOmPDFRef* Mask = FAlpha.empty() ? nullptr : Image(FAlpha, 1, false, nullptr);
  return Image(FData, FComponents, FJPEG, Mask);
}

} // namespace zq
