/*
 * Sends a timestamp request as an HTTP POST and turns the answer into a token or an error code.
 * Timestamp resets its outputs and the state of the last call, builds the request with the base
 * class, posts it through the borrowed HTTP client and filters the answer by status and content
 * type. The base class then parses the reply and matches it against the request. Error codes leave
 * through Report, which fires the error event; transport exceptions pass through without it.
 */
#include "net/ZQHTTPTSPClient.h"

#include <algorithm>
#include <string_view>

#include "common/ZQStreams.h"
#include "net/ZQHTTPSClient.h"

namespace zq {

namespace {

bool AcceptedContentType(std::string AValue) {
  // Only the bare media type counts: "application/timestamp-reply ; x=1" is cut at the semicolon,
  // trimmed at the end and upper-cased before the comparison.
  const size_t Semicolon = AValue.find(';');
  if (Semicolon != std::string::npos) AValue.resize(Semicolon);
  while (!AValue.empty() && (AValue.back() == ' ' || AValue.back() == '\t')) AValue.pop_back();
  for (char& C : AValue)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return AValue == "APPLICATION/TIMESTAMP-REPLY" || AValue == "APPLICATION/TIMESTAMP-RESPONSE" ||
         AValue == "APPLICATION/TIMESTAMP-QUERY" || AValue == "APPLICATION/OCTET-STREAM" ||
         AValue == "APPLICATION/TIMESTAMP-RESULT";
}

// The server as the user named it, without any user information.
std::string ServerName(std::string_view AURL) {
  std::string_view Rest = AURL;
  size_t Sep = Rest.find("://");
  const std::string Scheme(Sep == std::string_view::npos ? std::string_view() : Rest.substr(0, Sep + 3));
  if (Sep != std::string_view::npos) Rest.remove_prefix(Sep + 3);
  const size_t End = std::min(Rest.find_first_of("/?#"), Rest.size());
  std::string_view Authority = Rest.substr(0, End);
  // Done once the path is cut off, and at the last '@', so that a password holding '@' leaves no
  // piece behind: "u:p@q@host:81" becomes "host:81".
  if (const size_t At = Authority.rfind('@'); At != std::string_view::npos) Authority.remove_prefix(At + 1);
  return Scheme + std::string(Authority);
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
  // With SHA-256 the digest must be exactly 32 octets, 32 * 8 = 256 bits.
  if (AHashedData.empty() || static_cast<int>(AHashedData.size() * 8) != GetDigestSizeBits(FHashAlgorithm))
    return Report(Fail(ZQ_TSP_ERROR_NO_PARAMETERS, "The digest does not fit the hash algorithm"));

  TBytes Request;
  if (const int Code = CreateRequest(AHashedData, Request)) return Report(Code);
  TMemoryStream Body;
  // Runs on every way out, exceptions included. Restore is declared after Body and so destroyed
  // before it, which detaches the stream while Body still exists.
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
    // Fail serves here only to store the text; the exception goes on, and its catcher can still
    // read the detail.
    const std::string& Detail = FHTTPClient->GetLastErrorDetail();
    Fail(0, Detail.empty() ? std::string(E.what()) : Detail);
    throw;
  }
  if (Status != 200) {
    if (FOnHTTPError) FOnHTTPError(Status);
    std::string Why = "The timestamp server " + ServerName(FURL) + " answered HTTP " +
                      std::to_string(Status) + " " + FHTTPClient->GetServerReasonPhrase();
    // RFC 7235 §3.1, §3.2: the server or the proxy wants (other) credentials.
    const bool HasUser = !FHTTPClient->GetRequestParameters().Username.empty();
    if (Status == 401)
      Why = "The timestamp server " + ServerName(FURL) + " refused the request (HTTP 401): " +
            (HasUser ? "the user name or password is wrong" : "it needs a user name and password");
    else if (Status == 407)
      Why = "The proxy refused the request to the timestamp server " + ServerName(FURL) +
            " (HTTP 407): the proxy needs a user name and password, or they are wrong";
    return Report(Fail(ZQ_TSP_ERROR_NO_REPLY, Why));
  }
  // A missing header gives an empty string, which is refused like a wrong type.
  const std::string ContentType = GetHeaderByName(FHTTPClient->GetResponseHeaders(), "Content-Type");
  if (!AcceptedContentType(ContentType))
    return Report(Fail(ZQ_TSP_ERROR_WRONG_DATA, "The timestamp server's reply has the content type \"" +
                                                    ContentType + "\", not application/timestamp-reply"));
  if (Body.GetData().empty())
    return Report(Fail(ZQ_TSP_ERROR_WRONG_DATA, "The timestamp server's reply is empty"));

  int Code = ProcessReply(Body.GetData(), AServerResult, AFailureInfo, AReplyCMS);
  if (Code == 0) Code = MatchTSPRequirements(AHashedData);
  // ProcessReply may have filled the token before a check failed. AServerResult can still read
  // granted at this point, so callers must go by the returned code.
  if (Code != 0) AReplyCMS.clear();
  return Report(Code);
}

} // namespace zq
