#include "net/ZQHTTPTSPClient.h"

#include "common/ZQStreams.h"
#include "net/ZQHTTPSClient.h"

namespace zq {

namespace {

bool AcceptedContentType(std::string AValue) {
  const size_t Semicolon = AValue.find(';');
  if (Semicolon != std::string::npos) AValue.resize(Semicolon);
  while (!AValue.empty() && (AValue.back() == ' ' || AValue.back() == '\t')) AValue.pop_back();
  for (char& C : AValue)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return AValue == "APPLICATION/TIMESTAMP-REPLY" || AValue == "APPLICATION/TIMESTAMP-RESPONSE" ||
         AValue == "APPLICATION/TIMESTAMP-QUERY" || AValue == "APPLICATION/OCTET-STREAM" ||
         AValue == "APPLICATION/TIMESTAMP-RESULT";
}

} // namespace

int TOmHTTPTSPClient::Timestamp(TByteSpan AHashedData, TZQPKIStatus& AServerResult, int& AFailureInfo,
                                TBytes& AReplyCMS) {
  AReplyCMS.clear();
  AServerResult = psRejection;
  AFailureInfo = tfiSystemFailure;
  // Nothing of a previous call survives into this one.
  BeginCall();
  if (FURL.empty() || !FHTTPClient || FHashAlgorithm == 0)
    return Report(Fail(ZQ_TSP_ERROR_NO_PARAMETERS, "No timestamp server URL, HTTP client or hash algorithm"));
  if (AHashedData.empty() || static_cast<int>(AHashedData.size() * 8) != GetDigestSizeBits(FHashAlgorithm))
    return Report(Fail(ZQ_TSP_ERROR_NO_PARAMETERS, "The digest does not fit the hash algorithm"));

  const TBytes Request = CreateRequestRFC3161(AHashedData);
  TMemoryStream Body;
  struct TRestore {
    TOmHTTPSClient& Client;
    std::string ContentType;
    ~TRestore() {
      Client.SetOutputStream(nullptr);
      Client.GetRequestParameters().ContentType = ContentType;
    }
  } Restore{*FHTTPClient, FHTTPClient->GetRequestParameters().ContentType};
  FHTTPClient->GetRequestParameters().ContentType = "application/timestamp-query";
  FHTTPClient->SetOutputStream(&Body);
  int Status;
  try {
    // No redirection is followed: the client returns 3xx as it is.
    Status = FHTTPClient->Post(FURL, Request);
  } catch (const EFerrotypeError& E) {
    const std::string& Detail = FHTTPClient->GetLastErrorDetail();
    Fail(0, Detail.empty() ? std::string(E.what()) : Detail);
    throw;
  }
  if (Status != 200) {
    if (FOnHTTPError) FOnHTTPError(Status);
    return Report(Fail(ZQ_TSP_ERROR_NO_REPLY, "The timestamp server answered HTTP " + std::to_string(Status) +
                                                  " " + FHTTPClient->GetServerReasonPhrase()));
  }
  const std::string ContentType = GetHeaderByName(FHTTPClient->GetResponseHeaders(), "Content-Type");
  if (!AcceptedContentType(ContentType))
    return Report(Fail(ZQ_TSP_ERROR_WRONG_DATA, "The timestamp server's reply has the content type \"" +
                                                    ContentType + "\", not application/timestamp-reply"));
  if (Body.GetData().empty())
    return Report(Fail(ZQ_TSP_ERROR_WRONG_DATA, "The timestamp server's reply is empty"));

  int Code = ProcessReply(Body.GetData(), AServerResult, AFailureInfo, AReplyCMS);
  if (Code == 0) Code = MatchTSPRequirements(AHashedData);
  if (Code != 0) AReplyCMS.clear();
  return Report(Code);
}

} // namespace zq
