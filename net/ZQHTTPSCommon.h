#pragma once

// HTTP error codes and exceptions, header utilities, and the response parser: a state machine
// over the received bytes (status line, header fields, a body framed by Content-Length, chunked
// coding or the end of the connection, and gzip/deflate decoding), with size limits. It never
// touches a socket, so it can be tested and fuzzed on byte strings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ZQUtils.h"
#include "net/ZQHTTPSConstants.h"

namespace zq {

constexpr int ERROR_FACILITY_HTTP = 0x18000;
constexpr int ERROR_HTTP_PROTOCOL_ERROR_FLAG = 0x800;
constexpr int ZQ_HTTP_ERROR_CONNECT_FAILED = 100353;
constexpr int ZQ_HTTP_ERROR_REQUEST_NOT_COMPLETED = 100354;
constexpr int ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI = 100355;
constexpr int ZQ_HTTP_ERROR_DATETIME_PARSING_ERROR = 100356;
constexpr int ZQ_HTTP_ERROR_COMPRESSION_ERROR = 100357;
constexpr int ZQ_HTTP_ERROR_AUTH_FAILURE = 100358;
constexpr int ZQ_HTTP_ERROR_CANT_PARSE_RESPONSE = 100359;
constexpr int ZQ_HTTP_ERROR_CANT_PARSE_REQUEST = 100360;
constexpr int ZQ_HTTP_ERROR_UNKNOWN_TRANSFER_ENCODING = 100361;
constexpr int ZQ_HTTP_ERROR_TRANSFER_DECODING = 100362;
// A response larger than the client accepts (body, header block or header count).
constexpr int ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE = 100363;

constexpr int ZQ_SOCKET_ERROR_TIMEOUT = 96270;
constexpr int ERROR_SSL_CONNECTION_CANCELLED_BY_USER = 73729;
// The transport's own codes carried by EOmSSLClientConnectionLostError.
constexpr int ZQ_SSL_ERROR_CONNECTION_CLOSED = 73730;
constexpr int ZQ_SSL_ERROR_SOCKET = 73731;

ZQ_DECLARE_ERROR(EOmHTTPSError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmHTTPSCompressionError, EOmHTTPSError);
ZQ_DECLARE_ERROR(EOmHTTPSClientError, EOmHTTPSError);
ZQ_DECLARE_ERROR(EOmHTTPSConnectionShutdownError, EOmHTTPSClientError);
ZQ_DECLARE_ERROR(EOmSimpleSSLClientError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmSSLClientConnectionLostError, EOmSimpleSSLClientError);
ZQ_DECLARE_ERROR(EOmSocketError, EFerrotypeError);

// The value of the first line of AHeaders whose name (the text before its first colon) equals
// AHeader without regard to case, trimmed of spaces and tabs; empty when none matches.
std::string GetHeaderByName(const std::vector<std::string>& AHeaders, std::string_view AHeader);
// Replaces the first line of that name by "Name: Value", or appends one.
void SetHeaderByName(std::vector<std::string>& AHeaders, std::string_view AHeader, std::string_view AValue);

// An HTTP proxy named by a URL "http://[user[:password]@]host[:port][/]" (the form of the
// http_proxy and https_proxy environment variables); the port defaults to 1080 as curl's does.
struct TOmProxyURL {
  std::string Host;
  uint16_t Port = 1080;
  std::string Username;
  TSecureString Password;
};
// Raises EOmHTTPSClientError for another scheme or a malformed URL. User and password are
// percent-decoded (RFC 3986 §2.1).
TOmProxyURL ParseProxyURL(std::string_view AURL);

// Whether a no_proxy list exempts AHost:APort from the proxy, as curl reads it: entries
// separated by commas or white space; "*" alone exempts every host; an entry names the host or
// a domain that contains it (a leading "." or "*." is dropped), compared without case; an
// entry "name:port" exempts that port only; an IPv4 entry may carry a CIDR prefix length.
bool NoProxyMatches(std::string_view ANoProxy, std::string_view AHost, uint16_t APort);

// The proxy URL for a request from the environment: https_proxy (or HTTPS_PROXY) for TLS,
// http_proxy for plain HTTP (never HTTP_PROXY, which CGI programs receive from the client),
// else all_proxy (or ALL_PROXY); empty when none is set or no_proxy (or NO_PROXY) exempts the
// host.
using TGetEnv = std::function<const char*(const char*)>;
std::string ProxyFromEnvironment(bool ATLS, std::string_view AHost, uint16_t APort, const TGetEnv& AGetEnv);
// The proxy variable for the scheme alone, whatever no_proxy says; empty when none is set.
std::string ProxyVariable(bool ATLS, const TGetEnv& AGetEnv);
// no_proxy, else NO_PROXY; empty when neither is set.
std::string NoProxyFromEnvironment(const TGetEnv& AGetEnv);

// Limits on what a response may make the client hold.
struct TOmHTTPResponseLimits {
  uint64_t MaxBodySize = 1024 * 1024;  // decoded body octets
  uint32_t MaxHeaderBlockSize = 65536; // status line and header fields together
  uint32_t MaxHeaderLineLength = 8192;
  uint32_t MaxHeaderCount = 100;
  uint32_t MaxInterimResponses = 10; // 1xx responses before the final one
  // gzip and deflate codings of one response, Transfer-Encoding and Content-Encoding together.
  uint32_t MaxCodings = 2;
};

// Decodes an HTTP/1.0 or HTTP/1.1 response fed in pieces of any size. Body octets are handed to
// the data handler as they are decoded.
class TOmHTTPResponseParser {
public:
  using TDataEvent = std::function<void(const uint8_t* ABuffer, size_t ASize)>;
  using TCheckEvent = std::function<void()>;

  TOmHTTPResponseParser();
  ~TOmHTTPResponseParser();
  TOmHTTPResponseParser(const TOmHTTPResponseParser&) = delete;
  TOmHTTPResponseParser& operator=(const TOmHTTPResponseParser&) = delete;

  // AHeadRequest: the response to HEAD has no body whatever its header says.
  void Reset(bool AHeadRequest = false);
  void SetLimits(const TOmHTTPResponseLimits& ALimits) { FLimits = ALimits; }
  const TOmHTTPResponseLimits& GetLimits() const noexcept { return FLimits; }
  // Whether Content-Encoding gzip/deflate is decoded (the client asked for it).
  void SetUseCompression(bool AValue) noexcept { FUseCompression = AValue; }
  void SetOnData(TDataEvent AEvent) { FOnData = std::move(AEvent); }
  // Called after each piece of a body is decoded (some 16 KiB of one stage's output at most),
  // so that a deadline or a cancel is heard while a large or hostile body is decoded; an
  // exception it raises leaves Feed.
  void SetOnCheck(TCheckEvent AEvent) { FOnCheck = std::move(AEvent); }

  // Feeds received octets; returns how many were consumed (less than ASize only once the
  // response is complete: the rest belongs to no response). Raises EOmHTTPSClientError,
  // EOmHTTPSCompressionError on malformed or oversized input.
  size_t Feed(const uint8_t* ABuffer, size_t ASize);
  // The connection closed. Completes a body delimited by the end of the connection; raises
  // EOmSSLClientConnectionLostError when a status line or a framed body was cut short.
  void ConnectionClosed();

  bool GetHeaderParsed() const noexcept { return FHeaderParsed; }
  bool GetComplete() const noexcept { return FComplete; }
  int GetStatusCode() const noexcept { return FStatusCode; }
  const std::string& GetReasonPhrase() const noexcept { return FReasonPhrase; }
  TZQHTTPVersion GetServerVersion() const noexcept { return FServerVersion; }
  // The status line, then each header line as received.
  const std::vector<std::string>& GetHeaders() const noexcept { return FHeaders; }
  int64_t GetContentLength() const noexcept { return FContentLength; }
  uint64_t GetBodySize() const noexcept { return FDelivered; }
  bool GetKeepAlive() const noexcept { return FKeepAlive; }

private:
  class TDecoder;
  class TChunkedDecoder;
  class TInflateDecoder;
  struct TStage;
  enum TState : uint8_t { psHeader, psBody, psDone };

  void ParseHeaderBlock(std::string_view ABlock);
  void ApplyHeaders();
  void AddStage(std::unique_ptr<TDecoder> ADecoder);
  void DecodeBody(TByteSpan& AWire);
  uint64_t EncodedCap() const noexcept;
  void Deliver(const uint8_t* ABuffer, size_t ASize);
  void FinishBody();

  TOmHTTPResponseLimits FLimits;
  bool FUseCompression = true;
  bool FHeadRequest = false;
  TDataEvent FOnData;
  TCheckEvent FOnCheck;
  TState FState = psHeader;
  std::string FHeaderBuffer;
  uint32_t FInterim = 0;
  bool FHeaderParsed = false;
  bool FComplete = false;
  int FStatusCode = 0;
  std::string FReasonPhrase;
  TZQHTTPVersion FServerVersion = hvHTTP10;
  std::vector<std::string> FHeaders;
  int64_t FContentLength = -1;
  uint64_t FRawPassed = 0;
  uint64_t FDelivered = 0;
  bool FKeepAlive = false;
  bool FChunked = false;
  // Decoding stages from the wire inwards: chunked, then transfer and content codings.
  std::vector<TStage> FStages;
};

} // namespace zq
