#include "app/ZQTimestampSetup.h"

#include "cms/ZQPKCS7.h"
#include "crypto/ZQHashFunction.h"
#include "pdf/ZQPDFSecurity.h"

namespace zq {

TOmTimestampSetup::TOmTimestampSetup() {
  // One blocking exchange per signing: a minute of silence or two minutes in all end it.
  FHTTP.SetSocketTimeout(60000);
  FHTTP.SetRequestTimeout(120000);
  FTSP.SetHTTPClient(&FHTTP);
}

void TOmTimestampSetup::Configure(TOmPDFPublicKeySecurityHandler& AHandler, const std::string& AURL,
                                  int32_t AHash) {
  TOmTimestampOptions Options;
  Options.URL = AURL;
  Options.Hash = AHash;
  Configure(AHandler, Options);
}

void TOmTimestampSetup::Configure(TOmPDFPublicKeySecurityHandler& AHandler,
                                  const TOmTimestampOptions& AOptions) {
  TOmHTTPRequestParams& Params = FHTTP.GetRequestParameters();
  Params.Username = AOptions.User;
  Params.Password = AOptions.Password;
  FHTTP.SetHTTPProxyURL(AOptions.Proxy);
  if (!AOptions.ProxyPassword.empty()) FHTTP.SetHTTPProxyPassword(AOptions.ProxyPassword);
  FHTTP.SetUseEnvironmentProxy(AOptions.Proxy.empty());
  if (!AOptions.CAFile.empty()) FHTTP.GetTLSSettings().CAFile = AOptions.CAFile;
  FHTTP.SetOnCancelCheck(AOptions.Cancelled);
  FTSP.SetURL(AOptions.URL);
  FTSP.SetHashAlgorithm(AOptions.Hash != 0 ? AOptions.Hash : ZQ_ALGORITHM_DGST_SHA256);
  FTSP.SetIncludeCertificates(true);
  AHandler.SetOnUnsignedAttributes(MakeTimestampHook(FTSP));
}

TOmSignatureTimestamp ReadSignatureTimestamp(TByteSpan AContents) {
  TOmSignatureTimestamp Result;
  // The message is read in DER or BER, up to the end of its one element: the rest of Contents is
  // the placeholder's zero padding.
  TOmPKCS7Message Message;
  if (Message.LoadFromBuffer(AContents) != 0 || Message.GetContentType() != ctSignedData ||
      Message.GetSignedData().GetSignerCount() < 1)
    return Result;
  const TOmPKCS7Signer& Signer = *Message.GetSignedData().GetSigner(0);
  const TOmPKCS7Attributes& Unsigned = Signer.GetUnauthenticatedAttributes();
  const int Index = Unsigned.FindAttribute(TimeStampTokenAttributeOID());
  if (Index < 0 || Unsigned.GetValues(Index).empty()) return Result;
  Result.Present = true;
  TOmClientTSPInfo Info;
  // Report every finding rather than stop at the first.
  Info.SetIgnoreBadSignature(true);
  const int Code = Info.ParseCMS(Unsigned.GetValues(Index)[0]);
  Result.Time = Info.GetTime();
  Result.TSAName = Info.GetTSADisplayName();
  Result.TokenValid = Code == 0 && Info.GetSignatureValid();
  // RFC 3161 appendix A: the token's imprint is over the signature value.
  const int32_t Algorithm = Info.GetHashAlgorithm();
  if (Code == 0 && TOmHashFunction::IsAlgorithmSupported(Algorithm)) {
    const TBytes& Value = Signer.GetEncryptedDigest();
    Result.CoversSignature = ValidateImprint(
        Algorithm, TOmHashFunction::Hash(Algorithm, Value.data(), Value.size()), Info.GetMessageImprint());
  }
  if (!Result.TokenValid || !Result.CoversSignature)
    Result.Detail =
        !Info.GetErrorText().empty() ? Info.GetErrorText() : "the token is not over this signature";
  return Result;
}

} // namespace zq
