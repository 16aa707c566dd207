// The proxy settings that come from the environment and the command line: a proxy URL and a
// no_proxy list, split from the input at its first newline, checked against the host and port
// in the rest. Invariants: only EFerrotypeError escapes the URL parser; the no_proxy matcher
// never throws; "*" exempts every host.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/ZQHTTPSCommon.h"

using namespace zq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  const size_t Newline = Input.find('\n');
  const std::string_view URL = Input.substr(0, Newline);
  const std::string_view Rest =
      Newline == std::string_view::npos ? std::string_view() : Input.substr(Newline + 1);
  try {
    const TOmProxyURL Proxy = ParseProxyURL(URL);
    if (Proxy.Host.empty() || Proxy.Port == 0) std::abort();
  } catch (const EFerrotypeError&) {
  }
  const uint16_t Port = Size > 0 ? static_cast<uint16_t>(Data[0] * 257u) : 80;
  NoProxyMatches(URL, Rest, Port);
  if (!NoProxyMatches("*", Rest, Port)) std::abort();
  return 0;
}
