// The HTTP response parser over arbitrary octets, fed whole and in pieces whose sizes come from
// the first octet. Invariants: only EFerrotypeError escapes; the decoded body never exceeds the
// limit; both feedings agree on success or failure, and on the body when they succeed (a response
// with several faults may name a different one first).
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

TOutcome Run(const uint8_t* AData, size_t ASize, size_t APiece) {
  TOmHTTPResponseParser Parser;
  TOmHTTPResponseLimits Limits;
  Limits.MaxBodySize = 4096;
  Limits.MaxHeaderBlockSize = 2048;
  Parser.SetLimits(Limits);
  Parser.Reset();
  TOutcome Out;
  Parser.SetOnData([&](const uint8_t* B, size_t N) { Out.Body.append(reinterpret_cast<const char*>(B), N); });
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
  const size_t Piece = 1 + Data[0] % 17;
  const TOutcome Whole = Run(Data + 1, Size - 1, Size);
  const TOutcome Split = Run(Data + 1, Size - 1, Piece);
  if (Whole.Failed != Split.Failed || (!Whole.Failed && (Whole.Body != Split.Body || Whole.Status != Split.Status)))
    std::abort();
  return 0;
}
