// PKCS#12 loading of arbitrary octets with the password the seeds were made with. Invariants:
// nothing escapes (the reader turns every fault into a code); a failed load keeps nothing; a
// successful one only reports keys that match by value.
#include <cstdint>
#include <cstdlib>

#include "pki/ZQPKCS12.h"
#include "pki/ZQX509.h"

using namespace zq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TByteSpan Input(Data, Size);
  IsPKCS12Structure(Input);
  TOmPKCS12Message Message;
  Message.SetPassword("secret");
  const int Result = Message.LoadFromBuffer(Input);
  if (Result != 0) {
    if (Result < ZQ_PKCS12_ERROR_INVALID_ASN_DATA || Result > ZQ_PKCS12_ERROR_UNSUPPORTED_CRL_TYPE)
      std::abort();
    if (!Message.GetCertificates().empty() || !Message.GetPrivateKeys().empty()) std::abort();
    return 0;
  }
  if (Message.GetPrivateKeys().size() != Message.GetPrivateKeyAlgorithms().size()) std::abort();
  bool AnyKeyMatches = false;
  for (size_t I = 0; I < Message.GetCertificates().size(); ++I) {
    const int Key = Message.FindKeyForCertificate(I);
    if (Key >= static_cast<int>(Message.GetPrivateKeys().size())) std::abort();
    AnyKeyMatches = AnyKeyMatches || Key >= 0;
  }
  // The certificate entry point on the same file: it succeeds only with a certificate, and holds
  // a private key only when one of the file's keys matched.
  try {
    TOmX509Certificate Cert;
    const int CertResult = Cert.LoadFromBufferPFX(Input, "secret");
    if (CertResult != 0 && (!Cert.IsEmpty() || Cert.PrivateKeyExists())) std::abort();
    if (CertResult == 0 && (Cert.IsEmpty() || (Cert.PrivateKeyExists() && !AnyKeyMatches))) std::abort();
  } catch (const EFerrotypeError&) {
  }
  return 0;
}
