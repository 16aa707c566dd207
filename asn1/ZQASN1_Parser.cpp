/*
 * Walks ASN.1 input as a series of events: Parse calls ParseElement repeatedly, which decodes one
 * identifier and length, reports them through FOnTagHeader and FOnTag, and recurses into
 * definite-length constructed content. Octets come from FSource or from the FOnRead and FOnSkip
 * callbacks, as FUseSource selects, and the read helpers hide the difference. Input may end
 * quietly only where a top-level identifier octet is expected; running out anywhere later throws.
 * By clearing its validity flag, an FOnTag handler has the content of a definite-length
 * constructed element skipped instead of parsed.
 */
#include "asn1/ZQASN1.h"

#include <algorithm>
#include <cstring>

namespace zq {

namespace {

[[noreturn]] void ShortRead() {
  throw EOmASN1ReadError(ERROR_ASN1_INVALID_STRUCTURE, "Invalid ASN1 sequence");
}

// Content read through OnRead grows with what actually arrives, so a forged length cannot make
// us allocate more than the source delivers.
constexpr uint64_t CReadPiece = 65536;

} // namespace

// Returns false at the end of input rather than throwing, so each caller decides whether ending
// there is legal. The callback overwrites Size with the count it delivered, and a missing callback
// counts as end of input.
bool TOmASN1Parser::ReadOctet(uint8_t& AValue) {
  if (FUseSource) {
    if (FSourcePos >= FSource.size()) return false;
    AValue = FSource[FSourcePos++];
    return true;
  }
  if (!FOnRead) return false;
  uint64_t Size = 1;
  FOnRead(&AValue, Size);
  if (Size > 1) ShortRead();
  return Size == 1;
}

void TOmASN1Parser::ReadExact(void* ABuffer, uint64_t ASize) {
  if (ASize == 0) return;
  if (FUseSource) {
    // Subtracting keeps the test free of overflow for a huge ASize, and relies on FSourcePos never
    // passing FSource.size().
    if (ASize > FSource.size() - FSourcePos) ShortRead();
    std::memcpy(ABuffer, FSource.data() + FSourcePos, static_cast<size_t>(ASize));
    FSourcePos += static_cast<size_t>(ASize);
    return;
  }
  // The callback is asked once; a partial delivery is an error and is not retried.
  uint64_t Size = ASize;
  if (FOnRead) FOnRead(ABuffer, Size);
  if (!FOnRead || Size != ASize) ShortRead();
}

void TOmASN1Parser::SkipExact(uint64_t ACount) {
  if (ACount == 0) return;
  if (FUseSource) {
    if (ACount > FSource.size() - FSourcePos) ShortRead();
    FSourcePos += static_cast<size_t>(ACount);
    return;
  }
  uint64_t Count = ACount;
  if (FOnSkip) FOnSkip(Count);
  if (!FOnSkip || Count != ACount) ShortRead();
}

// The result points into FSource, leaving AStore untouched, or into AStore when reading through
// the callback. It is therefore valid only as long as that storage is.
const uint8_t* TOmASN1Parser::ReadContent(uint64_t ASize, TSecureBytes& AStore) {
  if (FUseSource) {
    if (ASize > FSource.size() - FSourcePos) ShortRead();
    const uint8_t* Data = FSource.data() + FSourcePos;
    FSourcePos += static_cast<size_t>(ASize);
    return Data;
  }
  AStore.clear();
  for (uint64_t Done = 0; Done < ASize;) {
    const uint64_t Piece = std::min(CReadPiece, ASize - Done);
    AStore.resize(static_cast<size_t>(Done + Piece));
    ReadExact(AStore.data() + Done, Piece);
    Done += Piece;
  }
  return AStore.data();
}

void TOmASN1Parser::FireTag(asn1TagType ATagType, bool AConstructed, const uint8_t* ATagNum, int ATagNumSize,
                            uint64_t ASize, const uint8_t* AData, int AUnusedBits, bool& AValid) {
  if (FOnTag && AValid)
    FOnTag(*this, ATagType, AConstructed, ATagNum, ATagNumSize, ASize, AData, AUnusedBits, AValid);
}

void TOmASN1Parser::Parse() {
  // An exception inside a nested element skips the matching decrement, so a fresh run must reset
  // the depth.
  FCurrDepth = 0;
  while (ParseElement() >= 0) {
  }
}

// Returns the octets consumed by one element, or -1 if there was no identifier octet. For an
// indefinite length that is the header alone: the children and the closing 00 00 then come back
// from later calls as elements of their own.
int64_t TOmASN1Parser::ParseElement() {
  if (FCurrDepth > ZQ_MAX_ASN1_DEPTH)
    throw EOmASN1Error(ERROR_ASN1_TAG_DEPTH_OVER_LIMIT, "Maximal ASN.1 tag depth exceeded");
  FReadSize = 1;
  uint8_t Id = 0;
  if (!ReadOctet(Id)) return -1;

  // X.690 §8.1.5: end-of-contents is 00 00.
  if (Id == 0x00) {
    uint8_t Second = 0xFF;
    if (!ReadOctet(Second) || Second != 0x00)
      throw EOmASN1Error(ERROR_ASN1_INVALID_STRUCTURE, "Invalid ASN1 Sequence");
    FReadSize = 2;
    if (FRaiseOnEOC) {
      bool Valid = true;
      FireTag(asn1tEOC, false, &Id, 1, 0, nullptr, 0, Valid);
    }
    return 2;
  }

  const auto TagType = static_cast<asn1TagType>(Id >> 6);
  const bool Constructed = (Id & 0x20) != 0;
  uint8_t TagNum[asn1MaxTagSize];
  int TagNumSize = 1;
  TagNum[0] = Id & 0x1F;
  uint64_t HeaderLen = 1;
  if (TagNum[0] == 0x1F) {
    // X.690 §8.1.2.4: base-128 digits, most significant first; repacked into octets, least
    // significant first.
    uint8_t Digits[asn1MaxTagSize * 8 / 7 + 2];
    int DigitCount = 0;
    uint8_t Octet = 0;
    do {
      if (!ReadOctet(Octet)) ShortRead();
      ++HeaderLen;
      if (DigitCount >= static_cast<int>(sizeof(Digits)))
        throw EOmASN1Error(ERROR_ASN1_INVALID_LENGTH_VALUE, "Tag size too large");
      Digits[DigitCount++] = Octet & 0x7F;
    } while (Octet & 0x80);
    std::memset(TagNum, 0, sizeof(TagNum));
    // Bit counts from the least significant end. Tag octets 81 00 give digits 1 and 0, so the 1
    // lands on bit 7 and TagNum becomes 80 00, with TagNumSize (14 + 7) / 8 = 2.
    int Bit = 0;
    for (int I = DigitCount - 1; I >= 0; --I)
      for (int B = 0; B < 7; ++B, ++Bit) {
        if ((Digits[I] >> B) & 1) {
          if (Bit / 8 >= asn1MaxTagSize)
            throw EOmASN1Error(ERROR_ASN1_INVALID_LENGTH_VALUE, "Tag size too large");
          TagNum[Bit / 8] = static_cast<uint8_t>(TagNum[Bit / 8] | (1 << (Bit % 8)));
        }
      }
    TagNumSize = std::max(1, (Bit + 7) / 8);
    if (TagNumSize > asn1MaxTagSize)
      throw EOmASN1Error(ERROR_ASN1_INVALID_LENGTH_VALUE, "Tag size too large");
  }

  uint8_t LengthOctet = 0;
  if (!ReadOctet(LengthOctet)) ShortRead();
  ++HeaderLen;
  uint64_t Size = 0;
  bool Indefinite = false;
  if (LengthOctet == 0x80) {
    // X.690 §8.1.3.6.1: the indefinite form is for constructed encodings only.
    if (!Constructed) throw EOmASN1Error(ERROR_ASN1_INVALID_STRUCTURE, "Invalid ASN1 sequence");
    Indefinite = true;
  } else if (LengthOctet < 0x80) {
    Size = LengthOctet;
  } else {
    // Long form: the low seven bits count the length octets. For 82 01 00, Count is 2, Size
    // becomes 256 and HeaderLen 4 with a one-octet tag. Eight octets are the most that fit Size.
    const int Count = LengthOctet & 0x7F;
    if (Count > 8) throw EOmASN1Error(ERROR_ASN1_INVALID_LENGTH_VALUE, "Block size too large");
    for (int I = 0; I < Count; ++I) {
      uint8_t Octet = 0;
      if (!ReadOctet(Octet)) ShortRead();
      Size = (Size << 8) | Octet;
    }
    HeaderLen += static_cast<uint64_t>(Count);
  }

  int UnusedBits = 0;
  uint64_t ContentLead = 0;
  if (Id == 0x03) {
    // X.690 §8.6.2: the initial octet (unused bits, 0..7) is always present.
    uint8_t Unused = 0;
    if (Size == 0 || !ReadOctet(Unused) || Unused > 7)
      throw EOmASN1Error(ERROR_ASN1_INVALID_STRUCTURE, "Invalid ASN1 sequence");
    UnusedBits = Unused;
    ContentLead = 1;
    // From here Size covers only the bits themselves, and ContentLead restores the octet in the
    // total. For 03 02 05 A0, Size drops to 1, UnusedBits is 5 and the total is 2 + 1 + 1 = 4.
    --Size;
  }
  // Bounded by what the source still holds after the header; the cap also keeps the sums below
  // from overflowing.
  if (Size > FMaxDataLength || Size > (UINT64_MAX >> 2) || (FUseSource && Size > FSource.size() - FSourcePos))
    throw EOmASN1ReadError(ERROR_ASN1_INVALID_LENGTH_VALUE, "Invalid size");

  if (FOnTagHeader) FOnTagHeader(*this, Id, Indefinite, static_cast<int>(HeaderLen), Size);

  bool Valid = true;
  if (!Constructed) {
    const uint8_t* Data = nullptr;
    // Content copied here (read from a stream, or an INTEGER reversed) may be part of a key.
    TSecureBytes Store;
    if (Size > 0) {
      // An oversized value is still reported, with its real Size but null data. A limit of 0
      // disables skipping, and tag number INTEGER is exempt in any class.
      const bool SkipIt = FMaxSimpleTagLength != 0 && Size > static_cast<uint64_t>(FMaxSimpleTagLength) &&
                          (Id & 0x1F) != asn1Integer;
      if (SkipIt) {
        SkipExact(Size);
      } else {
        Data = ReadContent(Size, Store);
        if (asn1RevertReadInts && Id == asn1Integer) {
          // Store is empty when Data points into FSource; copying first keeps the reversal from
          // altering the caller's input.
          if (Store.empty()) Store.assign(Data, Data + Size);
          std::reverse(Store.begin(), Store.end());
          Data = Store.data();
        }
      }
    }
    // Data may point into Store, which dies with this block, so a handler must copy what it wants
    // to keep.
    FireTag(TagType, false, TagNum, TagNumSize, Size, Data, UnusedBits, Valid);
  } else {
    FireTag(TagType, true, TagNum, TagNumSize, Size, nullptr, 0, Valid);
    if (!Indefinite && Size > 0) {
      if (Valid) {
        ++FCurrDepth;
        uint64_t Consumed = 0;
        while (Consumed < Size) {
          const int64_t Child = ParseElement();
          // The parent promised more content, so the -1 that ends a top-level run is an error
          // here.
          if (Child < 0) throw EOmASN1Error(ERROR_ASN1_UNEXPECTED_STREAM_END, "Unexpected stream end");
          Consumed += static_cast<uint64_t>(Child);
          // A child may not reach past its parent's declared end.
          if (Consumed > Size) throw EOmASN1Error(ERROR_ASN1_INVALID_STREAM_DATA, "Invalid stream data");
        }
        --FCurrDepth;
        bool EndValid = true;
        // A null tag number with size 0 marks the end of a constructed element; it is sent only
        // after definite, non-empty content that was parsed.
        FireTag(asn1tUniversal, false, nullptr, 0, 0, nullptr, 0, EndValid);
      } else {
        SkipExact(Size);
      }
    }
  }
  const uint64_t Total = HeaderLen + ContentLead + Size;
  // Set last because the nested calls have overwritten FReadSize with their own sizes.
  FReadSize = Total;
  return static_cast<int64_t>(Total);
}

} // namespace zq
