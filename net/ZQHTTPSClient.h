#pragma once

// A blocking HTTP/1.0 and HTTP/1.1 client over plain TCP or TLS. One request at a time; the
// whole exchange is bounded by an inactivity time-out and an overall deadline, and the response
// by the parser's size limits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ZQUtils.h"
#include "net/ZQHTTPSCommon.h"

namespace zq {

class TStream;

// A point in time after which the exchange gives up.
using TOmDeadline = std::chrono::steady_clock::time_point;
// Asked while the exchange waits (connecting, the TLS handshake, sending, receiving); true
// abandons it.
using TOmCancelCheck = std::function<bool()>;

// TLS settings of a connection. TLS 1.2 is the lowest version offered or accepted.
struct TOmTLSSettings {
  // Trust anchors: a PEM file and/or a directory of hashed certificates; both empty means
  // the system store (/etc/ssl/certs).
  std::string CAFile;
  std::string CAPath;
  // Checked against the certificate's subjectAltName (or an IP address literal).
  bool VerifyHostName = true;
};

// The byte transport under the client: a TCP connection, with or without TLS.
class TOmHTTPTransport {
public:
  virtual ~TOmHTTPTransport() = default;
  // Connects (and completes the TLS handshake) before the deadline or the time-out.
  virtual void Open(const std::string& AHost, uint16_t APort, bool ATLS, int ATimeoutMs,
                    TOmDeadline ADeadline) = 0;
  virtual void Send(TByteSpan AData, int ATimeoutMs, TOmDeadline ADeadline) = 0;
  // Waits for octets; 0 means the peer closed the connection. Raises EOmSocketError
  // "Connection timeout" when nothing came within the time-out or before the deadline.
  virtual size_t Receive(uint8_t* ABuffer, size_t ASize, int ATimeoutMs, TOmDeadline ADeadline) = 0;
  virtual void Close() noexcept = 0;
  virtual bool Active() const noexcept = 0;
  // Starts TLS on the open connection (after an HTTP proxy's CONNECT).
  virtual void StartTLS(const std::string& AHost, int ATimeoutMs, TOmDeadline ADeadline);
  // Every wait asks ACheck at least every 200 ms; true raises EOmSSLClientConnectionLostError
  // with ERROR_SSL_CONNECTION_CANCELLED_BY_USER.
  virtual void SetCancelCheck(TOmCancelCheck ACheck) { FCancelCheck = std::move(ACheck); }

protected:
  TOmCancelCheck FCancelCheck;
};

// POSIX sockets with OpenSSL's TLS. The server's chain is verified against the trust anchors
// and its certificate must name the host; TLS below 1.2 is refused.
std::unique_ptr<TOmHTTPTransport> CreateSocketTransport(const TOmTLSSettings& ASettings);

// Request header values.
struct TOmHTTPRequestParams {
  std::string Accept;
  std::string ContentType;
  std::string UserAgent = "Ferrotype";
  // Lines "Name: value".
  std::vector<std::string> CustomHeaders;
  // HTTP basic authentication (RFC 7617) to the server itself; sent only when a user name is
  // given, never to a proxy: an http request through a proxy that would carry them is refused
  // (EOmHTTPSClientError) before any connection.
  std::string Username;
  TSecureString Password;
};

class TOmHTTPSClient {
public:
  TOmHTTPSClient();
  ~TOmHTTPSClient();
  TOmHTTPSClient(const TOmHTTPSClient&) = delete;
  TOmHTTPSClient& operator=(const TOmHTTPSClient&) = delete;

  // POST of AContent; returns the final status code (any status is a normal result).
  int Post(const std::string& AURL, TByteSpan AContent);
  int Get(const std::string& AURL);

  TOmHTTPRequestParams& GetRequestParameters() noexcept { return FRequestParameters; }
  bool GetSSLEnabled() const noexcept { return FSSLEnabled; }
  void SetSSLEnabled(bool AValue) noexcept { FSSLEnabled = AValue; }
  TZQHTTPVersion GetHTTPVersion() const noexcept { return FHTTPVersion; }
  void SetHTTPVersion(TZQHTTPVersion AValue) noexcept { FHTTPVersion = AValue; }
  bool GetUseCompression() const noexcept { return FUseCompression; }
  void SetUseCompression(bool AValue) noexcept { FUseCompression = AValue; }
  // Inactivity time-out in milliseconds (connect, send, each wait for data).
  int GetSocketTimeout() const noexcept { return FSocketTimeout; }
  void SetSocketTimeout(int AValue) noexcept { FSocketTimeout = AValue; }
  // Bound on the whole request, connect to last octet, in milliseconds (0: none).
  int GetRequestTimeout() const noexcept { return FRequestTimeout; }
  void SetRequestTimeout(int AValue) noexcept { FRequestTimeout = AValue; }
  TOmHTTPResponseLimits& GetResponseLimits() noexcept { return FLimits; }
  TOmTLSSettings& GetTLSSettings() noexcept { return FTLSSettings; }
  // An HTTP proxy (UseHTTPProxy): https goes through a CONNECT tunnel, http as an absolute
  // URI. HTTPProxyAuthentication wtaBasic sends Proxy-Authorization with the proxy's user.
  bool GetUseHTTPProxy() const noexcept { return FUseHTTPProxy; }
  void SetUseHTTPProxy(bool AValue) noexcept { FUseHTTPProxy = AValue; }
  const std::string& GetHTTPProxyHost() const noexcept { return FHTTPProxyHost; }
  void SetHTTPProxyHost(std::string AValue) { FHTTPProxyHost = std::move(AValue); }
  uint16_t GetHTTPProxyPort() const noexcept { return FHTTPProxyPort; }
  void SetHTTPProxyPort(uint16_t AValue) noexcept { FHTTPProxyPort = AValue; }
  const std::string& GetHTTPProxyUsername() const noexcept { return FHTTPProxyUsername; }
  void SetHTTPProxyUsername(std::string AValue) { FHTTPProxyUsername = std::move(AValue); }
  void SetHTTPProxyPassword(TSecureString AValue) { FHTTPProxyPassword = std::move(AValue); }
  TOmWebTunnelAuthentication GetHTTPProxyAuthentication() const noexcept { return FHTTPProxyAuthentication; }
  void SetHTTPProxyAuthentication(TOmWebTunnelAuthentication AValue) noexcept {
    FHTTPProxyAuthentication = AValue;
  }
  // Sets the proxy from a URL "http://[user[:password]@]host[:port]"; an empty URL switches
  // the proxy off.
  void SetHTTPProxyURL(std::string_view AURL);
  // Hosts that bypass the proxy, in no_proxy's form.
  const std::string& GetNoProxy() const noexcept { return FNoProxy; }
  void SetNoProxy(std::string AValue) { FNoProxy = std::move(AValue); }
  // Without an explicit proxy, take it from https_proxy, http_proxy, all_proxy and no_proxy.
  bool GetUseEnvironmentProxy() const noexcept { return FUseEnvironmentProxy; }
  void SetUseEnvironmentProxy(bool AValue) noexcept { FUseEnvironmentProxy = AValue; }
  // Whether the last request went through a proxy.
  bool GetLastRequestProxied() const noexcept { return FLastRequestProxied; }

  // Polled while the exchange waits; true abandons the request (EOmSSLClientConnectionLostError
  // with ERROR_SSL_CONNECTION_CANCELLED_BY_USER).
  void SetOnCancelCheck(TOmCancelCheck ACheck) { FCancelCheck = std::move(ACheck); }

  // Replaces the transport (tests); null restores the socket transport.
  void SetTransport(std::unique_ptr<TOmHTTPTransport> ATransport);

  // Where the body goes, written as it is decoded; borrowed, never freed. Null: kept in
  // GetResponseBody().
  TStream* GetOutputStream() const noexcept { return FOutputStream; }
  void SetOutputStream(TStream* AStream) noexcept { FOutputStream = AStream; }

  int GetServerStatusCode() const noexcept { return FServerStatusCode; }
  const std::string& GetServerReasonPhrase() const noexcept { return FServerReasonPhrase; }
  const std::vector<std::string>& GetResponseHeaders() const noexcept { return FResponseHeaders; }
  const std::vector<std::string>& GetRequestHeaders() const noexcept { return FRequestHeaders; }
  int64_t GetContentLength() const noexcept { return FContentLength; }
  const TBytes& GetResponseBody() const noexcept { return FResponseBody; }
  // What the transport said about the last failure (certificate check, refused connection).
  const std::string& GetLastErrorDetail() const noexcept { return FLastErrorDetail; }

  static std::string GetHeaderByName(const std::vector<std::string>& AHeaders, std::string_view AHeader) {
    return zq::GetHeaderByName(AHeaders, AHeader);
  }

private:
  struct TTarget {
    bool TLS = false;
    std::string Host;
    uint16_t Port = 0;
    std::string Path;
  };
  struct TProxy {
    std::string Host;
    uint16_t Port = 0;
    std::string Username;
    TSecureString Password;
    bool Basic = false;
  };
  TTarget SplitURL(const std::string& AURL) const;
  // The proxy for ATarget, or none (empty host).
  TProxy SelectProxy(const TTarget& ATarget) const;
  int PerformRequest(int AMethod, const std::string& AURL, TByteSpan AContent);
  TSecureBytes BuildRequest(int AMethod, const TTarget& ATarget, const TProxy& AProxy, TByteSpan AContent);
  void OpenTunnel(const TTarget& ATarget, const TProxy& AProxy, TOmDeadline ADeadline);

  TOmHTTPRequestParams FRequestParameters;
  bool FSSLEnabled = false;
  TZQHTTPVersion FHTTPVersion = hvHTTP10;
  bool FUseCompression = true;
  int FSocketTimeout = 60000;
  int FRequestTimeout = 120000;
  TOmHTTPResponseLimits FLimits;
  TOmTLSSettings FTLSSettings;
  std::unique_ptr<TOmHTTPTransport> FTransport;
  bool FUseHTTPProxy = false;
  std::string FHTTPProxyHost;
  uint16_t FHTTPProxyPort = 3128;
  std::string FHTTPProxyUsername;
  TSecureString FHTTPProxyPassword;
  TOmWebTunnelAuthentication FHTTPProxyAuthentication = wtaNoAuthentication;
  std::string FNoProxy;
  bool FUseEnvironmentProxy = false;
  bool FLastRequestProxied = false;
  TOmCancelCheck FCancelCheck;
  TStream* FOutputStream = nullptr;
  int FServerStatusCode = 0;
  std::string FServerReasonPhrase;
  std::vector<std::string> FResponseHeaders;
  std::vector<std::string> FRequestHeaders;
  int64_t FContentLength = -1;
  TBytes FResponseBody;
  std::string FLastErrorDetail;
};

} // namespace zq
