// The HTTP response parser over arbitrary octets, fed whole and in pieces whose sizes come from
// the first octet (its high bit allows 64 stacked codings instead of 2). Invariants: only
// EFerrotypeError escapes; the decoded body never exceeds the limit; the decoding check is asked
// at least once per 16 KiB that any stage decodes; both feedings agree on success or failure, and
// on the body when they succeed (a response with several faults may name a different one first).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/ZQHTTPSCommon.h"

using namespace zq;

namespace {

struct TOutcome {
  bool Failed = false;
  int Code = 0;
  int Status = 0;
  std::string Body;
};

TOutcome Run(const uint8_t* AData, size_t ASize, size_t APiece, uint32_t AMaxCodings) {
  TOmHTTPResponseParser Parser;
  TOmHTTPResponseLimits Limits;
  Limits.MaxBodySize = 4096;
  Limits.MaxHeaderBlockSize = 2048;
  Limits.MaxCodings = AMaxCodings;
  Parser.SetLimits(Limits);
  Parser.Reset();
  TOutcome Out;
  size_t SinceCheck = 0;
  Parser.SetOnData([&](const uint8_t* B, size_t N) {
    Out.Body.append(reinterpret_cast<const char*>(B), N);
    // Each piece of output is followed by a check before the next one.
    SinceCheck += N;
    if (SinceCheck > 16384) std::abort();
  });
  Parser.SetOnCheck([&] { SinceCheck = 0; });
  try {
    for (size_t I = 0; I < ASize && !Parser.GetComplete(); I += APiece) {
      const size_t N = ASize - I < APiece ? ASize - I : APiece;
      const size_t Used = Parser.Feed(AData + I, N);
      if (Used > N) std::abort();
    }
    if (!Parser.GetComplete()) Parser.ConnectionClosed();
  } catch (const EFerrotypeError& E) {
    Out.Failed = true;
    Out.Code = E.GetErrorCode();
  }
  if (Out.Body.size() > Limits.MaxBodySize) std::abort();
  Out.Status = Parser.GetStatusCode();
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const size_t Piece = 1 + (Data[0] & 0x7F) % 17;
  const uint32_t MaxCodings = (Data[0] & 0x80) ? 64 : 2;
  const TOutcome Whole = Run(Data + 1, Size - 1, Size, MaxCodings);
  const TOutcome Split = Run(Data + 1, Size - 1, Piece, MaxCodings);
  if (Whole.Failed != Split.Failed ||
      (!Whole.Failed && (Whole.Body != Split.Body || Whole.Status != Split.Status)))
    std::abort();
  return 0;
}
