// PEM blocks and PKCS#8 keys from arbitrary octets, with the pass phrase the seeds were made
// with. Invariants: only EFerrotypeError escapes; every result is one of the reader's codes; a
// failed decode leaves no output behind.
#include <cstdint>
#include <cstdlib>

#include "pki/ZQPEM.h"
#include "pki/ZQPKCS8.h"
#include "pki/ZQX509.h"

using namespace zq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TByteSpan Input(Data, Size);
  try {
    TSecureBytes Out;
    std::string Label;
    const int Result = pem::Decode(Input, Out, Label, "secret");
    if (Result < 0 || (Result != 0 && (Result < PEM_DECODE_RESULT_INVALID_FORMAT ||
                                       Result > PEM_DECODE_RESULT_UNKNOWN_CIPHER)))
      std::abort();
    if (Result != 0 && !Out.empty()) std::abort();
    pem::FindBlock(Input, "CERTIFICATE");
    pem::IsBase64Sequence(Input);
    pem::IsBase64UnicodeSequence(Input);

    TOmPKCS8PrivateKey Key;
    const int KeyResult = Key.LoadFromBuffer(Input, "secret");
    if (KeyResult != 0 && !Key.GetKeyInfo().GetPrivateKey().empty()) std::abort();
  } catch (const EFerrotypeError&) {
  }
  // The certificate entry points: a key is attached only when the load reports success.
  try {
    TOmX509Certificate Cert;
    const int Result = Cert.LoadFromBufferPEM(Input, "secret");
    if (Result != 0 && Cert.PrivateKeyExists()) std::abort();
    if (!Cert.IsEmpty() && !Cert.PrivateKeyExists()) {
      const int KeyResult = Cert.LoadKeyFromBufferPEM(Input, "secret");
      if ((KeyResult == 0) != Cert.PrivateKeyExists()) std::abort();
    }
  } catch (const EFerrotypeError&) {
  }
  try {
    (void)TOmX509Certificate::DetectCertFileFormat(Input);
  } catch (const EFerrotypeError&) {
    std::abort(); // detection answers, it never raises
  }
  return 0;
}
