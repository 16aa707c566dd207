// Bodies under content and transfer codings, the way a hostile server would stack them. The
// first octet picks up to three codings (gzip, deflate, identity, x-gzip; two bits each after a
// count of two bits, the top bit doubling as the chunked flag), the second how the octets
// arrive; the rest is the body as sent. The parser then sees a response with those headers.
// Invariants: those of FeedResponse, and a body fed whole and in pieces gives the same result.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/targets/http_feed.h"

using namespace zq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  static const char* const Names[] = {"gzip", "deflate", "identity", "x-gzip"};
  std::string Codings;
  for (unsigned I = 0; I < (Data[0] & 3u); ++I) {
    if (!Codings.empty()) Codings += ", ";
    Codings += Names[(Data[0] >> (2 + 2 * I)) & 3u];
  }
  const bool Chunked = Data[0] & 0x80;
  const std::string Body(reinterpret_cast<const char*>(Data + 2), Size - 2);
  std::string Response = "HTTP/1.1 200 OK\r\n";
  if (!Codings.empty()) Response += "Content-Encoding: " + Codings + "\r\n";
  if (Chunked) {
    char Size16[20];
    std::snprintf(Size16, sizeof Size16, "%zX", Body.size());
    Response += "Transfer-Encoding: chunked\r\n\r\n";
    if (!Body.empty()) Response += std::string(Size16) + "\r\n" + Body + "\r\n";
    Response += "0\r\n\r\n";
  } else {
    Response += "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  }
  TOmHTTPResponseLimits Limits;
  Limits.MaxBodySize = 65536;
  const auto* Octets = reinterpret_cast<const uint8_t*>(Response.data());
  fuzz::RequireSameOutcome(fuzz::FeedResponse(Octets, Response.size(), Response.size(), Limits),
                           fuzz::FeedResponse(Octets, Response.size(), 1 + Data[1] % 61, Limits));
  return 0;
}
