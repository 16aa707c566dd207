/*
 * Walks BER/DER octets by position and hands out elements whose spans point into the caller's
 * buffer, so that buffer has to outlive them. TDERReader::Read decodes one header and steps over
 * the content; definite-length content is not looked into until a caller goes on with ReadChildren
 * or ReadSequence. The typed readers build on these, checking tags and counts before they use
 * content, and report malformed input by throwing. The OCTET STRING readers and the password
 * functions differ in that they return buffers of their own.
 */
#include "pki/internal/ZQPKIDER.h"

#include <cstdint>

#include "asn1/ZQASN1.h"
#include "common/ZQEncoding.h"

namespace zq::pkiinternal {

TDERElement TDERReader::Read() {
  const size_t Start = FPos;
  // The smallest element is two octets, such as 05 00. FPos stays at or below the size, so the
  // subtraction cannot wrap.
  if (FData.size() - FPos < 2) throw EOmDERFormatError("Truncated DER element");
  TDERElement Element;
  Element.Tag = FData[FPos++];
  if ((Element.Tag & 0x1F) == 0x1F) throw EOmDERFormatError("High tag numbers are not used here");
  // The loop below consumes end markers itself, so a zero tag seen here stands outside any open
  // indefinite-length element.
  if (Element.Tag == 0) throw EOmDERFormatError("Unexpected end-of-contents");
  uint64_t Length = FData[FPos++];
  if (Length == 0x80) {
    // X.690 §8.1.3.6: constructed content up to the end-of-contents octets 00 00.
    if (!Element.IsConstructed() || FDepth >= CMaxIndefiniteDepth)
      throw EOmDERFormatError("Invalid indefinite length");
    // Inner walks the same FData, not a subspan, so its positions are valid here too. Only
    // indefinite-length elements recurse, which lets FDepth bound the stack use.
    TDERReader Inner(FData, FPos, FDepth + 1);
    while (true) {
      const size_t At = Inner.GetPosition();
      if (FData.size() - At < 2) throw EOmDERFormatError("Missing end-of-contents");
      // Tested only between children, so zeros inside a child's content do not end the element.
      // For 30 80 05 00 00 00, At is 2, then 4: Content is the two octets 05 00 and FPos becomes
      // 6.
      if (FData[At] == 0 && FData[At + 1] == 0) {
        Element.Content = FData.subspan(FPos, At - FPos);
        FPos = At + 2;
        Element.Whole = FData.subspan(Start, FPos - Start);
        return Element;
      }
      Inner.Read();
    }
  }
  if (Length & 0x80) {
    const size_t Octets = Length & 0x7F;
    // Four length octets at most, so the shifts cannot overflow: 82 01 2C gives 300.
    if (Octets > 4 || FData.size() - FPos < Octets) throw EOmDERFormatError("Invalid DER length");
    Length = 0;
    for (size_t I = 0; I < Octets; ++I) Length = (Length << 8) | FData[FPos++];
  }
  // Compared in 64 bits before the casts below, so a large length is refused, not truncated.
  if (Length > FData.size() - FPos) throw EOmDERFormatError("DER length beyond the data");
  Element.Content = FData.subspan(FPos, static_cast<size_t>(Length));
  FPos += static_cast<size_t>(Length);
  Element.Whole = FData.subspan(Start, FPos - Start);
  return Element;
}

TDERElement TDERReader::Read(uint8_t ATag) {
  // On a mismatch the position has already moved past the element; ReadOptional peeks at the tag
  // instead and leaves the position alone.
  TDERElement Element = Read();
  if (Element.Tag != ATag) throw EOmDERFormatError("Unexpected DER tag");
  return Element;
}

bool TDERReader::ReadOptional(uint8_t ATag, TDERElement& AElement) {
  if (AtEnd() || FData[FPos] != ATag) return false;
  AElement = Read();
  return true;
}

TDERElement ReadSingle(TByteSpan AData, bool AAllowTrailing) {
  TDERReader Reader(AData);
  TDERElement Element = Reader.Read();
  if (!AAllowTrailing && !Reader.AtEnd()) throw EOmDERFormatError("Data after the DER element");
  return Element;
}

std::vector<TDERElement> ReadChildren(const TDERElement& AElement) {
  if (!AElement.IsConstructed()) throw EOmDERFormatError("Constructed element expected");
  std::vector<TDERElement> Children;
  TDERReader Reader(AElement.Content);
  while (!Reader.AtEnd()) Children.push_back(Reader.Read());
  return Children;
}

std::vector<TDERElement> ReadSequence(const TDERElement& AElement, size_t ACountMin, size_t ACountMax,
                                      uint8_t ATag) {
  if (AElement.Tag != ATag) throw EOmDERFormatError("Unexpected DER tag");
  std::vector<TDERElement> Children = ReadChildren(AElement);
  // Applied once all the children are parsed, so a malformed child is reported ahead of a wrong
  // count.
  if (Children.size() < ACountMin || Children.size() > ACountMax)
    throw EOmDERFormatError("Unexpected element count");
  return Children;
}

int64_t ReadInteger(const TDERElement& AElement) {
  if (AElement.Tag != CTagInteger || AElement.Content.empty()) throw EOmDERFormatError("INTEGER expected");
  TByteSpan Value = AElement.Content;
  const bool Negative = (Value[0] & 0x80) != 0;
  while (Value.size() > 1 && Value[0] == (Negative ? 0xFF : 0x00)) Value = Value.subspan(1);
  // The sign is taken before padding is stripped, so it has to be checked again at eight octets:
  // 00 80 followed by seven zeros is 2^63, which would turn negative.
  if (Value.size() > 8 || (Value.size() == 8 && ((Value[0] & 0x80) != 0) != Negative))
    throw EOmDERFormatError("INTEGER out of range");
  // Starting from all ones extends the sign: FF 7F is stripped to 7F and gives -129, while 00 80
  // gives 128.
  uint64_t Bits = Negative ? ~uint64_t{0} : 0;
  for (uint8_t Octet : Value) Bits = (Bits << 8) | Octet;
  return static_cast<int64_t>(Bits);
}

namespace {

template <class TOut> void AppendOctetString(const TDERElement& AElement, TOut& AOut, int ADepth) {
  if (AElement.Tag == CTagOctetString) {
    AOut.insert(AOut.end(), AElement.Content.begin(), AElement.Content.end());
    return;
  }
  // Depth is counted here because each ReadChildren call starts a new reader at depth zero.
  if (AElement.Tag != CTagConstructedOctetString || ADepth >= CMaxIndefiniteDepth)
    throw EOmDERFormatError("OCTET STRING expected");
  for (const TDERElement& Piece : ReadChildren(AElement)) AppendOctetString(Piece, AOut, ADepth + 1);
}

} // namespace

TBytes ReadOctetString(const TDERElement& AElement) {
  TBytes Result;
  AppendOctetString(AElement, Result, 0);
  return Result;
}

TSecureBytes ReadSecureOctetString(const TDERElement& AElement) {
  TSecureBytes Result;
  AppendOctetString(AElement, Result, 0);
  return Result;
}

bool IsOID(const TDERElement& AElement, std::string_view ADotted) {
  return AElement.Tag == CTagOID && EqualBytes(AElement.Content, OIDFromString(ADotted));
}

TAlgorithmId ReadAlgorithmId(const TDERElement& AElement) {
  const auto Fields = ReadSequence(AElement, 1, 2);
  if (Fields[0].Tag != CTagOID) throw EOmDERFormatError("OBJECT IDENTIFIER expected");
  TAlgorithmId Result;
  Result.OID = Fields[0].Content;
  // Whole keeps the header, so an explicit NULL stays as 05 00 and differs from absent parameters,
  // which leave the span empty.
  if (Fields.size() == 2) Result.Parameters = Fields[1].Whole;
  return Result;
}

TByteSpan ReadWholeOctetBitString(const TDERElement& AElement) {
  // The first content octet counts the unused bits of the last one, so only 0 is accepted; 00 AA
  // BB yields AA BB.
  if (AElement.Tag != CTagBitString || AElement.Content.empty() || AElement.Content[0] != 0)
    throw EOmDERFormatError("BIT STRING expected");
  return AElement.Content.subspan(1);
}

TSignedParts ReadSignedParts(const std::vector<TDERElement>& AFields) {
  if (AFields.size() < 3 || AFields[0].Tag != CTagSequence)
    throw EOmDERFormatError("Signed structure expected");
  // Called for its exceptions alone: the element is returned undecoded, but its shape has been
  // checked.
  ReadAlgorithmId(AFields[1]);
  return {AFields[0], AFields[1], ReadWholeOctetBitString(AFields[2])};
}

TByteSpan CertificateSubjectName(TByteSpan ACertificate) {
  const auto Fields = ReadSequence(ReadSingle(ACertificate, true), 3, 3);
  TDERReader TBS(Fields[0].Content);
  // Without a [0] version the first element is itself the serial number and is already consumed,
  // so nothing more is read before the signature field.
  if (TBS.Read().Tag == CTagContext0) TBS.Read(CTagInteger); // version, serialNumber
  TBS.Read(CTagSequence);                                    // signature
  TBS.Read(CTagSequence);                                    // issuer
  TBS.Read(CTagSequence);                                    // validity
  return TBS.Read(CTagSequence).Whole;
}

std::vector<TExtensionParts> ReadExtensions(const TDERElement& AElement) {
  std::vector<TExtensionParts> Result;
  for (const TDERElement& Item : ReadSequence(AElement, 1, SIZE_MAX)) {
    const auto Fields = ReadSequence(Item, 2, 3);
    if (Fields[0].Tag != CTagOID) throw EOmDERFormatError("OBJECT IDENTIFIER expected");
    TExtensionParts Ext;
    Ext.OID = Fields[0].Content;
    if (Fields.size() == 3) {
      if (Fields[1].Tag != CTagBoolean || Fields[1].Content.size() != 1)
        throw EOmDERFormatError("BOOLEAN expected");
      Ext.Critical = Fields[1].Content[0] != 0;
    }
    // back() is index 1 when critical is left out and index 2 when it is present.
    if (Fields.back().Tag != CTagOctetString) throw EOmDERFormatError("OCTET STRING expected");
    Ext.Value = Fields.back().Content;
    for (const TExtensionParts& Seen : Result)
      if (EqualBytes(Seen.OID, Ext.OID)) throw EOmDERFormatError("Duplicate extension");
    Result.push_back(Ext);
  }
  return Result;
}

int64_t ReadEnumerated(const TDERElement& AElement) {
  if (AElement.Tag != CTagEnumerated) throw EOmDERFormatError("ENUMERATED expected");
  TDERElement AsInteger = AElement;
  // Only the copy is retagged, to pass ReadInteger's tag check; the content span is shared.
  AsInteger.Tag = CTagInteger;
  return ReadInteger(AsInteger);
}

// One octet remains even for zero: 00 00 becomes 00, and 00 8F becomes 8F.
TByteSpan MinimalUnsigned(TByteSpan AValue) noexcept {
  while (AValue.size() > 1 && AValue[0] == 0) AValue = AValue.subspan(1);
  return AValue;
}

// Strips every leading zero, unlike MinimalUnsigned, so empty contents and 00 compare equal.
bool SameUnsigned(TByteSpan A, TByteSpan B) noexcept {
  while (!A.empty() && A[0] == 0) A = A.subspan(1);
  while (!B.empty() && B[0] == 0) B = B.subspan(1);
  return EqualBytes(A, B);
}

namespace {

// UTF-16 code units of the password, in a buffer that is wiped.
std::vector<char16_t, TSecureAllocator<char16_t>> CodeUnits(std::string_view APassword) {
  std::u16string Units = Utf8ToUtf16(APassword);
  std::vector<char16_t, TSecureAllocator<char16_t>> Result(Units.begin(), Units.end());
  // The converted string lies in ordinary memory, so it is wiped as soon as its units are copied.
  SecureZero(Units.data(), Units.size() * sizeof(char16_t));
  return Result;
}

} // namespace

TSecureBytes PasswordUTF8(std::string_view APassword) {
  return TSecureBytes(APassword.begin(), APassword.end());
}

TSecureBytes PasswordLow8Bits(std::string_view APassword) {
  TSecureBytes Result;
  // Drops the high octet: U+20AC becomes AC, and a character outside the BMP gives two octets, one
  // per surrogate.
  for (char16_t Unit : CodeUnits(APassword)) Result.push_back(static_cast<uint8_t>(Unit & 0xFF));
  return Result;
}

// "A" becomes 00 41 00 00, and an empty password still gives the two terminator octets.
TSecureBytes PasswordBMP(std::string_view APassword) {
  TSecureBytes Result;
  for (char16_t Unit : CodeUnits(APassword)) {
    Result.push_back(static_cast<uint8_t>(Unit >> 8));
    Result.push_back(static_cast<uint8_t>(Unit & 0xFF));
  }
  Result.push_back(0);
  Result.push_back(0);
  return Result;
}

std::vector<TSecureBytes> PasswordOctetForms(std::string_view APassword) {
  std::vector<TSecureBytes> Forms;
  Forms.push_back(PasswordUTF8(APassword));
  TSecureBytes Low = PasswordLow8Bits(APassword);
  // An ASCII password has the same octets in both forms and is returned once; U+00E9 gives C3 A9
  // and E9, so both are kept.
  if (Low != Forms[0]) Forms.push_back(std::move(Low));
  return Forms;
}

} // namespace zq::pkiinternal
