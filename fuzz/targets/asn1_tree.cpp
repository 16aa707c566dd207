// Tree load of arbitrary octets. Invariants: nothing but EFerrotypeError escapes; whatever
// loads saves to an encoding that loads again and saves identically; and input that is plain
// DER (checked here independently of the library) loads and saves back octet for octet.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/ZQASN1Tree.h"

using namespace zq;

namespace {

// An independent check for the DER subset the tree reproduces exactly: single-octet tags with
// numbers below 31, definite minimal lengths, non-empty INTEGERs, BIT STRINGs with their
// unused-bit octet (0..7), at most AMaxDepth levels.
bool IsPlainDER(const uint8_t* AData, size_t ASize, int ADepth, int AMaxDepth) {
  size_t Pos = 0;
  while (Pos < ASize) {
    if (ADepth > AMaxDepth) return false;
    const uint8_t Id = AData[Pos++];
    if (Id == 0 || (Id & 0x1F) == 0x1F || Pos >= ASize) return false;
    uint64_t Len = AData[Pos++];
    if (Len == 0x80) return false;
    if (Len > 0x80) {
      const size_t Count = Len & 0x7F;
      if (Count > 8 || Count > ASize - Pos || AData[Pos] == 0) return false;
      Len = 0;
      for (size_t I = 0; I < Count; ++I) Len = (Len << 8) | AData[Pos++];
      if (Len < 0x80) return false;
    }
    if (Len > ASize - Pos) return false;
    if (Id == 0x02 && Len == 0) return false;
    if (Id == 0x03 && (Len == 0 || AData[Pos] > 7)) return false;
    if ((Id & 0x20) && !IsPlainDER(AData + Pos, static_cast<size_t>(Len), ADepth + 1, AMaxDepth))
      return false;
    Pos += static_cast<size_t>(Len);
  }
  return true;
}

TBytes SaveAll(const TOmASN1ConstrainedTag& ARoot) {
  TBytes Out;
  for (int I = 0; I < ARoot.Count(); ++I) Append(Out, ARoot.GetField(I)->SaveToBytes());
  return Out;
}

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    TOmASN1ConstrainedTag Root;
    const bool Loaded = Root.LoadFromBuffer(Data, static_cast<int64_t>(Size));
    // Depth 0 holds the top-level elements; the tree accepts children down to level 256.
    if (IsPlainDER(Data, Size, 0, 255)) {
      Check(Loaded);
      const TBytes Saved = SaveAll(Root);
      Check(Saved.size() == Size && (Size == 0 || std::memcmp(Saved.data(), Data, Size) == 0));
    }
    if (Loaded) {
      const TBytes Saved = SaveAll(Root);
      TOmASN1ConstrainedTag Again;
      Check(Again.LoadFromBuffer(Saved));
      Check(SaveAll(Again) == Saved);
    }
    TOmASN1ConstrainedTag Single;
    const int64_t Consumed = Single.LoadFromBufferSingle(Data, static_cast<int64_t>(Size));
    Check(Consumed <= static_cast<int64_t>(Size));
    uint8_t TagId = 0;
    TBytes Content;
    UnformatAttributeValue(TByteSpan(Data, Size), TagId, Content);
  } catch (const EFerrotypeError&) {
  }
  return 0;
}
