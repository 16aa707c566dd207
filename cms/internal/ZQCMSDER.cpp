/*
 * Gives the CMS code checked access to loaded ASN.1 trees: tags are narrowed to constructed or
 * primitive ones, and their bytes are cut out of the buffer the tree was loaded from. Byte access
 * pairs a tag with that same source buffer, since the spans returned are views into it. The
 * narrowing functions pass null through, so lookups can be chained and tested once at the end.
 */
#include "cms/internal/ZQCMSDER.h"

#include <algorithm>

#include "asn1/ZQASN1.h"
#include "cms/ZQPKCS7Utils.h"
#include "pki/ZQX509.h"

namespace zq::cmsder {

const TOmASN1ConstrainedTag* Constructed(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept {
  // The flag is tested before the cast because static_cast makes no check at run time.
  if (!ATag || !ATag->GetConstrained() || ATag->GetTagId() != ATagId) return nullptr;
  return static_cast<const TOmASN1ConstrainedTag*>(ATag);
}

const TOmASN1SimpleTag* Primitive(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept {
  if (!ATag || ATag->GetConstrained() || ATag->GetTagId() != ATagId) return nullptr;
  return static_cast<const TOmASN1SimpleTag*>(ATag);
}

TByteSpan ContentBytes(const TOmASN1CustomTag& ATag, TByteSpan ASource) {
  const TByteSpan All = TagBytes(ATag, ASource);
  const auto Header = static_cast<size_t>(ATag.GetTagHeaderSize());
  // Without this test the unsigned subtraction below would wrap to a huge size.
  if (Header > All.size()) throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INTERNAL_ERROR, "Element outside its source");
  size_t Size = All.size() - Header;
  // Indefinite length ends with two zero octets, which belong to the encoding but not to the
  // contents.
  if (ATag.GetUndefSize() && Size >= 2) Size -= 2;
  return All.subspan(Header, Size);
}

void IssuerAndSerialOf(const TOmX509Certificate& ACertificate, TBytes& AName, TBytes& ASerial) {
  // TBSCertificate ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
  //   serialNumber CertificateSerialNumber, signature AlgorithmIdentifier, issuer Name, ... }
  const TByteSpan Cert = ACertificate.GetCertificateBinary();
  TOmASN1ConstrainedTag Root;
  if (Root.LoadFromBufferSingle(Cert.data(), static_cast<int64_t>(Cert.size())) < 0)
    throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INVALID_ISSUER, "The certificate cannot be read");
  const auto* Outer = Constructed(Root.GetField(0), ZQ_ASN1_SEQUENCE);
  const auto* TBS = Outer ? Constructed(Outer->GetField(0), ZQ_ASN1_SEQUENCE) : nullptr;
  if (!TBS || TBS->Count() < 4)
    throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INVALID_ISSUER, "The certificate cannot be read");
  // With the [0] version present the serial is field 1 and the issuer field 3; without it they are
  // fields 0 and 2. The count of 4 tested above covers the higher index.
  const int First = TBS->GetField(0)->GetTagId() == ZQ_ASN1_A0 ? 1 : 0;
  const auto* Serial = Primitive(TBS->GetField(First), ZQ_ASN1_INTEGER);
  const auto* Name = Constructed(TBS->GetField(First + 2), ZQ_ASN1_SEQUENCE);
  if (!Serial || !Name) throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INVALID_ISSUER, "The certificate cannot be read");
  const TByteSpan NameBytes = TagBytes(*Name, Cert);
  const TByteSpan SerialBytes = ContentBytes(*Serial, Cert);
  // Both outputs are written only after every check has passed, so a certificate that cannot be
  // read leaves them unchanged.
  AName.assign(NameBytes.begin(), NameBytes.end());
  ASerial.assign(SerialBytes.begin(), SerialBytes.end());
}

bool ReadTime(TByteSpan AElement, double& ATime) { return ReadASN1Time(AElement, ATime); }

bool CopyOut(const TBytes& AOut, void* ABuffer, size_t& ASize) {
  // The capacity in ASize must be read before it is overwritten with the needed length. A null
  // buffer returns false and still reports that length.
  const bool Fits = ABuffer && ASize >= AOut.size();
  if (Fits) std::copy(AOut.begin(), AOut.end(), static_cast<uint8_t*>(ABuffer));
  ASize = AOut.size();
  return Fits;
}

bool ReadSmallInteger(const TOmASN1CustomTag* ATag, uint32_t& AValue) {
  const auto* Int = Primitive(ATag, ZQ_ASN1_INTEGER);
  if (!Int) return false;
  const TBytes Content = Int->GetContent();
  // A set top bit means a negative INTEGER, so the largest value accepted is 0x7FFFFFFF. Contents
  // 01 00 give 256.
  if (Content.empty() || Content.size() > 4 || (Content[0] & 0x80) != 0) return false;
  AValue = 0;
  for (uint8_t B : Content) AValue = (AValue << 8) | B;
  return true;
}

} // namespace zq::cmsder
