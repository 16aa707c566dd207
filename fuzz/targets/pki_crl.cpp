// CRL parsing of arbitrary octets. Invariants: nothing but EFerrotypeError escapes; a failed load
// leaves the list empty; a loaded list finds each of its entries by serial number (as a number), reloads from
// its own encoding to the same entries, and its signature check answers without raising.
#include <cstdint>
#include <cstdlib>

#include "pki/ZQCRL.h"
#include "pki/ZQX509.h"

using namespace zq;

namespace {

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TOmX509CRL CRL;
  CRL.SetMaxEntries(4096);
  try {
    CRL.LoadFromBuffer(TByteSpan(Data, Size));
  } catch (const EOmCRLError&) {
    Check(CRL.IsEmpty() && CRL.GetEntries().empty());
    return 0;
  }
  Check(!CRL.IsEmpty());
  for (const TOmCRLEntry& Entry : CRL.GetEntries()) {
    const TOmCRLEntry* Found = CRL.FindEntry(Entry.SerialNumber);
    // The same number, whatever zero octets its encoding put in front (a list may hold both forms).
    Check(Found != nullptr &&
          EqualBytes(TrimLeadingZeros(Found->SerialNumber), TrimLeadingZeros(Entry.SerialNumber)));
    (void)CRLReasonName(Entry.Reason);
  }
  TOmX509CRL Again;
  Again.LoadFromBuffer(CRL.GetEncoded());
  Check(Again.GetEntries().size() == CRL.GetEntries().size());
  Check(EqualBytes(Again.GetIssuerDER(), CRL.GetIssuerDER()));
  (void)CRL.IsCurrentAt(46000.0);
  // Any certificate as the issuer: an answer, never an exception.
  TOmX509Certificate Issuer;
  try {
    Issuer.LoadFromBuffer(Data, Size);
  } catch (const EFerrotypeError&) {
  }
  (void)CRL.VerifySignature(Issuer);
  (void)CRL.IsIssuedBy(Issuer);
  return 0;
}
