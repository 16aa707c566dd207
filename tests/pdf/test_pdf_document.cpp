// The document and its signatures, with a handler that stands in for the CMS one: the update's
// layout, the byte ranges, existing signatures and fields, refusals, and hostile structures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"
#include "pdf/ZQPDF.h"
#include "pdf_test_util.h"

namespace zq::test {
namespace {

// Digests with SHA-256 and "signs" by returning a marker followed by the digest.
class TTestHandler : public TOmPDFSecurityHandler {
public:
  // The description is built once by the lambda and kept as a function-local static, so
  // GetHandlerClass and the registry test refer to the same object. Create returns a new handler
  // with default fields, not the configured one that a test holds.
  static const TOmPDFSecurityHandlerClass& Class() {
    static const TOmPDFSecurityHandlerClass C = [] {
      TOmPDFSecurityHandlerClass K;
      K.Name = "Test.Handler";
      K.SignatureHandler = true;
      K.SignatureFormats = {"test.detached"};
      K.Create = [] { return std::make_unique<TTestHandler>(); };
      return K;
    }();
    return C;
  }
  const TOmPDFSecurityHandlerClass& GetHandlerClass() const override { return Class(); }
  // Writes the same name that Class lists in SignatureFormats. The two strings must stay equal, or
  // a signature written here would no longer match the class by its format.
  void SaveCustomSignatureProps(TOmPDFDictionary& ADict) override {
    ADict.AddName("SubFilter", "test.detached", false);
  }
  // The estimate is in bytes, and each byte takes two hex digits in Contents. The default of 100
  // therefore reserves 200 digits, while SignHash fills only 72 of them (4 marker bytes plus a
  // 32-byte digest).
  int32_t GetEstimatedSignatureSize(bool) override { return Reserve; }
  // Both the hash and the byte count start afresh, so one handler can sign a document and then
  // validate it after reopening.
  void BeginHashCalculation() override {
    Hash = std::make_unique<TOmHashFunction>(ZQ_ALGORITHM_DGST_SHA256);
    Hashed = 0;
  }
  bool HashBlock(TByteSpan ABlock) override {
    // The large-file test only counts what it is given.
    if (!CheapHash) Hash->Update(ABlock);
    Hashed += static_cast<int64_t>(ABlock.size());
    return true;
  }
  // With CheapHash set, Finish runs on a hash that was fed nothing. It still yields a digest of
  // full length, so signing goes on as usual. Each call overwrites LastDigest, which is what
  // ValidateHash compares with.
  void EndHashCalculation(TBytes& ADigest) override {
    ADigest = EmptyDigest ? TBytes() : Hash->Finish();
    LastDigest = ADigest;
  }
  // The marker makes the result easy to find in the output: "SIG:" is 53 49 47 3A in hex. With a
  // SHA-256 digest the whole signature is 36 bytes.
  void SignHash(TByteSpan ADigest, TBytes& ASignature) override {
    ASignature = EmptySignature ? TBytes() : Concat({BytesOf("SIG:"), ADigest});
  }
  bool ValidateHash(TByteSpan ADigest) override { return EqualBytes(ADigest, LastDigest); }

  std::unique_ptr<TOmHashFunction> Hash;
  TBytes LastDigest;
  int32_t Reserve = 100;
  // Bytes passed to HashBlock since the last BeginHashCalculation, counted even when CheapHash
  // skips the hashing itself.
  int64_t Hashed = 0;
  // EmptyDigest and EmptySignature make the matching step return no bytes, which the document has
  // to treat as a failure.
  bool CheapHash = false, EmptyDigest = false, EmptySignature = false;
};

// What SignText leaves for the tests to examine. Each pair in Ranges is an offset and a length,
// not a start and an end.
struct TSigned {
  std::string Input, Output;
  std::vector<std::pair<int64_t, int64_t>> Ranges;
  std::string FieldName;
};

// Signs AInput in memory with one entry configured by AConfigure.
TSigned SignText(const std::string& AInput, const std::function<void(TOmPDFSignature&)>& AConfigure = {},
                 TTestHandler* AHandler = nullptr) {
  // The handler is passed to the signature by address, so it and the stream are declared before
  // Doc. Locals are destroyed in reverse order, which means both outlive the document.
  TTestHandler Local;
  TTestHandler& H = AHandler ? *AHandler : Local;
  TMemoryStream Stream(BytesOf(AInput));
  TOmPDFDocument Doc;
  // A fixed clock makes the signing time predictable; the first test expects it as
  // D:20240302143005Z.
  Doc.SetClock([] { return EncodeDateTime(2024, 3, 2, 14, 30, 5); });
  Doc.Open(Stream);
  TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
  S.SetHandler(&H);
  S.SetInvisible(true);
  // Runs after the defaults above, so a test can override the handler or the visibility as well as
  // add settings of its own.
  if (AConfigure) AConfigure(S);
  // Signing happens here, so errors such as a signature too large for its reserve leave SignText
  // as exceptions. The byte ranges and the generated name are read from S afterwards, while Doc
  // still exists.
  Doc.Close(true);
  return {AInput, StringOf(Stream.GetData()), S.GetByteRanges(), S.GetSignatureName()};
}

// The text with every run of white space made one space, so that expectations need not follow
// the writer's line breaks.
std::string Squash(const std::string& AText) {
  std::string Out;
  for (char C : AText) {
    const bool Space = C == ' ' || C == '\r' || C == '\n' || C == '\t';
    // Drops white space that follows a space already written: "a \r\n b" becomes "a b". A leading
    // run is kept as one space.
    if (Space && !Out.empty() && Out.back() == ' ') continue;
    Out += Space ? ' ' : C;
  }
  return Out;
}

// Only AText is squashed. APart must already be written with single spaces, or it can't match.
bool Contains(const std::string& AText, const std::string& APart) {
  return Squash(AText).find(APart) != std::string::npos;
}

// Returns what lies between the first AFrom and the next ATo. Without AFrom the result is empty.
// Without ATo the length computed from npos is huge, and substr cuts it to the rest of the text.
std::string Between(const std::string& AText, const std::string& AFrom, const std::string& ATo) {
  size_t A = AText.find(AFrom);
  if (A == std::string::npos) return "";
  A += AFrom.size();
  return AText.substr(A, AText.find(ATo, A) - A);
}

TEST(PdfDocument, UpdateFollowsTheInputAndByteRangeLeavesOutExactlyContents) {
  const std::string In = BuildClassic(SmallDocument());
  TSigned R = SignText(In);
  // Setting QLT_DUMP in the environment prints the appended update to stderr, which helps when an
  // expectation about its layout fails.
  if (std::getenv("QLT_DUMP")) std::fprintf(stderr, "%s", R.Output.substr(In.size()).c_str());
  ASSERT_GT(R.Output.size(), In.size());
  EXPECT_EQ(R.Output.compare(0, In.size(), In), 0);
  ASSERT_EQ(R.Ranges.size(), 2u);
  // The first range starts at 0, so its length C1 is also the offset of the "<" that opens
  // Contents. S2 is the first byte after the closing ">".
  const auto [S1, C1] = R.Ranges[0];
  const auto [S2, C2] = R.Ranges[1];
  EXPECT_EQ(S1, 0);
  EXPECT_EQ(S2 + C2, static_cast<int64_t>(R.Output.size()));
  EXPECT_EQ(R.Output[static_cast<size_t>(C1)], '<');
  EXPECT_EQ(R.Output[static_cast<size_t>(S2 - 1)], '>');
  // The gap between the ranges is S2 - C1 bytes and includes both angle brackets, hence the 2
  // taken off. A reserve of 100 bytes gives 200 digits, and a gap of 202.
  const std::string Hex = R.Output.substr(static_cast<size_t>(C1 + 1), static_cast<size_t>(S2 - C1 - 2));
  EXPECT_EQ(Hex.size(), 200u);
  EXPECT_EQ(Hex.substr(0, 8), "5349473A"); // "SIG:"
  // The unused part of the reserve must be filled with hex digits too, not with spaces.
  EXPECT_EQ(Hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The written ByteRange is 46 bytes and holds the ranges.
  const std::string Written = R.Output.substr(R.Output.find("/ByteRange ") + 11, 46);
  // The field has a fixed width, so it can be filled in once the offsets are known without moving
  // anything. Shorter numbers leave trailing spaces, which are trimmed before comparing.
  EXPECT_EQ(Written.substr(0, Written.find_last_not_of(' ') + 1), Format("[0 %d %d %d]", C1, S2, C2));
  // An invisible document signature: no lock, no reference, zero rectangle, not in Annots.
  EXPECT_TRUE(Contains(R.Output, "/Rect [0 0 0 0]"));
  EXPECT_FALSE(Contains(R.Output, "/Reference"));
  EXPECT_FALSE(Contains(R.Output, "/Lock"));
  EXPECT_FALSE(Contains(R.Output, "/Annots"));
  EXPECT_TRUE(Contains(R.Output, "/M (D:20240302143005Z)"));
  EXPECT_TRUE(Contains(R.Output, "/Name (Not specified)"));
  EXPECT_TRUE(Contains(R.Output, "/SigFlags 3"));
  EXPECT_EQ(R.FieldName, "Signature1");
  EXPECT_EQ(R.Output.substr(R.Output.size() - 7), "%%EOF\r\n");
}

TEST(PdfDocument, SignedOutputReopensWithItsSignatureValid) {
  TTestHandler H;
  // The same handler signs here and validates below, since the expected digest lives in the
  // handler's LastDigest and not in the file.
  TSigned R = SignText(BuildClassic(SmallDocument()), {}, &H);
  TMemoryStream Stream(BytesOf(R.Output));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  ASSERT_EQ(Doc.GetSignatureCount(), 1);
  TOmPDFSignature& S = Doc.GetSignature(0);
  EXPECT_TRUE(S.GetCalculated());
  EXPECT_EQ(S.GetSignatureName(), "Signature1");
  EXPECT_EQ(S.GetByteRanges(), R.Ranges);
  EXPECT_TRUE(S.IsDocumentSigned());
  S.SetHandler(&H);
  EXPECT_TRUE(S.Validate());
}

// Contents starting on either side of a buffer boundary, and any digit count of the offsets.
TEST(PdfDocument, ByteRangeIsExactWhereverContentsStarts) {
  const std::string Base = BuildClassic(SmallDocument());
  const std::string Probe = SignText(Base).Output;
  // The length of the first range is where Contents starts when no padding is added. Each target
  // is then reached by padding with the difference.
  const int64_t At = SignText(Base).Ranges[0].second;
  for (int64_t Target : {8191, 8192, 8193, 99999, 100000}) {
    // The padding consists of "%", Pad - 2 letters and a line feed, exactly Pad bytes. If At were
    // 1500, a target of 8191 would give a Pad of 6691, with 6689 letters. The exact match also
    // requires that nothing ahead of Contents in the update changes length as offsets gain digits.
    const int64_t Pad = Target - At;
    ASSERT_GT(Pad, 2);
    // A comment before the update moves every offset of the update by Pad bytes.
    std::string In = Base + "%" + std::string(static_cast<size_t>(Pad - 2), 'x') + "\n";
    TSigned R = SignText(In);
    EXPECT_EQ(R.Ranges[0].second, Target) << Target;
    EXPECT_EQ(R.Output[static_cast<size_t>(Target)], '<');
    EXPECT_EQ(R.Ranges[1].first + R.Ranges[1].second, static_cast<int64_t>(R.Output.size()));
  }
  (void)Probe;
}

TEST(PdfDocument, EmptyDigestOrSignatureFailsAndLeavesTheStreamAlone) {
  const std::string In = BuildClassic(SmallDocument());
  // Case 0 returns no digest, case 1 no signature, and case 2 reserves no room for one. In each,
  // Close must throw and the caller's stream must still hold the input byte for byte.
  for (int Case = 0; Case < 3; ++Case) {
    TTestHandler H;
    H.EmptyDigest = Case == 0;
    H.EmptySignature = Case == 1;
    H.Reserve = Case == 2 ? 0 : 100;
    TMemoryStream Stream(BytesOf(In));
    TOmPDFDocument Doc;
    Doc.Open(Stream);
    Doc.GetSignature(Doc.AddSignature()).SetHandler(&H);
    EXPECT_THROW(Doc.Close(true), EOmPDFError) << Case;
    EXPECT_EQ(StringOf(Stream.GetData()), In) << Case;
  }
}

TEST(PdfDocument, TooLargeSignatureIsRefused) {
  TTestHandler H;
  // The signature takes 36 bytes, so a reserve of 10 can't hold it. The error must be raised
  // instead of a truncated Contents being written.
  H.Reserve = 10;
  try {
    SignText(BuildClassic(SmallDocument()), {}, &H);
    // FAIL records the failure and returns from the test; it is reached only when nothing was
    // thrown.
    FAIL();
  } catch (const EOmPDFSignatureError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_SIGNATURE_SIZE_TOO_LARGE);
  }
}

TEST(PdfDocument, NegativeExtraSpaceIsRefused) {
  TMemoryStream Stream(BytesOf(BuildClassic(SmallDocument())));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
  EXPECT_THROW(S.SetExtraSpace(-1), EOmPDFSignatureError);
  // A refused value must leave the entry usable: a valid one set afterwards is accepted and read
  // back.
  S.SetExtraSpace(50);
  EXPECT_EQ(S.GetExtraSpace(), 50);
}

TEST(PdfDocument, EncryptedDocumentIsDetectedAndRefused) {
  auto Objs = SmallDocument();
  Objs.push_back({5, "<< /Filter /Standard /V 2 /R 3 /O (x) /U (y) /P -4 >>"});
  TMemoryStream Stream(BytesOf(BuildClassic(Objs, " /Encrypt 5 0 R")));
  TOmPDFDocument Doc;
  // Opening an encrypted file must succeed so that GetEncrypted can report it. The refusal comes
  // at AddSignature, before anything is written.
  Doc.Open(Stream);
  EXPECT_TRUE(Doc.GetEncrypted());
  try {
    Doc.AddSignature();
    FAIL();
  } catch (const EOmPDFDocumentError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_DOCUMENT_ENCRYPTED_CANT_SIGN);
  }
}

// A second signature leaves the first revision untouched, and each covers its own revision.
TEST(PdfDocument, SecondSignatureAppendsAndKeepsTheFirst) {
  TSigned First = SignText(BuildClassic(SmallDocument()));
  TSigned Second = SignText(First.Output);
  EXPECT_EQ(Second.Output.compare(0, First.Output.size(), First.Output), 0);
  EXPECT_EQ(Second.FieldName, "Signature2");
  TMemoryStream Stream(BytesOf(Second.Output));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  ASSERT_EQ(Doc.GetSignatureCount(), 2);
  EXPECT_TRUE(Doc.GetSignature(0).CoversSignedRevision());
  // The second update lies after the end of the first signature's ranges. The first signature thus
  // still covers its own revision but no longer the whole file, which is what tells
  // CoversSignedRevision and IsDocumentSigned apart.
  EXPECT_FALSE(Doc.GetSignature(0).IsDocumentSigned());
  EXPECT_TRUE(Doc.GetSignature(1).IsDocumentSigned());
}

TEST(PdfDocument, GeneratedNamesAvoidEveryQualifiedFieldName) {
  auto Objs = SmallDocument();
  Objs[0].Body = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R 6 0 R] >> >>";
  // A text field takes the name Signature1 just as a signature field would, so the generator has
  // to look at fields of all types.
  Objs.push_back({5, "<< /T (Signature1) /FT /Tx >>"});
  Objs.push_back({6, "<< /T (Group) /Kids [7 0 R] >>"});
  Objs.push_back({7, "<< /T (Signature2) /FT /Sig /Parent 6 0 R >>"});
  TSigned R = SignText(BuildClassic(Objs));
  // "Group.Signature2" is taken, but "Signature2" at the top is free.
  EXPECT_EQ(R.FieldName, "Signature2");
  TSigned Again = SignText(R.Output);
  EXPECT_EQ(Again.FieldName, "Signature3");
}

TEST(PdfDocument, DirectAcroFormAndEmptyFieldsAreRead) {
  auto Objs = SmallDocument();
  Objs[0].Body = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /SigFlags 1 >> >>";
  Objs.push_back({5, "<< /T (Approval) /FT /Sig /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R >>"});
  TMemoryStream Stream(BytesOf(BuildClassic(Objs)));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  // The field has type Sig but no V entry, so it counts as an empty signature field and not as a
  // signature.
  ASSERT_EQ(Doc.GetEmptySignatureFieldCount(), 1);
  EXPECT_EQ(Doc.GetEmptySignatureField(0).FFieldName, "Approval");
  TSigned R = SignText(BuildClassic(Objs));
  if (std::getenv("QLT_DUMP")) std::fprintf(stderr, "%s", R.Output.c_str());
  EXPECT_TRUE(Contains(R.Output, "/SigFlags 3"));
  // The existing entry stays first and the new field is appended. The input ends at object 5, so 9
  // is the fourth number given out by the update; a change in the order in which new objects are
  // created would change it.
  EXPECT_TRUE(Contains(R.Output, "/Fields [5 0 R 9 0 R]"));
}

TEST(PdfDocument, CertificationWritesDocMDPAndRefusesWhenNoChangesAllowed) {
  // No allowed changes are set here, and the default is written as /P 1, under which signing the
  // output again is refused.
  TSigned Certified =
      SignText(BuildClassic(SmallDocument()), [](TOmPDFSignature& S) { S.SetSignatureType(stMDP); });
  EXPECT_TRUE(Contains(Certified.Output, "/Perms << /DocMDP"));
  EXPECT_TRUE(Contains(Certified.Output, "/TransformMethod /DocMDP"));
  // The search is confined to the TransformParams dictionary because /P is also the key for a page
  // reference in a field.
  EXPECT_NE(
      Between(Squash(Certified.Output), "/TransformParams << /Type /TransformParams", ">>").find("/P 1"),
      std::string::npos);
  EXPECT_TRUE(Contains(Certified.Output, "/Action /Include"));
  try {
    SignText(Certified.Output);
    FAIL();
  } catch (const EOmPDFDocumentError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_DOCUMENT_CERTIFIED_NO_CHANGES);
  }
  TSigned FormsAllowed = SignText(BuildClassic(SmallDocument()), [](TOmPDFSignature& S) {
    S.SetSignatureType(stMDP);
    // Filling in forms together with comments is written as /P 3, which leaves room for the
    // approval signature added below.
    S.SetAllowedChanges({sacFillInForms, sacComment});
  });
  EXPECT_NE(
      Between(Squash(FormsAllowed.Output), "/TransformParams << /Type /TransformParams", ">>").find("/P 3"),
      std::string::npos);
  TSigned Approval = SignText(FormsAllowed.Output);
  EXPECT_EQ(Approval.Output.compare(0, FormsAllowed.Output.size(), FormsAllowed.Output), 0);
  // The DocMDP reference carries the real digest and where it is.
  const std::string Value = Between(FormsAllowed.Output, "/DigestValue <", ">");
  EXPECT_EQ(Value.size(), 32u);
  EXPECT_NE(Value, std::string(32, '2'));
  // Written over a placeholder of 32 spaces (64 hex digits): the rest stays as padding.
  const size_t ValueEnd = FormsAllowed.Output.find("/DigestValue <") + 14 + 32;
  EXPECT_EQ(FormsAllowed.Output.substr(ValueEnd, 33), ">" + std::string(32, ' '));
}

TEST(PdfDocument, SecondCertificationIsRefused) {
  TMemoryStream Stream(BytesOf(BuildClassic(SmallDocument())));
  TTestHandler H;
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  Doc.GetSignature(Doc.AddSignature()).SetHandler(&H);
  TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
  S.SetHandler(&H);
  // Setting the type on an entry that follows another one is accepted at this point. The
  // combination is refused when Close processes the entries.
  S.SetSignatureType(stMDP);
  EXPECT_THROW(Doc.Close(true), EOmPDFSignatureError);
}

// Hostile structures end with a result or an error, never a hang or a stack overflow.
TEST(PdfDocument, CyclicAndDeepStructuresEnd) {
  struct TCase {
    const char* Name;
    std::vector<TPdfObj> Objs;
  };
  std::string Deep = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [10 0 R] >> >>";
  std::vector<TPdfObj> DeepFields = SmallDocument();
  DeepFields[0].Body = Deep;
  // Builds a chain of 390 nested fields, 10 to 399, each naming the next as its only kid. The last
  // one refers to object 400, which doesn't exist. Numbers 5 to 9 are unused and become free
  // entries in the table.
  for (int I = 10; I < 400; ++I) DeepFields.push_back({I, Format("<< /T (f%d) /Kids [%d 0 R] >>", I, I + 1)});
  std::vector<TCase> Cases = {
      {"page tree loop",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 3 0 R /Kids [2 0 R] /MediaBox [0 0 612 792] >>"}}},
      {"parent loop",
       {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Parent 3 0 R >>"},
        {3, "<< /Type /Page /Parent 2 0 R >>"}}},
      {"field loop",
       {{1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] /Annots [null 9 0 R 4 0 R] >>"},
        {4, "<< /T (a) /Kids [5 0 R] >>"},
        {5, "<< /T (b) /Kids [4 0 R] /Parent 4 0 R >>"}}},
      {"deep fields", DeepFields},
  };
  for (auto& C : Cases) {
    // Each structure is signed once plainly and once as a certification that allows form filling.
    for (bool Certify : {false, true}) {
      try {
        SignText(BuildClassic(C.Objs), [&](TOmPDFSignature& S) {
          if (Certify) {
            S.SetSignatureType(stMDP);
            S.SetAllowedChanges({sacFillInForms});
          }
        });
      } catch (const EOmPDFError& E) {
        // Finishing without an exception passes as well. If an engine error is thrown, its code
        // must be the one for excessive depth; other exceptions aren't caught here and fail the
        // test.
        EXPECT_TRUE(E.GetErrorCode() == ZQ_PDF_ERROR_STRUCTURE_TOO_DEEP) << C.Name << ": " << E.what();
      }
    }
  }
}

// A page whose Type says Page but which has Kids is an inner node.
TEST(PdfDocument, KidsMakeAnInnerNode) {
  TMemoryStream Stream(
      BytesOf(BuildClassic({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                            {2, "<< /Type /Page /Kids [3 0 R 4 0 R] /MediaBox [0 0 10 20] >>"},
                            {3, "<< /Type /Page /Parent 2 0 R >>"},
                            {4, "<< /Parent 2 0 R /MediaBox [0 0 30 40] /Rotate 90 >>"}})));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  ASSERT_EQ(Doc.GetPageInfoCount(), 2);
  // Object 3 has no MediaBox and inherits [0 0 10 20] from its parent. Object 4 has no Type but
  // still counts as a page.
  EXPECT_EQ(Doc.GetPageInfo(0).FWidth, 10);
  // The height is that of the MediaBox as written. The rotation by 90 degrees is reported
  // separately and doesn't swap it with the width of 30.
  EXPECT_EQ(Doc.GetPageInfo(1).FHeight, 40);
  EXPECT_EQ(Doc.GetPageInfo(1).FRotate, 90);
}

TEST(PdfDocument, ExistingSignaturesWithUnknownFiltersAreKept) {
  auto Objs = SmallDocument();
  Objs[0].Body = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /SigFlags 3 >> >>";
  Objs.push_back({5, "<< /T (Stamp) /FT /Sig /V 6 0 R >>"});
  Objs.push_back({6,
                  "<< /Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 /Contents <3000> "
                  "/ByteRange [0 1 2 3] >>"});
  TSigned R = SignText(BuildClassic(Objs));
  TMemoryStream Stream(BytesOf(R.Output));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  // The time stamp must survive as the first signature, with the new one after it.
  ASSERT_EQ(Doc.GetSignatureCount(), 2);
  EXPECT_EQ(Doc.GetSignature(0).GetSignatureName(), "Stamp");
}

TEST(PdfDocument, LocalTimeIsConvertedToUTC) {
  const char* Old = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer from getenv. After that,
  // Old serves only to tell whether TZ was set at all.
  std::string Saved = Old ? Old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 14:30 in Berlin summer time is 12:30 UTC; in winter 13:30.
  const TDateTime Summer = LocalTimeToUTC(EncodeDateTime(2024, 7, 1, 14, 30, 0));
  const TDateTime Winter = LocalTimeToUTC(EncodeDateTime(2024, 1, 1, 14, 30, 0));
  // The zone belongs to the whole process, so it is put back before the checks. An unset TZ is
  // removed again instead of being left empty, and tzset must follow for the change to take
  // effect.
  if (Old)
    ::setenv("TZ", Saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(EncodePDFDate(false, Summer), "D:20240701123000Z");
  EXPECT_EQ(EncodePDFDate(false, Winter), "D:20240101133000Z");
}

TEST(PdfDocument, UnsetSigningTimeIsNow) {
  TMemoryStream Stream(BytesOf(BuildClassic(SmallDocument())));
  TTestHandler H;
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
  S.SetHandler(&H);
  const TDateTime Before = UTCNow();
  Doc.Close(true);
  // A TDateTime counts days, so 1.0 / 86400 is one second of tolerance on either side.
  EXPECT_GE(S.GetSigningTime(), Before - 1.0 / 86400);
  EXPECT_LE(S.GetSigningTime(), UTCNow() + 1.0 / 86400);
}

// The registry is shared by the whole process, so the test unregisters its class before it ends.
TEST(PdfRegistry, RegistrationByName) {
  RegisterSecurityHandler(TTestHandler::Class());
  try {
    RegisterSecurityHandler(TTestHandler::Class());
    FAIL();
  } catch (const EOmPDFError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_SECURITY_HANDLER_ALREADY_REGISTERED);
  }
  // The filter name is unknown, so the class can be found only through its format, test.detached.
  EXPECT_NE(GetSignatureSecurityHandler("Unknown", "test.detached"), nullptr);
  EXPECT_NE(FindSecurityHandlerClass("Test.Handler", false, true), nullptr);
  // The class sets only SignatureHandler, so the same name is found with the flags false, true and
  // not with true, false.
  EXPECT_EQ(FindSecurityHandlerClass("Test.Handler", true, false), nullptr);
  UnregisterSecurityHandler("Test.Handler");
  // Removing a name that isn't registered must do nothing and not throw.
  UnregisterSecurityHandler("Never.Registered");
  try {
    GetSignatureSecurityHandler("Unknown", "");
    FAIL();
  } catch (const EOmPDFError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_SECURITY_HANDLER_NOT_FOUND);
  }
}

// A file past 4 GiB (sparse): every offset of the update and the byte range is beyond 32 bits.
TEST(PdfDocument, SignsAFileBeyondFourGiB) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that share the temporary directory from using the same file.
  const fs::path Path =
      fs::temp_directory_path() / Format("qlt-big-%d.pdf", static_cast<int64_t>(::getpid()));
  // Deletes the file even when an ASSERT returns early. It is declared before the streams, so they
  // are destroyed, and the file closed, before the removal.
  struct TRemove {
    fs::path P;
    ~TRemove() { fs::remove(P); }
  } Remove{Path};
  // The cast comes before the shift because 4 << 30 doesn't fit a 32-bit int. The result is
  // 4294979641.
  const int64_t Big = (int64_t(4) << 30) + 12345;
  {
    TFileStream F(Path.string(), TFileMode::fmCreate);
    std::string Head = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    // The header line "%PDF-1.7\n" is 9 bytes long. The other offsets are taken as the size of
    // Head just before each object is appended.
    const int64_t O1 = 9;
    const int64_t O2 = static_cast<int64_t>(Head.size());
    Head += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
    const int64_t O3 = static_cast<int64_t>(Head.size());
    Head += "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>\nendobj\n";
    const int64_t O4 = static_cast<int64_t>(Head.size());
    Head += Format("4 0 obj\n<< /Length %d >>\nstream\n", Big);
    F.WriteString(Head);
    const int64_t DataEnd = static_cast<int64_t>(Head.size()) + Big;
    // Extending the size avoids writing over 4 GiB of data; where the file system supports sparse
    // files, the hole takes almost no disk space.
    F.SetSize(DataEnd); // a hole of zeros
    F.SetPosition(DataEnd);
    std::string Tail = "\nendstream\nendobj\n";
    // Must be computed before the table is appended to Tail, while Tail holds just the 18 bytes
    // that close object 4. The objects themselves start near the beginning, so this is the input's
    // one offset beyond 32 bits.
    const int64_t X = DataEnd + static_cast<int64_t>(Tail.size());
    Tail += "xref\n0 5\n0000000000 65535 f\r\n";
    for (int64_t O : {O1, O2, O3, O4}) Tail += Format("%010d 00000 n\r\n", O);
    Tail += Format("trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", X);
    F.WriteString(Tail);
    F.Flush();
  }
  TTestHandler H;
  H.CheapHash = true;
  {
    TFileStream F(Path.string(), TFileMode::fmOpenReadWrite);
    TOmPDFDocument Doc;
    // Hands over the file itself as the temporary stream instead of a second file of the same
    // size. F is a local variable, so AOwned must be false to keep the document from freeing it.
    Doc.SetOnCreateTemporaryStream([&](TOmPDFDocument&, TStream*& AStream, bool& AOwned) {
      AStream = &F;
      AOwned = false;
    });
    Doc.Open(F);
    TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
    S.SetHandler(&H);
    Doc.Close(true);
    ASSERT_EQ(S.GetByteRanges().size(), 2u);
    EXPECT_GT(S.GetByteRanges()[0].second, int64_t(4) << 30);
    EXPECT_EQ(S.GetByteRanges()[1].first + S.GetByteRanges()[1].second,
              static_cast<int64_t>(fs::file_size(Path)));
    // The hashed bytes must equal the file size less the gap for Contents, so nothing is skipped
    // or fed twice.
    EXPECT_EQ(H.Hashed, static_cast<int64_t>(fs::file_size(Path)) -
                            (S.GetByteRanges()[1].first - S.GetByteRanges()[0].second));
  }
  TFileStream F(Path.string(), TFileMode::fmOpenRead);
  TOmPDFDocument Doc;
  Doc.SetOnCreateTemporaryStream([&](TOmPDFDocument&, TStream*& AStream, bool& AOwned) {
    AStream = &F;
    AOwned = false;
  });
  Doc.Open(F);
  ASSERT_EQ(Doc.GetSignatureCount(), 1);
  EXPECT_TRUE(Doc.GetSignature(0).IsDocumentSigned());
}

} // namespace
} // namespace zq::test

namespace zq::test {
namespace {

// The output of SignText holds one update's byte ranges and reopens with that signature valid.
void ExpectSignedOutputReopensValid(const TSigned& R, TTestHandler& H) {
  // A failed ASSERT returns only from this helper; the calling test goes on.
  ASSERT_EQ(R.Ranges.size(), 2u);
  TMemoryStream Stream(BytesOf(R.Output));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  ASSERT_EQ(Doc.GetSignatureCount(), 1);
  EXPECT_TRUE(Doc.GetSignature(0).IsDocumentSigned());
  Doc.GetSignature(0).SetHandler(&H);
  EXPECT_TRUE(Doc.GetSignature(0).Validate());
}

// A page whose cross-reference entry points at another object is found only when the page is
// first loaded; the file is then rewritten in full before the update, and the signature holds.
TEST(PdfDocument, DamageFoundWhilePreparingIsRepairedFirst) {
  std::string In = BuildClassic(SmallDocument());
  const std::string Entry3 = Format("%010d 00000 n", static_cast<int64_t>(In.find("3 0 obj")));
  const std::string Entry4 = Format("%010d 00000 n", static_cast<int64_t>(In.find("4 0 obj")));
  // Both entries are 18 characters long, so the swap moves nothing else. Object 3's entry now
  // leads to the header "4 0 obj".
  In.replace(In.find(Entry3), Entry3.size(), Entry4);
  TTestHandler H;
  ExpectSignedOutputReopensValid(SignText(In, {}, &H), H);
}

// A file whose trailer is unreadable is rewritten in full around the catalog found among its
// objects, then signed; the result reopens with a trailer naming that catalog.
TEST(PdfDocument, FileWithoutUsableTrailerIsRewrittenAndSigned) {
  const std::string Base = BuildClassic(SmallDocument());
  std::string Stray = Base;
  // The inserted text comes after the table, so the offsets and startxref remain correct and only
  // the trailer is damaged. The second input is cut at "xref" and has no table, trailer or
  // startxref.
  Stray.replace(Stray.find("/Root 1 0 R"), 11, "/Root 1 0 R /Something ]");
  for (const std::string& In : {Stray, Base.substr(0, Base.find("xref"))}) {
    TTestHandler H;
    TSigned R = SignText(In, {}, &H);
    ExpectSignedOutputReopensValid(R, H);
    EXPECT_EQ(R.Output.find("/Something"), std::string::npos); // rewritten, not appended to
    EXPECT_TRUE(Contains(Squash(R.Output), "/Root 1 0 R"));
  }
}

} // namespace
} // namespace zq::test

namespace zq::test {
namespace {

// Fields entries that are not field dictionaries are left out when the signature field is added,
// and a Fields that is not an array is replaced; each is reported as a warning.
TEST(PdfDocument, FormFieldsThatAreNotFieldsAreLeftOut) {
  struct {
    const char* Fields;
    const char* Written; // the Fields of the update; a new array is 7 0 R
    // In the second case six entries are dropped: 12, (junk), the missing object 99, object 6 (a
    // number), /N and null. A nested array counts as one, and so does a Fields value that isn't an
    // array.
    size_t Warnings;
  } kCases[] = {
      {"[5 0 R]", "/Fields [5 0 R 10 0 R]", 0},
      {"[5 0 R 12 (junk) 99 0 R 6 0 R /N null]", "/Fields [5 0 R 10 0 R]", 6},
      {"[5 0 R [5 0 R]]", "/Fields [5 0 R 10 0 R]", 1},
      {"7", "/Fields 7 0 R", 1},
      {"6 0 R", "/Fields 7 0 R", 1},
  };
  for (auto& C : kCases) {
    SCOPED_TRACE(C.Fields);
    auto Objs = SmallDocument();
    Objs[0].Body = std::string("<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields ") + C.Fields + " >> >>";
    Objs.push_back(
        {5, "<< /T (Approval) /FT /Sig /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R >>"});
    // Serves both as a bad entry and, in the last case, as a Fields reference that leads to no
    // array. It is the highest number in use, so new objects start at 7.
    Objs.push_back({6, "42"});
    const std::string In = BuildClassic(Objs);
    TTestHandler H;
    TMemoryStream Stream(BytesOf(In));
    TOmPDFDocument Doc;
    std::vector<std::string> Seen;
    // Set before Open so that warnings raised while reading are collected too.
    Doc.SetOnWarning([&](TOmPDFDocument&, const std::string& AMessage) { Seen.push_back(AMessage); });
    Doc.Open(Stream);
    TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
    S.SetHandler(&H);
    S.SetInvisible(true);
    Doc.Close(true);
    const std::string Out = StringOf(Stream.GetData());
    EXPECT_EQ(Out.compare(0, In.size(), In), 0);
    // Only the appended part is searched, since the input has a Fields of its own that could
    // match.
    const std::string Update = Squash(Out.substr(In.size()));
    EXPECT_TRUE(Contains(Update, C.Written)) << Update;
    if (std::string(C.Written) == "/Fields 7 0 R") {
      // The new array takes number 7 and pushes the signature field from 10 to 11. It holds that
      // field alone; Approval isn't carried over.
      EXPECT_TRUE(Contains(Update, "7 0 obj [11 0 R]")) << Update;
    }
    EXPECT_EQ(Seen.size(), C.Warnings);
    // The list kept by the document must have the same messages in the same order as the callback
    // received.
    EXPECT_EQ(Doc.GetWarnings(), Seen);
  }
}

} // namespace
} // namespace zq::test
