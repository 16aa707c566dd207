// Certificate parsing of arbitrary octets. Invariants: nothing but EFerrotypeError escapes; a
// failed load leaves the certificate empty; a loaded certificate keeps exactly the octets it
// occupied, reloads from them to an equal certificate, and its names, algorithm identifiers and
// extensions can be written and described.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pki/ZQX509.h"

using namespace zq;

namespace {

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

void Exercise(const TOmX509Certificate& ACert) {
  const TByteSpan DER = ACert.GetCertificateBinary();
  TOmX509Certificate Again;
  Again.LoadFromBuffer(DER);
  Check(Again.Equals(ACert) && Again.SameCertificate(ACert));
  Check(EqualBytes(Again.GetCertificateBinary(), DER));
  Check(ACert.GetTBSOffset() + ACert.GetTBSSize() <= DER.size());
  // Names are written back as they were read.
  TOmRelativeDistinguishedName Name;
  Name.LoadFromBuffer(ACert.GetSubjectRDN().SaveToBytes());
  Check(CompareRDN(Name, ACert.GetSubjectRDN()));
  (void)ACert.GetSubjectRDN().SaveToDNString();
  (void)CompareRDNAsStrings(ACert.GetIssuerRDN(), ACert.GetSubjectRDN());
  for (const TOmCustomExtension* Ext : ACert.GetExtensions().GetInOrder()) (void)Ext->ToText();
  if (const TOmAlgorithmIdentifier* Alg = ACert.GetSignatureAlgorithmIdentifier()) {
    try {
      (void)Alg->SaveToBytes();
      (void)Alg->Clone();
    } catch (const EOmAlgorithmIdentifierError&) {
    }
  }
  (void)ACert.SelfSigned();
  TOmX509Certificate Copy;
  ACert.Clone(Copy, false);
  Check(Copy.SameCertificate(ACert));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TOmX509Certificate Cert;
  try {
    Cert.LoadFromBuffer(Data, Size);
  } catch (const EFerrotypeError&) {
    Check(Cert.IsEmpty() && Cert.GetSubjectRDN().GetCount() == 0 && Cert.GetKeyMaterial() == nullptr);
  }
  try {
    if (!Cert.IsEmpty()) {
      Check(Cert.GetCertificateSize() <= Size);
      Exercise(Cert);
    }
    (void)TOmX509Certificate::DetectCertFileFormat(TByteSpan(Data, Size));
    TOmAlgorithmIdentifier::CreateFromBuffer(TByteSpan(Data, Size));
  } catch (const EFerrotypeError&) {
  }
  return 0;
}
