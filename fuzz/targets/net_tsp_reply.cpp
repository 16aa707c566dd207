// TimeStampResp reading, token verification and TSTInfo parsing of arbitrary octets.
// Invariants: nothing escapes (no exception at all: the client answers codes); a token is
// handed out only with code 0; a failed reply leaves no token.
#include <cstdint>
#include <cstdlib>

#include "asn1/ZQASN1.h"
#include "net/ZQTSPClient.h"

using namespace zq;

namespace {

class TOfflineClient final : public TOmCustomTSPClient {
public:
  int Timestamp(TByteSpan, TZQPKIStatus&, int&, TBytes&) override { return ZQ_TSP_ERROR_NO_PARAMETERS; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TOfflineClient Client;
  const TBytes Digest(32, 0x5A);
  TZQPKIStatus Status;
  int Failure = 0;
  TBytes Token;
  for (const bool Ignore : {false, true}) {
    Client.SetOptions(Ignore ? TZQTSPOptions{tsoIgnoreBadSignature, tsoIgnoreBadNonce} : TZQTSPOptions{});
    // A requested policy: the token's own is compared with it (and named when it differs).
    Client.SetReqPolicy(Ignore ? OIDFromString("1.2.3.4.2") : TBytes{});
    Client.GetTSPInfo().Reset();
    const int Code = Client.ProcessReply(TByteSpan(Data, Size), Status, Failure, Token);
    if (Code == 0 && Status != psGranted && Status != psGrantedWithMods) std::abort();
    if (Code == 0) (void)Client.MatchTSPRequirements(Digest);
    if (Code == ZQ_TSP_ERROR_REQUEST_REJECTED && !Token.empty()) std::abort();
    // The token alone, as a PDF's timestamp check reads it.
    TOmClientTSPInfo Info;
    Info.SetIgnoreBadSignature(Ignore);
    (void)Info.ParseCMS(TByteSpan(Data, Size));
  }
  return 0;
}
