#pragma once

// Feeds an HTTP response to the parser in pieces, for the fuzz targets of the HTTP client, and
// aborts on a broken invariant: only EFerrotypeError escapes; Feed never claims more octets than
// it was given; the decoded body never exceeds the limit; no more than 16 KiB of decoded output
// passes without a check of the deadline.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/ZQHTTPSCommon.h"

namespace zq::fuzz {

struct TFeedOutcome {
  bool Failed = false;
  int Status = 0;
  std::string Body;
};

inline TFeedOutcome FeedResponse(const uint8_t* AData, size_t ASize, size_t APiece,
                                 const TOmHTTPResponseLimits& ALimits) {
  TOmHTTPResponseParser Parser;
  Parser.SetLimits(ALimits);
  Parser.Reset();
  TFeedOutcome Out;
  size_t SinceCheck = 0;
  Parser.SetOnData([&](const uint8_t* B, size_t N) {
    Out.Body.append(reinterpret_cast<const char*>(B), N);
    SinceCheck += N;
    if (SinceCheck > 16384) std::abort();
  });
  Parser.SetOnCheck([&] { SinceCheck = 0; });
  try {
    for (size_t I = 0; I < ASize && !Parser.GetComplete(); I += APiece) {
      const size_t N = ASize - I < APiece ? ASize - I : APiece;
      if (Parser.Feed(AData + I, N) > N) std::abort();
    }
    if (!Parser.GetComplete()) Parser.ConnectionClosed();
  } catch (const EFerrotypeError&) {
    Out.Failed = true;
  }
  if (Out.Body.size() > ALimits.MaxBodySize) std::abort();
  Out.Status = Parser.GetStatusCode();
  return Out;
}

// Both feedings agree on success or failure, and on status and body when they succeed (a
// response with several faults may name a different one first).
inline void RequireSameOutcome(const TFeedOutcome& AWhole, const TFeedOutcome& ASplit) {
  if (AWhole.Failed != ASplit.Failed ||
      (!AWhole.Failed && (AWhole.Body != ASplit.Body || AWhole.Status != ASplit.Status)))
    std::abort();
}

} // namespace zq::fuzz
