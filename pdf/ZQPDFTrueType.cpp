/*
 * Rebuilds a TrueType font so that only the glyphs to keep retain their outlines, while every
 * glyph keeps its number. The source directory is read into views of the input, a worklist gathers
 * the glyphs to keep, and glyf and loca are written anew from them. The new directory and
 * checksums come last because they depend on the finished table bytes. Reads of font fields are
 * bounds-checked and throw EOmPDFError when they run past the end.
 */
#include "pdf/internal/ZQPDFTrueType.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pdf/ZQPDFCore.h"
#include "pdf/ZQPDFFonts.h"

namespace zq::truetype {

namespace {

[[noreturn]] void Bad(const char* AWhat) {
  throw EOmPDFError(ZQ_PDF_ERROR_INVALID_FONT, std::string("Invalid TrueType font: ") + AWhat);
}

uint16_t U16(TByteSpan A, size_t P) {
  if (P + 2 > A.size()) Bad("truncated");
  return static_cast<uint16_t>(A[P] << 8 | A[P + 1]);
}

uint32_t U32(TByteSpan A, size_t P) {
  if (P + 4 > A.size()) Bad("truncated");
  return uint32_t{A[P]} << 24 | uint32_t{A[P + 1]} << 16 | uint32_t{A[P + 2]} << 8 | A[P + 3];
}

void Put16(TBytes& A, uint16_t V) {
  A.insert(A.end(), {static_cast<uint8_t>(V >> 8), static_cast<uint8_t>(V)});
}
void Put32(TBytes& A, uint32_t V) {
  A.insert(A.end(), {static_cast<uint8_t>(V >> 24), static_cast<uint8_t>(V >> 16),
                     static_cast<uint8_t>(V >> 8), static_cast<uint8_t>(V)});
}

// Adds big-endian 32-bit words modulo 2^32. A last partial word counts as if padded with zeros, so
// the sum is the same before and after the table is padded in the file.
uint32_t CheckSum(TByteSpan A) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < A.size(); I += 4) {
    uint32_t W = 0;
    for (size_t K = 0; K < 4; ++K) W = W << 8 | (I + K < A.size() ? A[I + K] : 0);
    Sum += W;
  }
  return Sum;
}

} // namespace

TBytes SubsetTrueType(TByteSpan AFont, const std::set<uint16_t>& AGlyphs) {
  const uint16_t NumTables = U16(AFont, 4);
  std::map<std::string, TByteSpan> Tables;
  for (uint16_t I = 0; I < NumTables; ++I) {
    const size_t R = 12 + size_t{I} * 16;
    const uint32_t Off = U32(AFont, R + 8), Len = U32(AFont, R + 12);
    // Len is compared with what remains after Off because the 32-bit sum could wrap: 0xFFFFFFF0 +
    // 0x20 gives 0x10, which would pass a plain end check.
    if (Off > AFont.size() || Len > AFont.size() - Off) Bad("table outside the file");
    Tables[std::string(reinterpret_cast<const char*>(&AFont[R]), 4)] = AFont.subspan(Off, Len);
  }
  for (const char* Need : {"head", "maxp", "loca", "glyf", "hhea", "hmtx"})
    if (!Tables.count(Need)) Bad("required table missing");
  const TByteSpan Head = Tables["head"], Loca = Tables["loca"], Glyf = Tables["glyf"];
  const uint16_t NumGlyphs = U16(Tables["maxp"], 4);
  const bool LongLoca = U16(Head, 50) == 1;
  // Short loca entries hold half the byte offset, so a stored 100 means byte 200; long entries
  // hold the offset itself.
  auto Offset = [&](size_t G) -> size_t {
    return LongLoca ? U32(Loca, G * 4) : size_t{U16(Loca, G * 2)} * 2;
  };
  // A glyph ends where the next one starts, so loca needs NumGlyphs + 1 entries. Equal offsets
  // give an empty span, a glyph without an outline.
  auto GlyphData = [&](uint16_t G) -> TByteSpan {
    const size_t B = Offset(G), E = Offset(size_t{G} + 1);
    if (B > E || E > Glyf.size()) Bad("glyph outside glyf");
    return Glyf.subspan(B, E - B);
  };

  // The glyphs asked for and, transitively, the components of composite glyphs.
  std::set<uint16_t> Keep = {0};
  std::vector<uint16_t> Todo(AGlyphs.begin(), AGlyphs.end());
  while (!Todo.empty()) {
    const uint16_t G = Todo.back();
    Todo.pop_back();
    // Numbers beyond the font are dropped silently. A failed insert means the glyph was already
    // taken, which also ends cycles between composites.
    if (G >= NumGlyphs || !Keep.insert(G).second) continue;
    TByteSpan D = GlyphData(G);
    // A negative contour count marks a composite glyph. Its component records start after the
    // 10-byte glyph header.
    if (D.size() < 10 || static_cast<int16_t>(U16(D, 0)) >= 0) continue;
    size_t P = 10;
    for (int Guard = 0; Guard < 1024; ++Guard) {
      const uint16_t Flags = U16(D, P), Comp = U16(D, P + 2);
      Todo.push_back(Comp);
      // Steps over the flags, the component number and two arguments of a word or a byte each; the
      // transform after them takes 2, 4 or 8 bytes. Flags 0x0029 give 4 + 4 + 2 = 10 bytes and
      // announce another record.
      P += 4 + ((Flags & 0x0001) ? 4 : 2);
      if (Flags & 0x0008)
        P += 2;
      else if (Flags & 0x0040)
        P += 4;
      else if (Flags & 0x0080)
        P += 8;
      if (!(Flags & 0x0020)) break;
    }
  }
  Todo.clear();

  TBytes NewGlyf, NewLoca;
  for (uint32_t G = 0; G < NumGlyphs; ++G) {
    // Each glyph gets an entry, kept or not. A dropped one adds no data, so its start equals the
    // next start and it reads as empty.
    Put32(NewLoca, static_cast<uint32_t>(NewGlyf.size()));
    if (!Keep.count(static_cast<uint16_t>(G))) continue;
    TByteSpan D = GlyphData(static_cast<uint16_t>(G));
    NewGlyf.insert(NewGlyf.end(), D.begin(), D.end());
    while (NewGlyf.size() % 4) NewGlyf.push_back(0);
  }
  Put32(NewLoca, static_cast<uint32_t>(NewGlyf.size()));
  TBytes NewHead(Head.begin(), Head.end());
  if (NewHead.size() < 54) Bad("head too short");
  NewHead[50] = 0, NewHead[51] = 1; // long loca offsets
  std::memset(&NewHead[8], 0, 4);   // checkSumAdjustment, set below

  std::map<std::string, TBytes> Out;
  Out["head"] = NewHead;
  Out["loca"] = NewLoca;
  Out["glyf"] = NewGlyf;
  // hmtx and maxp can be copied unchanged because the glyph numbering is unchanged. Optional
  // tables are taken only when present.
  for (const char* Copy : {"hhea", "hmtx", "maxp", "cvt ", "fpgm", "prep", "OS/2"})
    if (auto It = Tables.find(Copy); It != Tables.end())
      Out[Copy] = TBytes(It->second.begin(), It->second.end());

  const auto N = static_cast<uint16_t>(Out.size());
  // Pow becomes the largest power of two not above N. With 10 tables it is 8 and Log is 3, so the
  // header's search fields are 128, 3 and 32.
  uint16_t Pow = 1, Log = 0;
  while (Pow * 2 <= N) Pow = static_cast<uint16_t>(Pow * 2), ++Log;
  TBytes F;
  Put32(F, 0x00010000);
  Put16(F, N);
  Put16(F, static_cast<uint16_t>(Pow * 16));
  Put16(F, Log);
  Put16(F, static_cast<uint16_t>(N * 16 - Pow * 16));
  size_t Offset0 = 12 + size_t{N} * 16;
  size_t HeadAt = 0;
  for (const auto& [Tag, Data] : Out) { // std::map: tags in ascending order, as required
    F.insert(F.end(), Tag.begin(), Tag.end());
    Put32(F, CheckSum(Data));
    Put32(F, static_cast<uint32_t>(Offset0));
    Put32(F, static_cast<uint32_t>(Data.size()));
    if (Tag == "head") HeadAt = Offset0;
    // The directory records the unpadded length, but the next offset is rounded up to 4: a 54-byte
    // table advances it by 56. The loop that writes the data must pad in the same way and order.
    Offset0 += (Data.size() + 3) & ~size_t{3};
  }
  for (const auto& [Tag, Data] : Out) {
    F.insert(F.end(), Data.begin(), Data.end());
    while (F.size() % 4) F.push_back(0);
  }
  // Taken over the whole file while the adjustment field is still zero; storing the difference
  // brings the file's total to 0xB1B0AFBA.
  const uint32_t Adjust = 0xB1B0AFBAu - CheckSum(F);
  for (int K = 0; K < 4; ++K)
    F[HeadAt + 8 + static_cast<size_t>(K)] = static_cast<uint8_t>(Adjust >> (24 - 8 * K));
  return F;
}

} // namespace zq::truetype
