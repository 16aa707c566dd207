// SignedData reading and verification of arbitrary octets (what a PDF signature's Contents or a
// timestamp token holds). Invariants: nothing escapes; a failed load keeps nothing; a message
// that loads writes back as DER that loads again and writes back the same; the verifier answers
// one of its codes for every signer, and a valid signature implies a certificate.
#include <cstdint>
#include <cstdlib>

#include "cms/ZQMessages.h"
#include "cms/ZQPKCS7.h"
#include "crypto/ZQHashFunction.h"

using namespace zq;

namespace {

const TBytes& Content() {
  static const TBytes Value = BytesOf("fuzz content\n");
  return Value;
}

bool KnownVerifierCode(int ACode) {
  return ACode == 0 ||
         (ACode >= ZQ_MESSAGE_ERROR_NO_ENCRYPTED_DATA && ACode <= ZQ_MESSAGE_ERROR_DC_NO_PRESIGNED_DATA);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TByteSpan Input(Data, Size);
  TOmPKCS7Message Message;
  const int Result = Message.LoadFromBuffer(Input);
  if (Result != 0) {
    if (Result < ZQ_PKCS7_ERROR_INVALID_ASN_DATA || Result > ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED) std::abort();
    if (Message.GetMessage() || Message.GetSignedData().GetSignerCount() != 0) std::abort();
  } else {
    Message.SetUseUndefSize(false);
    const TBytes First = Message.SaveToBytes();
    TOmPKCS7Message Again;
    if (Again.LoadFromBuffer(First) != 0) std::abort();
    Again.SetUseUndefSize(false);
    if (Again.SaveToBytes() != First) std::abort();
  }

  TOmMessageVerifier Verifier;
  const int Code = Verifier.VerifyDigest(
      Input, [](int32_t AHash) { return TOmHashFunction::Hash(AHash, Content().data(), Content().size()); });
  if (!KnownVerifierCode(Code)) std::abort();
  for (const auto& R : Verifier.GetResults()) {
    if (!KnownVerifierCode(R.Result)) std::abort();
    if (R.SignatureValid && !R.Certificate) std::abort();
    if (R.Result == 0 && !(R.SignatureValid && R.MessageDigestValid)) std::abort();
  }
  (void)Verifier.Verify(Input, Content());
  return 0;
}
