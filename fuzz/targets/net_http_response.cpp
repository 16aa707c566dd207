// The HTTP response parser over arbitrary octets, fed whole and in pieces whose sizes come from
// the first octet (its high bit allows 64 stacked codings instead of 2). Invariants: those of
// FeedResponse, and both feedings agree.
#include <cstdint>

#include "fuzz/targets/http_feed.h"

using namespace zq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  TOmHTTPResponseLimits Limits;
  Limits.MaxBodySize = 4096;
  Limits.MaxHeaderBlockSize = 2048;
  Limits.MaxCodings = (Data[0] & 0x80) ? 64 : 2;
  const size_t Piece = 1 + (Data[0] & 0x7F) % 17;
  fuzz::RequireSameOutcome(fuzz::FeedResponse(Data + 1, Size - 1, Size, Limits),
                           fuzz::FeedResponse(Data + 1, Size - 1, Piece, Limits));
  return 0;
}
