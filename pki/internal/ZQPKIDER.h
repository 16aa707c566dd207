#pragma once

// A strict DER walker over spans, which also takes the BER indefinite lengths that NSS writes, for the
// certificate-file readers. It copies nothing: decrypted key material is parsed where it lies (in wiped
// buffers) instead of being copied into a tag tree whose memory is not wiped. Every malformed element raises
// EOmDERFormatError, which the readers turn into their result codes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ZQUtils.h"

namespace zq::pkiinternal {

ZQ_DECLARE_ERROR(EOmDERFormatError, EFerrotypeError);

constexpr uint8_t CTagBoolean = 0x01;
constexpr uint8_t CTagInteger = 0x02;
constexpr uint8_t CTagBitString = 0x03;
constexpr uint8_t CTagOctetString = 0x04;
constexpr uint8_t CTagConstructedOctetString = 0x24;
constexpr uint8_t CTagNull = 0x05;
constexpr uint8_t CTagEnumerated = 0x0A;
constexpr uint8_t CTagOID = 0x06;
constexpr uint8_t CTagSequence = 0x30;
constexpr uint8_t CTagSet = 0x31;
constexpr uint8_t CTagContext0 = 0xA0;

struct TDERElement {
  uint8_t Tag = 0;
  TByteSpan Content;
  TByteSpan Whole; // header and content
  bool IsConstructed() const noexcept { return (Tag & 0x20) != 0; }
};

class TDERReader {
public:
  explicit TDERReader(TByteSpan AData) noexcept : FData(AData) {}
  TDERReader(TByteSpan AData, size_t APos, int ADepth) noexcept : FData(AData), FPos(APos), FDepth(ADepth) {}
  size_t GetPosition() const noexcept { return FPos; }
  bool AtEnd() const noexcept { return FPos >= FData.size(); }
  // The next element; raises at the end of data or on a malformed header.
  TDERElement Read();
  // The next element, which must carry ATag.
  TDERElement Read(uint8_t ATag);
  // True (and the element) when the next element carries ATag.
  bool ReadOptional(uint8_t ATag, TDERElement& AElement);

private:
  TByteSpan FData;
  size_t FPos = 0;
  int FDepth = 0; // nesting of indefinite-length elements around this reader
};

// Deepest nesting of indefinite-length elements accepted (NSS writes about six).
constexpr int CMaxIndefiniteDepth = 32;

// The single element that makes up AData (trailing octets are an error unless allowed).
TDERElement ReadSingle(TByteSpan AData, bool AAllowTrailing = false);
// The children of a constructed element.
std::vector<TDERElement> ReadChildren(const TDERElement& AElement);
// A SEQUENCE (or other constructed tag) with ACountMin..ACountMax children.
std::vector<TDERElement> ReadSequence(const TDERElement& AElement, size_t ACountMin, size_t ACountMax,
                                      uint8_t ATag = CTagSequence);
// An INTEGER that fits 63 bits, with its sign (two's complement, X.690 §8.3).
int64_t ReadInteger(const TDERElement& AElement);
// OCTET STRING content; a constructed one (BER, X.690 §8.7.3) is joined from its pieces.
TBytes ReadOctetString(const TDERElement& AElement);
// The same in wiped memory, for contents that may hold keys.
TSecureBytes ReadSecureOctetString(const TDERElement& AElement);
bool IsOID(const TDERElement& AElement, std::string_view ADotted);

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
struct TAlgorithmId {
  TByteSpan OID;        // contents octets
  TByteSpan Parameters; // the whole parameter element, or empty when absent
};
TAlgorithmId ReadAlgorithmId(const TDERElement& AElement);

// The octets of a BIT STRING whose length is a whole number of octets (signatures, keys).
TByteSpan ReadWholeOctetBitString(const TDERElement& AElement);

// The shape that certificates, CRLs and OCSP responses share (RFC 5280 §4.1, §5.1; RFC 6960 §4.2.1):
// SEQUENCE { tbs SEQUENCE, signatureAlgorithm AlgorithmIdentifier, signature BIT STRING, ... }.
struct TSignedParts {
  TDERElement TBS;       // signed as encoded
  TDERElement Algorithm; // the whole AlgorithmIdentifier
  TByteSpan Signature;
};
// AFields are the outer SEQUENCE's children, of which the first three are read.
TSignedParts ReadSignedParts(const std::vector<TDERElement>& AFields);

// The subject Name of a Certificate's DER, as encoded (RFC 5280 §4.1: the sixth field of
// tbsCertificate, counting the optional version).
TByteSpan CertificateSubjectName(TByteSpan ACertificate);

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE,
//   extnValue OCTET STRING } (RFC 5280 §4.1). Extensions is a SEQUENCE SIZE (1..MAX) OF it, each
// extension at most once (§4.2).
struct TExtensionParts {
  TByteSpan OID;
  bool Critical = false;
  TByteSpan Value; // the OCTET STRING's contents
};
std::vector<TExtensionParts> ReadExtensions(const TDERElement& AElement);

// An ENUMERATED that fits 63 bits (X.690 §8.4: encoded as an INTEGER).
int64_t ReadEnumerated(const TDERElement& AElement);
// An unsigned INTEGER's contents without the leading zero octets of the encoding (at least one octet
// remains), for ordering and comparing serial numbers.
TByteSpan MinimalUnsigned(TByteSpan AValue) noexcept;

// Minimal unsigned comparison of two INTEGER contents (leading zero octets ignored).
bool SameUnsigned(TByteSpan A, TByteSpan B) noexcept;

// Password forms. The PKCS#12 form is big-endian UCS-2 with a two-octet terminator (RFC 7292
// B.1); PEM and PKCS#5 take the UTF-8 octets (what OpenSSL writes) or one octet per UTF-16 code
// unit (its low 8 bits).
TSecureBytes PasswordUTF8(std::string_view APassword);
TSecureBytes PasswordLow8Bits(std::string_view APassword);
TSecureBytes PasswordBMP(std::string_view APassword);
// The distinct octet forms for PEM and PKCS#5, UTF-8 first.
std::vector<TSecureBytes> PasswordOctetForms(std::string_view APassword);

} // namespace zq::pkiinternal
