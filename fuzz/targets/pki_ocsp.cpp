// OCSP requests and responses from arbitrary octets. Invariants: nothing but EFerrotypeError
// escapes; a failed load leaves the object empty; a loaded request writes CertIDs that read back
// equal; a loaded response answers Verify and FindResponse without raising, for issuers taken
// from its own certificates.
#include <cstdint>
#include <cstdlib>

#include "pki/ZQOCSP.h"
#include "pki/ZQX509.h"

using namespace zq;

namespace {

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

void Request(TByteSpan AData) {
  TOmOCSPRequest Request;
  try {
    Request.LoadFromBuffer(AData);
  } catch (const EOmOCSPError&) {
    Check(Request.GetCertIDs().empty() && Request.GetNonce().empty());
    return;
  }
  TBytes Written;
  try {
    Written = Request.SaveToBytes();
  } catch (const EOmOCSPError&) {
    return; // a CertID digest this code does not write
  }
  TOmOCSPRequest Again;
  Again.LoadFromBuffer(Written);
  Check(Again.GetCertIDs().size() == Request.GetCertIDs().size());
  for (size_t I = 0; I < Again.GetCertIDs().size(); ++I)
    Check(Again.GetCertIDs()[I].Matches(Request.GetCertIDs()[I]));
  Check(EqualBytes(Again.GetNonce(), Request.GetNonce()));
}

void Response(TByteSpan AData) {
  TOmOCSPResponse Response;
  try {
    Response.LoadFromBuffer(AData);
  } catch (const EOmOCSPError&) {
    Check(Response.IsEmpty() && Response.GetResponses().empty() && Response.GetCertificateCount() == 0);
    return;
  }
  TOmX509Certificate None;
  (void)Response.Verify(None);
  (void)Response.Verify(None, Response.GetNonce());
  for (int I = 0; I < Response.GetCertificateCount(); ++I) {
    const TOmX509Certificate& Issuer = Response.GetCertificate(I);
    (void)OCSPVerificationResultText(Response.Verify(Issuer, Response.GetNonce()));
    for (int J = 0; J < Response.GetCertificateCount(); ++J)
      (void)Response.FindResponse(Response.GetCertificate(J), Issuer);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Request(TByteSpan(Data, Size));
  Response(TByteSpan(Data, Size));
  return 0;
}
