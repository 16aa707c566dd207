#pragma once

// HTTP request methods and protocol versions with the tokens sent for them.

#include <array>
#include <cstdint>
#include <string_view>

namespace zq {

constexpr int ZQ_HTTP_REQUEST_CUSTOM = 0;
constexpr int ZQ_HTTP_REQUEST_GET = 1;
constexpr int ZQ_HTTP_REQUEST_POST = 2;
constexpr int ZQ_HTTP_REQUEST_HEAD = 3;
constexpr int ZQ_HTTP_REQUEST_OPTIONS = 4;
constexpr int ZQ_HTTP_REQUEST_DELETE = 5;
constexpr int ZQ_HTTP_REQUEST_TRACE = 6;
constexpr int ZQ_HTTP_REQUEST_PUT = 7;
constexpr int ZQ_HTTP_REQUEST_CONNECT = 8;

// Indexed by method code - 1.
inline constexpr std::array<std::string_view, 8> HTTPCommandStrings = {"GET",    "POST",  "HEAD", "OPTIONS",
                                                                       "DELETE", "TRACE", "PUT",  "CONNECT"};

enum TZQHTTPVersion : uint8_t { hvHTTP10 = 0, hvHTTP11 = 1 };
inline constexpr std::array<std::string_view, 2> HTTPVersionStrings = {"HTTP/1.0", "HTTP/1.1"};

enum TZQHTTPKeepAlivePolicy : uint8_t {
  kapStandardDefined = 0,
  kapPreferKeepAlive = 1,
  kapRelyOnServer = 2,
  kapKeepAlivesDisabled = 3
};
enum TZQHTTPClientConnStage : uint8_t { csHandshake = 0, csRequest = 1, csResponse = 2 };
enum TZQHTTPChunkState : uint8_t { chSize = 0, chLineFeed = 1, chData = 2, chHeader = 3 };
// How the client authenticates to an HTTP proxy.
enum TOmWebTunnelAuthentication : uint8_t {
  wtaNoAuthentication = 0,
  wtaBasic = 1,
  wtaDigest = 2,
  wtaNTLM = 3
};

} // namespace zq
