#pragma once

// The RFC 3161 client over HTTP (RFC 3161 §3.4): the request is POSTed as
// application/timestamp-query and the reply read as application/timestamp-reply.

#include <functional>
#include <string>

#include "net/ZQTSPClient.h"

namespace zq {

class TOmHTTPSClient;

class TOmHTTPTSPClient : public TOmCustomTSPClient {
public:
  using THTTPErrorEvent = std::function<void(int AStatusCode)>;

  TOmHTTPTSPClient() = default;
  ~TOmHTTPTSPClient() override = default;

  int Timestamp(TByteSpan AHashedData, TZQPKIStatus& AServerResult, int& AFailureInfo,
                TBytes& AReplyCMS) override;

  // Referenced, not owned: must outlive the client (or be unset first).
  TOmHTTPSClient* GetHTTPClient() const noexcept { return FHTTPClient; }
  void SetHTTPClient(TOmHTTPSClient* AValue) noexcept { FHTTPClient = AValue; }
  const std::string& GetURL() const noexcept { return FURL; }
  void SetURL(std::string AValue) { FURL = std::move(AValue); }
  void SetOnHTTPError(THTTPErrorEvent AEvent) { FOnHTTPError = std::move(AEvent); }

private:
  TOmHTTPSClient* FHTTPClient = nullptr;
  std::string FURL;
  THTTPErrorEvent FOnHTTPError;
};

} // namespace zq
