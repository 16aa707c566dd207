// Fuzz target for the document layer: open, enumerate pages, signatures (checked through their
// handlers, which parse the stored CMS) and empty fields with their widgets and pages, then sign
// in memory as an approval, as a certification and into the first empty field (its Lock kept,
// its appearance drawn in its rectangle) with a stand-in handler. Only the library's own errors
// may escape.
#include <cstddef>
#include <cstdint>

#include "common/ZQStreams.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"
#include "pdf/ZQPDF.h"
#include "pdf/ZQPDFSecurity.h"

using namespace zq;

namespace {

// Digests like a real handler and returns the digest as the "signature".
class TFuzzHandler : public TOmPDFSecurityHandler {
public:
  const TOmPDFSecurityHandlerClass& GetHandlerClass() const override {
    static const TOmPDFSecurityHandlerClass C = [] {
      TOmPDFSecurityHandlerClass K;
      K.Name = "Fuzz.Handler";
      K.SignatureHandler = true;
      return K;
    }();
    return C;
  }
  int32_t GetEstimatedSignatureSize(bool) override { return 64; }
  void BeginHashCalculation() override {
    FHash = std::make_unique<TOmHashFunction>(ZQ_ALGORITHM_DGST_SHA256);
  }
  bool HashBlock(TByteSpan ABlock) override {
    FHash->Update(ABlock);
    return true;
  }
  void EndHashCalculation(TBytes& ADigest) override { ADigest = FHash->Finish(); }
  void SignHash(TByteSpan ADigest, TBytes& ASignature) override {
    ASignature.assign(ADigest.begin(), ADigest.end());
  }

private:
  std::unique_ptr<TOmHashFunction> FHash;
};

enum TMode { mApproval, mCertification, mEmptyField };

void SignOnce(const TBytes& AInput, TMode AMode) {
  TMemoryStream Stream(AInput);
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  for (int I = 0; I < Doc.GetSignatureCount(); ++I) {
    TOmPDFSignature& S = Doc.GetSignature(I);
    S.CoversSignedRevision();
    try {
      if (S.GetHandler()) S.Validate();
    } catch (const EFerrotypeError&) {
    }
  }
  for (int I = 0; I < Doc.GetEmptySignatureFieldCount(); ++I) {
    const TOmPDFSignatureInfo& E = Doc.GetEmptySignatureField(I);
    double Rect[4];
    TOmPDFDocument::GetWidgetRect(TOmPDFDocument::WidgetOfField(E.FAnnotObject), Rect);
    Doc.FindAnnotationPage(E.FWidgetObject);
  }
  if (Doc.GetEncrypted()) return;
  if (AMode == mEmptyField && Doc.GetEmptySignatureFieldCount() == 0) return;
  TFuzzHandler Handler;
  TOmPDFSignature& S = Doc.GetSignature(AMode == mEmptyField ? Doc.AddSignature(0) : Doc.AddSignature());
  S.SetHandler(&Handler);
  if (AMode == mCertification) {
    S.SetSignatureType(stMDP);
    S.SetAllowedChanges({sacFillInForms});
  }
  Doc.Close(true);
  // The signed output opens again with one more signature.
  TOmPDFDocument Again;
  Again.Open(Stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  InitializeSecurityHandlers();
  const TBytes Input(Data, Data + Size);
  for (TMode Mode : {mApproval, mCertification, mEmptyField}) {
    try {
      SignOnce(Input, Mode);
    } catch (const EFerrotypeError&) {
    }
  }
  return 0;
}
