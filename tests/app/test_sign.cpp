// quillet-cli sign and verify end to end, checked by independent verifiers: pdfsig, mutool,
// openssl cms over the byte ranges, qpdf --check. Keys and certificates are made by openssl in a
// temporary folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"

using namespace zq;
namespace fs = std::filesystem;

namespace {

struct TResult {
  int Status;
  std::string Out;
};

TResult Shell(const std::string& ACmd) {
  FILE* P = ::popen(("(" + ACmd + ") 2>&1").c_str(), "r");
  std::string Out;
  char Buf[4096];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  const int Rc = ::pclose(P);
  return {WIFEXITED(Rc) ? WEXITSTATUS(Rc) : 128 + WTERMSIG(Rc), Out};
}

std::string Q(const std::string& A) { return "'" + A + "'"; }
TResult Cli(const std::string& AArgs) { return Shell(std::string(ZQ_QUILLET_CLI) + " " + AArgs); }
bool Has(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}
std::string Data(const std::string& AName) { return std::string(ZQ_TEST_DATA_DIR) + "/pdf/" + AName; }

class Sign : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (Shell("command -v openssl && command -v pdfsig && command -v qpdf").Status != 0) return;
    Keys = fs::temp_directory_path() / Format("qlt-sign-keys-%d", static_cast<int>(::getpid()));
    fs::create_directories(Keys);
    const std::string K = Keys.string();
    const std::string Script =
        "cd " + Q(K) +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Quillet Test "
        "Root' "
        "-days 30 -addext basicConstraints=critical,CA:true"
        " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=Alice "
        "Signer/O=Quillet'"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 30"
        " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -name alice -out "
        "signer.p12 "
        "-passout pass:secret"
        " && cat leaf.key leaf.pem ca.pem > signer.pem && printf 'secret\\n' > pw.txt"
        // Elliptic-curve signers under the same root, one per curve family.
        " && for c in P-256 P-521 brainpoolP384r1; do"
        " openssl req -newkey ec -pkeyopt ec_paramgen_curve:$c -nodes -keyout ec-$c.key -out ec-$c.csr"
        " -subj \"/CN=EC Signer $c/O=Quillet\""
        " && openssl x509 -req -in ec-$c.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ec-$c.pem -days 30"
        " && openssl pkcs12 -export -inkey ec-$c.key -in ec-$c.pem -certfile ca.pem -out ec-$c.p12"
        " -passout pass:secret || exit 1; done";
    Ready = Shell(Script).Status == 0;
  }
  static void TearDownTestSuite() {
    if (!Keys.empty()) fs::remove_all(Keys);
  }
  void SetUp() override {
    if (!Ready) GTEST_SKIP() << "openssl, pdfsig or qpdf missing";
    Dir = fs::temp_directory_path() / Format("qlt-sign-%d", static_cast<int>(::getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }

  std::string Path(const std::string& AName) const { return (Dir / AName).string(); }
  static std::string Key(const std::string& AName) { return (Keys / AName).string(); }
  static std::string P12() {
    return "--cert " + Q(Key("signer.p12")) + " --password-file " + Q(Key("pw.txt"));
  }

  // Every independent check of one signed output whose last signature is ours.
  // APdfsig false: pdfsig's NSS cannot check the key (brainpool curves), the others still run.
  void ExpectAccepted(const std::string& AIn, const std::string& AOut, bool ALast = true,
                      bool APdfsig = true) {
    const std::string In = StringOf(ReadFileBytes(AIn)), Out = StringOf(ReadFileBytes(AOut));
    EXPECT_EQ(Out.compare(0, In.size(), In), 0) << "input is not the exact prefix";
    const TResult P = Shell("pdfsig " + Q(AOut));
    if (APdfsig) {
      EXPECT_TRUE(Has(P.Out, "Signature is Valid.")) << P.Out;
    }
    if (ALast) {
      EXPECT_TRUE(Has(P.Out, "Total document signed")) << P.Out;
    }
    EXPECT_FALSE(Has(P.Out, "Digest Mismatch")) << P.Out;
    EXPECT_EQ(Shell("qpdf --check " + Q(AOut)).Status, 0);
    // The last ByteRange: its two ranges and the DER between them, checked by openssl.
    const size_t At = Out.rfind("/ByteRange [0 ");
    ASSERT_NE(At, std::string::npos);
    unsigned long long A = 0, B = 0, C = 0;
    ASSERT_EQ(std::sscanf(Out.c_str() + At, "/ByteRange [0 %llu %llu %llu]", &A, &B, &C), 3);
    EXPECT_EQ(B + C, Out.size());
    WriteFileBytes(Path("ranges.bin"), BytesOf(Out.substr(0, A) + Out.substr(B, C)));
    // The DER element's own length: the zero padding may follow a value that ends in zero.
    TBytes Der = HexDecode(Out.substr(A + 1, B - A - 2));
    ASSERT_GT(Der.size(), 4u);
    size_t Len = Der[1] < 0x80 ? 2u + Der[1] : 0;
    for (size_t I = 0; Der[1] >= 0x80 && I < (Der[1] & 0x7Fu); ++I) Len = Len * 256 + Der[2 + I];
    if (Der[1] >= 0x80) Len += 2u + (Der[1] & 0x7Fu);
    ASSERT_LE(Len, Der.size());
    Der.resize(Len);
    WriteFileBytes(Path("sig.der"), Der);
    const TResult O =
        Shell("openssl cms -verify -binary -inform DER -in " + Q(Path("sig.der")) + " -content " +
              Q(Path("ranges.bin")) + " -CAfile " + Q(Key("ca.pem")) + " -out /dev/null");
    EXPECT_TRUE(Has(O.Out, "Verification successful")) << O.Out;
    const TResult V = Cli("verify " + Q(AOut));
    EXPECT_EQ(V.Status, 0) << V.Out;
  }

  static inline fs::path Keys;
  static inline bool Ready = false;
  fs::path Dir;
};

TEST_F(Sign, EveryCrossReferenceKindSignsAndVerifies) {
  for (const char* Name :
       {"two_pages.pdf", "objstm.pdf", "xrefstm.pdf", "lf_entries.pdf", "bad_startxref.pdf"}) {
    SCOPED_TRACE(Name);
    const std::string Out = Path(std::string("signed-") + Name);
    const TResult R =
        Cli("sign " + Q(Data(Name)) + " " + Q(Out) + " " + P12() + " --reason 'Approved' --json");
    ASSERT_EQ(R.Status, 0) << R.Out;
    EXPECT_TRUE(Has(R.Out, "\"subfilter\": \"adbe.pkcs7.detached\"")) << R.Out;
    EXPECT_TRUE(Has(R.Out, "\"hash\": \"sha256\"")) << R.Out;
    // The output is JSON, by an independent parser.
    WriteFileBytes(Path("sign.json"), BytesOf(R.Out));
    EXPECT_EQ(Shell("python3 -c 'import json,sys; d = json.load(open(sys.argv[1])); "
                    "assert len(d[\"byte_range\"]) == 4 and d[\"type\"] == \"invisible\"' " +
                    Q(Path("sign.json")))
                  .Status,
              0)
        << R.Out;
    if (Has(Cli("info " + Q(Data(Name))).Out, "prompt reassemble: yes")) {
      // A damaged cross-reference is rewritten in full before signing: no prefix to keep.
      EXPECT_TRUE(Has(Shell("pdfsig " + Q(Out)).Out, "Signature is Valid."));
      EXPECT_EQ(Cli("verify " + Q(Out)).Status, 0);
    } else {
      ExpectAccepted(Data(Name), Out);
    }
    const TResult M = Shell("mutool sign -v " + Q(Out));
    EXPECT_TRUE(Has(M.Out, "The document is unchanged since signing.")) << M.Out;
  }
}

TEST_F(Sign, OptionsGiveTheAskedSignature) {
  struct TCase {
    std::string Args, PdfsigType, PdfsigHash;
  };
  const std::vector<TCase> Cases = {
      {"--hash sha1", "adbe.pkcs7.detached", "SHA1"},
      {"--hash sha384", "adbe.pkcs7.detached", "SHA-384"},
      {"--hash sha512 --subfilter cades", "ETSI.CAdES.detached", "SHA-512"},
      {"--subfilter cades", "ETSI.CAdES.detached", "SHA-256"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args);
    const std::string Out = Path("opt.pdf");
    fs::remove(Out);
    const TResult R = Cli("sign " + Q(Data("two_pages.pdf")) + " " + Q(Out) + " " + P12() + " " + C.Args +
                          " --name 'A. Signer' --location Berlin --contact a@example.org --field MyField");
    ASSERT_EQ(R.Status, 0) << R.Out;
    ExpectAccepted(Data("two_pages.pdf"), Out);
    const TResult P = Shell("pdfsig " + Q(Out));
    EXPECT_TRUE(Has(P.Out, "Signature Type: " + C.PdfsigType)) << P.Out;
    EXPECT_TRUE(Has(P.Out, "Signature Field Name: MyField")) << P.Out;
    if (C.Args.find("cades") != std::string::npos) {
      // PAdES baseline: signing-certificate-v2, no signingTime.
      const TResult A = Shell("openssl asn1parse -inform DER -in " + Q(Path("sig.der")));
      EXPECT_TRUE(Has(A.Out, "id-smime-aa-signingCertificateV2")) << A.Out;
      EXPECT_FALSE(Has(A.Out, "signingTime")) << A.Out;
    }
  }
  // A PEM file with its key works the same way.
  const TResult R =
      Cli("sign " + Q(Data("two_pages.pdf")) + " " + Q(Path("pem.pdf")) + " --cert " + Q(Key("signer.pem")));
  ASSERT_EQ(R.Status, 0) << R.Out;
  ExpectAccepted(Data("two_pages.pdf"), Path("pem.pdf"));
  // The chain travels in the CMS.
  EXPECT_TRUE(Has(Shell("openssl pkcs7 -inform DER -print_certs -in " + Q(Path("sig.der"))).Out,
                  "Quillet Test Root"));
}

TEST_F(Sign, SecondSignatureAndCertificationThenApproval) {
  const std::string First = Path("first.pdf"), Second = Path("second.pdf");
  ASSERT_EQ(Cli("sign " + Q(Data("two_pages.pdf")) + " " + Q(First) + " " + P12()).Status, 0);
  ASSERT_EQ(Cli("sign " + Q(First) + " " + Q(Second) + " " + P12()).Status, 0);
  ExpectAccepted(First, Second);
  const TResult P = Shell("pdfsig " + Q(Second));
  EXPECT_EQ(std::count(P.Out.begin(), P.Out.end(), '#'), 2) << P.Out;
  EXPECT_TRUE(Has(P.Out, "Signature Field Name: Signature2")) << P.Out;
  const size_t SecondAt = P.Out.find("Signature #2");
  EXPECT_EQ(P.Out.find("Signature is Valid."), P.Out.rfind("Signature is Valid.", SecondAt)) << P.Out;
  const TResult V = Cli("verify --json " + Q(Second));
  EXPECT_EQ(V.Status, 0) << V.Out;
  EXPECT_TRUE(Has(V.Out, "\"changed_after\": true")) << V.Out;

  const std::string Certified = Path("certified.pdf"), Approved = Path("approved.pdf");
  ASSERT_EQ(
      Cli("sign " + Q(Data("objstm.pdf")) + " " + Q(Certified) + " " + P12() + " --type certify").Status, 0);
  ExpectAccepted(Data("objstm.pdf"), Certified);
  EXPECT_TRUE(Has(StringOf(ReadFileBytes(Certified)), "/DocMDP"));
  ASSERT_EQ(Cli("sign " + Q(Certified) + " " + Q(Approved) + " " + P12()).Status, 0);
  ExpectAccepted(Certified, Approved);
  // A visible approval signature under a certification that allows signing (ISO 32000-1
  // §12.8.2.2, P=2); the old viewers' rule only on request, and then nothing is written.
  const std::string Visible = Path("approved-visible.pdf"), Refused = Path("refused.pdf");
  const TResult V2 = Cli("sign " + Q(Certified) + " " + Q(Visible) + " " + P12() + " --type visible");
  ASSERT_EQ(V2.Status, 0) << V2.Out;
  ExpectAccepted(Certified, Visible);
  const TResult Old =
      Cli("sign " + Q(Certified) + " " + Q(Refused) + " " + P12() + " --type visible --adobe8-compatibility");
  EXPECT_EQ(Old.Status, 1) << Old.Out;
  EXPECT_TRUE(Has(Old.Out, "Adobe Acrobat 8")) << Old.Out;
  EXPECT_FALSE(fs::exists(Refused));
}

// A prepared form: each empty field is signed where its author put it, in its own update; the
// author's Lock stays and the signature's FieldMDP transform names the same fields.
TEST_F(Sign, EmptyFieldsOfAFormAreSignedInPlace) {
  const std::string Form = Data("form_fields.pdf"), First = Path("manager.pdf"), Both = Path("both.pdf");
  const TResult L = Cli("fields --json " + Q(Form));
  EXPECT_EQ(L.Status, 0) << L.Out;
  EXPECT_TRUE(Has(L.Out,
                  "{\"name\": \"Manager\", \"signed\": false, \"page\": 1, \"rect\": [72.5, 100, 272, 160], "
                  "\"lock\": {\"action\": \"include\", \"fields\": [\"Comments\"]}}"))
      << L.Out;
  EXPECT_TRUE(
      Has(L.Out,
          "{\"name\": \"parties.Employee\", \"signed\": false, \"page\": 2, \"rect\": [300, 100, 500, 160]}"))
      << L.Out;

  ASSERT_EQ(Cli("sign " + Q(Form) + " " + Q(First) + " " + P12() + " --field Manager").Status, 0);
  ExpectAccepted(Form, First);
  TResult P = Shell("pdfsig " + Q(First));
  EXPECT_TRUE(Has(P.Out, "Signature Field Name: Manager\n  - Signer Certificate Common Name: Alice Signer"))
      << P.Out;
  EXPECT_TRUE(Has(P.Out, "Signature Field Name: parties.Employee\n  The signature form field is not signed."))
      << P.Out;
  // The field keeps its widget (rectangle, flags, page) and its author's Lock, and gains a value
  // and an appearance; no second field of that name appears.
  const std::string Field = Shell("mutool show " + Q(First) + " 9").Out;
  for (const char* Kept : {"/Rect [ 72.5 100 272 160 ]", "/F 4", "/P 3 0 R", "/Lock 14 0 R", "/T (Manager)"})
    EXPECT_TRUE(Has(Field, Kept)) << Kept << "\n" << Field;
  EXPECT_TRUE(Has(Field, "/V ")) << Field;
  EXPECT_TRUE(Has(Field, "/AP <<")) << Field;
  EXPECT_EQ(Shell("mutool show " + Q(First) + " trailer/Root/AcroForm/Fields").Out,
            Shell("mutool show " + Q(Form) + " trailer/Root/AcroForm/Fields").Out);
  const std::string Params =
      Shell("mutool show " + Q(First) + " trailer/Root/AcroForm/Fields/1/V/Reference/1/TransformParams").Out;
  EXPECT_TRUE(Has(Params, "/Action /Include")) << Params;
  EXPECT_TRUE(Has(Params, "/Fields [ (Comments) ]")) << Params;
  EXPECT_TRUE(Has(Shell("mutool show " + Q(First) + " trailer/Root/AcroForm/Fields/1/V/Reference/1").Out,
                  "/TransformMethod /FieldMDP"));

  // The second field in a later update; the first signature stays valid.
  ASSERT_EQ(Cli("sign " + Q(First) + " " + Q(Both) + " " + P12() + " --field parties.Employee").Status, 0);
  ExpectAccepted(First, Both);
  P = Shell("pdfsig " + Q(Both));
  EXPECT_EQ(std::count(P.Out.begin(), P.Out.end(), '#'), 2) << P.Out;
  size_t Valid = 0;
  for (size_t At = P.Out.find("Signature is Valid."); At != std::string::npos;
       At = P.Out.find("Signature is Valid.", At + 1))
    ++Valid;
  EXPECT_EQ(Valid, 2u) << P.Out;
  const TResult M = Shell("mutool sign -v " + Q(Both));
  EXPECT_TRUE(Has(M.Out, "Verifying signature 9:")) << M.Out;
  EXPECT_TRUE(Has(M.Out, "The signature is valid but there have been edits since signing.")) << M.Out;
  EXPECT_TRUE(Has(M.Out, "Verifying signature 12:")) << M.Out;
  EXPECT_FALSE(Has(M.Out, "Digest error")) << M.Out;
  const std::string Widget = Shell("mutool show " + Q(Both) + " 12").Out;
  for (const char* Kept : {"/Rect [ 500 160 300 100 ]", "/F 20", "/P 4 0 R", "/AP <<"})
    EXPECT_TRUE(Has(Widget, Kept)) << Kept << "\n" << Widget;
  const TResult F = Cli("fields " + Q(Both));
  EXPECT_TRUE(Has(F.Out, "Manager: signed\n  page: 1\n  rect: [72.5 100 272 160]\n  signer: ")) << F.Out;
  EXPECT_TRUE(Has(F.Out, "parties.Employee: signed\n  page: 2\n  rect: [300 100 500 160]\n  signer: "))
      << F.Out;
  EXPECT_TRUE(Has(F.Out, "subfilter: adbe.pkcs7.detached")) << F.Out;

  // Names that cannot be signed leave no output; a name no field has makes a new field.
  struct TCase {
    std::string In, Field, Message;
  };
  const TCase Cases[] = {{First, "Manager", "the field is already signed"},
                         {Form, "Comments", "not an empty signature field"},
                         {Form, "parties", "not an empty signature field"}};
  for (const auto& C : Cases) {
    const TResult R =
        Cli("sign " + Q(C.In) + " " + Q(Path("no.pdf")) + " " + P12() + " --field " + Q(C.Field));
    EXPECT_EQ(R.Status, 1) << C.Field << R.Out;
    EXPECT_TRUE(Has(R.Out, C.Message)) << C.Field << R.Out;
    EXPECT_FALSE(fs::exists(Path("no.pdf")));
  }
  ASSERT_EQ(Cli("sign " + Q(Form) + " " + Q(Path("witness.pdf")) + " " + P12() + " --field Witness").Status,
            0);
  const TResult W = Cli("fields --json " + Q(Path("witness.pdf")));
  EXPECT_TRUE(Has(W.Out, "{\"name\": \"Witness\", \"signed\": true, \"page\": 1, \"rect\": [0, 0, 0, 0]"))
      << W.Out;
  EXPECT_TRUE(Has(W.Out, "\"Manager\", \"signed\": false")) << W.Out;
}

// A field whose widget is a kid of its own: poppler and MuPDF look for the value on the widget,
// so both must see the signature. Its Lock names the second field, which an earlier signature
// then holds locked: signing it would invalidate that signature.
TEST_F(Sign, AFieldWithItsWidgetInAKidIsSignedAndItsLockHeld) {
  const std::string Form = Data("form_kid_widget.pdf"), Out = Path("approval.pdf");
  ASSERT_EQ(Cli("sign " + Q(Form) + " " + Q(Out) + " " + P12() + " --field Approval").Status, 0);
  ExpectAccepted(Form, Out);
  const TResult P = Shell("pdfsig " + Q(Out));
  EXPECT_TRUE(Has(P.Out, "Signature Field Name: Approval\n  - Signer Certificate Common Name: Alice Signer"))
      << P.Out;
  const TResult M = Shell("mutool sign -v " + Q(Out));
  EXPECT_TRUE(Has(M.Out, "Verifying signature 10:")) << M.Out;
  EXPECT_TRUE(Has(M.Out, "The document is unchanged since signing.")) << M.Out;
  EXPECT_FALSE(Has(M.Out, "Digest error")) << M.Out;
  // The widget keeps its place and draws the signature; the field gains no rectangle.
  const std::string Widget = Shell("mutool show " + Q(Out) + " 10").Out;
  for (const char* Kept : {"/Rect [ 72 100 272 160 ]", "/Parent 9 0 R", "/P 3 0 R", "/AP <<", "/V "})
    EXPECT_TRUE(Has(Widget, Kept)) << Kept << "\n" << Widget;
  EXPECT_FALSE(Has(Shell("mutool show " + Q(Out) + " 9").Out, "/Rect"));
  const TResult F = Cli("fields " + Q(Out));
  EXPECT_TRUE(Has(F.Out, "Approval: signed\n  page: 1\n  rect: [72 100 272 160]")) << F.Out;

  const TResult R = Cli("sign " + Q(Out) + " " + Q(Path("no.pdf")) + " " + P12() + " --field Witness");
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_TRUE(Has(R.Out, "The field Witness is locked by the earlier signature Approval")) << R.Out;
  EXPECT_FALSE(fs::exists(Path("no.pdf")));
  // Before that signature, the same field signs.
  ASSERT_EQ(Cli("sign " + Q(Form) + " " + Q(Path("witness.pdf")) + " " + P12() + " --field Witness").Status,
            0);

  // PDF 2.0: a lock that allows no change once its field is signed. The signature's FieldMDP
  // transform says so too, and nothing is signed after it.
  const std::string Strict = Data("form_lock_no_changes.pdf"), Locked = Path("locked.pdf");
  ASSERT_EQ(Cli("sign " + Q(Strict) + " " + Q(Locked) + " " + P12() + " --field Approval").Status, 0);
  ExpectAccepted(Strict, Locked);
  const std::string Params =
      Shell("mutool show " + Q(Locked) + " trailer/Root/AcroForm/Fields/1/V/Reference/1/TransformParams").Out;
  EXPECT_TRUE(Has(Params, "/P 1")) << Params;
  const TResult After = Cli("sign " + Q(Locked) + " " + Q(Path("no.pdf")) + " " + P12());
  EXPECT_EQ(After.Status, 1) << After.Out;
  EXPECT_TRUE(Has(After.Out, "The signature Approval allows no changes to the document")) << After.Out;
  EXPECT_FALSE(fs::exists(Path("no.pdf")));
}

TEST_F(Sign, FailuresWriteNothing) {
  const std::string In = Data("two_pages.pdf"), Out = Path("out.pdf");
  struct TCase {
    std::string Args;
    int Status;
    std::string Message;
  };
  WriteFileBytes(Path("wrong.txt"), BytesOf("wrong\n"));
  auto Objs =
      std::string("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages "
                  "/Kids [] /Count 0 >>\nendobj\n3 0 obj\n<< /Filter /Standard /V 1 /R 2 /O (x) /U (y) /P -4 "
                  ">>\nendobj\n");
  const size_t X = Objs.size();
  Objs += "xref\n0 4\n0000000000 65535 f\r\n0000000009 00000 n\r\n" +
          Format("%010d 00000 n\r\n", Objs.find("2 0 obj")) +
          Format("%010d 00000 n\r\n", Objs.find("3 0 obj")) +
          Format("trailer\n<< /Size 4 /Root 1 0 R /Encrypt 3 0 R >>\nstartxref\n%d\n%%%%EOF\n",
                 static_cast<int64_t>(X));
  WriteFileBytes(Path("encrypted.pdf"), BytesOf(Objs));
  ASSERT_EQ(Cli("sign " + Q(In) + " " + Q(Path("once.pdf")) + " " + P12()).Status, 0);
  const std::vector<TCase> Cases = {
      {"sign " + Q(Path("once.pdf")) + " " + Q(Out) + " " + P12() + " --field Signature1", 1,
       "already in use"},
      {"sign " + Q(In) + " " + Q(Out) + " --cert " + Q(Key("signer.p12")) + " --password-file " +
           Q(Path("wrong.txt")),
       1, ""},
      {"sign " + Q(In) + " " + Q(Out) + " --cert " + Q(Key("signer.p12")), 1, "--password-file"},
      {"sign " + Q(Path("encrypted.pdf")) + " " + Q(Out) + " " + P12(), 1,
       "Cannot sign the encrypted document"},
      {"sign " + Q(Path("missing.pdf")) + " " + Q(Out) + " " + P12(), 1, "Cannot open file"},
      {"sign " + Q(In) + " " + Q(Out), 2, "--cert"},
      {"sign " + Q(In) + " " + Q(Out) + " " + P12() + " --hash md4", 2, "--hash"},
      {"sign " + Q(In) + " " + Q(Out) + " " + P12() + " --password-stdin", 2, "not both"},
      {"sign " + Q(In) + " " + P12(), 2, "IN and OUT"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Args);
    const TResult R = Cli(C.Args);
    EXPECT_EQ(R.Status, C.Status) << R.Out;
    EXPECT_TRUE(Has(R.Out, C.Message)) << R.Out;
    EXPECT_FALSE(fs::exists(Out));
    for (auto& E : fs::directory_iterator(Dir)) EXPECT_FALSE(Has(E.path().filename().string(), ".out.pdf."));
  }
  // OUT naming IN, directly, through a symbolic link or a hard link, is refused; IN is untouched.
  const std::string Copy = Path("copy.pdf");
  fs::copy_file(In, Copy);
  fs::create_symlink(Copy, Path("link.pdf"));
  fs::create_hard_link(Copy, Path("hard.pdf"));
  const TBytes Before = ReadFileBytes(Copy);
  for (const char* Other : {"copy.pdf", "link.pdf", "hard.pdf", "./copy.pdf"}) {
    const TResult R = Cli("sign " + Q(Copy) + " " + Q((Dir / Other).string()) + " " + P12());
    EXPECT_EQ(R.Status, 2) << Other << R.Out;
    EXPECT_TRUE(Has(R.Out, "same file")) << R.Out;
  }
  EXPECT_EQ(ReadFileBytes(Copy), Before);
  // A password on standard input.
  const TResult S = Shell("cat " + Q(Key("pw.txt")) + " | " + ZQ_QUILLET_CLI + " sign " + Q(In) + " " +
                          Q(Out) + " --cert " + Q(Key("signer.p12")) + " --password-stdin");
  EXPECT_EQ(S.Status, 0) << S.Out;
}

// two_pages.pdf with an update that holds an external signature's placeholder: field 21, its
// signature dictionary 20 (fixed-width ByteRange, AReserve zero bytes of Contents). The ranges and
// the offset of Contents are returned.
std::string Placeholder(const std::string& AType, const std::string& ASubFilter, size_t AReserve,
                        size_t& AContents, size_t& AAfter) {
  const std::string Base = StringOf(ReadFileBytes(Data("two_pages.pdf")));
  const size_t Prev = std::stoul(Base.substr(Base.rfind("startxref") + 10));
  std::string Out = Base;
  const size_t O1 = Out.size();
  Out += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [21 0 R] /SigFlags 3 >> >>\nendobj\n";
  const size_t O20 = Out.size();
  Out += "20 0 obj\n<< /Type /" + AType + " /Filter /Adobe.PPKLite /SubFilter /" + ASubFilter +
         " /ByteRange [0 0000000000 0000000000 0000000000] /Contents <";
  AContents = Out.size() - 1;
  Out += std::string(2 * AReserve, '0') + ">";
  AAfter = Out.size();
  Out += " >>\nendobj\n";
  const size_t O21 = Out.size();
  Out += "21 0 obj\n<< /FT /Sig /T (External) /V 20 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 "
         "/P 3 0 R >>\nendobj\n";
  const size_t X = Out.size();
  Out += Format("xref\n1 1\n%010d 00000 n\r\n20 2\n%010d 00000 n\r\n%010d 00000 n\r\n",
                static_cast<int64_t>(O1), static_cast<int64_t>(O20), static_cast<int64_t>(O21));
  Out += Format("trailer\n<< /Size 22 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n",
                static_cast<int64_t>(Prev), static_cast<int64_t>(X));
  const size_t At = Out.find("[0 0000000000", O20) + 3;
  Out.replace(At, 32,
              Format("%010d %010d %010d", static_cast<int64_t>(AContents), static_cast<int64_t>(AAfter),
                     static_cast<int64_t>(Out.size() - AAfter)));
  return Out;
}

// Signatures made by openssl into a prepared placeholder: a detached CMS and an RFC 3161 document
// timestamp. verify accepts them as pdfsig (and openssl ts) do, and refuses them once changed.
TEST_F(Sign, ExternalSignaturesInAPreparedPlaceholderVerify) {
  const std::string K = Keys.string();
  ASSERT_EQ(
      Shell(
          "cd " + Q(K) +
          " && printf '[ext]\\nextendedKeyUsage = critical, timeStamping\\n' > tsa.ext"
          " && openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj '/CN=Quillet Test TSA'"
          " && openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out tsa.pem -days 30 "
          "-extfile tsa.ext -extensions ext"
          " && printf '01\\n' > tsaserial"
          " && printf '[tsa]\\ndefault_tsa = t\\n[t]\\nserial = %s/tsaserial\\ndefault_policy = 1.2.3.4.1\\n"
          "digests = sha256\\nsigner_digest = sha256\\ness_cert_id_alg = sha256\\n' " +
          Q(K) + " > tsa.cnf")
          .Status,
      0);
  struct TCase {
    std::string Type, SubFilter, Command;
  };
  const std::string Ranges = Path("ranges.bin"), Der = Path("ext.der");
  const std::vector<TCase> Cases = {
      {"Sig", "adbe.pkcs7.detached",
       "openssl cms -sign -binary -outform DER -md sha256 -in " + Q(Ranges) + " -signer " +
           Q(Key("leaf.pem")) + " -inkey " + Q(Key("leaf.key")) + " -certfile " + Q(Key("ca.pem")) +
           " -out " + Q(Der)},
      {"DocTimeStamp", "ETSI.RFC3161",
       "openssl ts -query -data " + Q(Ranges) + " -sha256 -cert -no_nonce -out " + Q(Path("q.tsq")) +
           " && openssl ts -reply -config " + Q(Key("tsa.cnf")) + " -queryfile " + Q(Path("q.tsq")) +
           " -signer " + Q(Key("tsa.pem")) + " -inkey " + Q(Key("tsa.key")) + " -chain " + Q(Key("ca.pem")) +
           " -token_out -out " + Q(Der)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.SubFilter);
    size_t A = 0, B = 0;
    std::string Text = Placeholder(C.Type, C.SubFilter, 8192, A, B);
    WriteFileBytes(Ranges, BytesOf(Text.substr(0, A) + Text.substr(B)));
    const TResult Made = Shell(C.Command);
    ASSERT_EQ(Made.Status, 0) << Made.Out;
    const std::string Hex = HexEncode(ReadFileBytes(Der), true);
    ASSERT_LE(Hex.size(), B - A - 2);
    Text.replace(A + 1, Hex.size(), Hex);
    const std::string File = Path("external.pdf");
    WriteFileBytes(File, BytesOf(Text));
    if (C.SubFilter == "ETSI.RFC3161") {
      // pdfsig does not check document timestamps; openssl ts does.
      const TResult T = Shell("openssl ts -verify -data " + Q(Ranges) + " -in " + Q(Der) +
                              " -token_in -CAfile " + Q(Key("ca.pem")));
      EXPECT_TRUE(Has(T.Out, "Verification: OK")) << T.Out;
    } else {
      const TResult P = Shell("pdfsig " + Q(File));
      EXPECT_TRUE(Has(P.Out, "Signature is Valid.")) << P.Out;
    }
    const TResult V = Cli("verify " + Q(File));
    EXPECT_EQ(V.Status, 0) << V.Out;
    // A changed byte inside the ranges: both kinds fail.
    std::string Bad = Text;
    Bad[Bad.find("/MediaBox") + 1] = 'm';
    WriteFileBytes(Path("bad.pdf"), BytesOf(Bad));
    EXPECT_EQ(Cli("verify " + Q(Path("bad.pdf"))).Status, 1);
    // Our signature after it keeps it.
    ASSERT_EQ(Cli("sign " + Q(File) + " " + Q(Path("after.pdf")) + " " + P12()).Status, 0);
    const TResult V2 = Cli("verify --json " + Q(Path("after.pdf")));
    EXPECT_EQ(V2.Status, 0) << V2.Out;
    EXPECT_TRUE(Has(V2.Out, "\"subfilter\": \"" + C.SubFilter + "\"")) << V2.Out;
    fs::remove(Path("after.pdf"));
  }
}

// verify and pdfsig agree on our files, on files others signed and on tampered copies.
TEST_F(Sign, VerifyAgreesWithPdfsig) {
  const std::string Signed = Path("signed.pdf");
  ASSERT_EQ(Cli("sign " + Q(Data("two_pages.pdf")) + " " + Q(Signed) + " " + P12()).Status, 0);
  std::vector<std::string> Files = {Signed};
  // Signed by poppler through an NSS database, then by us.
  const std::string Nss = Path("nss");
  fs::create_directories(Nss);
  if (Shell("certutil -N -d sql:" + Q(Nss) + " --empty-password && pk12util -i " + Q(Key("signer.p12")) +
            " -d sql:" + Q(Nss) + " -W secret")
              .Status == 0 &&
      Shell("pdfsig -add-signature -nssdir sql:" + Q(Nss) + " -nick alice " + Q(Data("objstm.pdf")) + " " +
            Q(Path("poppler.pdf")))
              .Status == 0) {
    Files.push_back(Path("poppler.pdf"));
    ASSERT_EQ(Cli("sign " + Q(Path("poppler.pdf")) + " " + Q(Path("poppler2.pdf")) + " " + P12()).Status, 0);
    Files.push_back(Path("poppler2.pdf"));
  }
  // Signed by mupdf into an empty field (a field and widget on page 1, made here), then by us.
  {
    const std::string Base = StringOf(ReadFileBytes(Data("two_pages.pdf")));
    std::string T = Base;
    const size_t O1 = T.size();
    T += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [21 0 R] >> >>\nendobj\n";
    const size_t O3 = T.size();
    T += "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font "
         "<< "
         "/F1 7 0 R >> >> /Annots [21 0 R] >>\nendobj\n";
    const size_t O21 = T.size();
    T += "21 0 obj\n<< /FT /Sig /T (Empty) /Type /Annot /Subtype /Widget /Rect [50 50 250 100] /F 4 /P 3 0 R "
         ">>\nendobj\n";
    const size_t X = T.size();
    T += Format("xref\n1 1\n%010d 00000 n\r\n3 1\n%010d 00000 n\r\n21 1\n%010d 00000 n\r\n",
                static_cast<int64_t>(O1), static_cast<int64_t>(O3), static_cast<int64_t>(O21));
    T += Format("trailer\n<< /Size 22 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n",
                static_cast<int64_t>(std::stoul(Base.substr(Base.rfind("startxref") + 10))),
                static_cast<int64_t>(X));
    WriteFileBytes(Path("field.pdf"), BytesOf(T));
    const bool MutoolSigned = Shell("mutool sign -s " + Q(Key("signer.p12")) + " -P secret -o " +
                                    Q(Path("mupdf.pdf")) + " " + Q(Path("field.pdf")))
                                  .Status == 0;
    EXPECT_TRUE(MutoolSigned);
    if (MutoolSigned) {
      Files.push_back(Path("mupdf.pdf"));
      ASSERT_EQ(Cli("sign " + Q(Path("mupdf.pdf")) + " " + Q(Path("mupdf2.pdf")) + " " + P12()).Status, 0);
      Files.push_back(Path("mupdf2.pdf"));
    }
    // Ours into the empty field's document: a new field, and the empty field itself.
    ASSERT_EQ(Cli("sign " + Q(Path("field.pdf")) + " " + Q(Path("ours-field.pdf")) + " " + P12()).Status, 0);
    Files.push_back(Path("ours-field.pdf"));
    const TResult Into = Cli("sign " + Q(Path("field.pdf")) + " " + Q(Path("into-field.pdf")) + " " + P12() +
                             " --field Empty --json");
    ASSERT_EQ(Into.Status, 0) << Into.Out;
    EXPECT_TRUE(Has(Into.Out, "\"field\": \"Empty\"")) << Into.Out;
    EXPECT_TRUE(Has(Shell("pdfsig " + Q(Path("into-field.pdf"))).Out, "Signature Field Name: Empty"));
    Files.push_back(Path("into-field.pdf"));
  }
  // Tampered copies: a byte inside the first range, a byte of the signature value (outside the
  // ranges), and an appended update that changes a page.
  const std::string Text = StringOf(ReadFileBytes(Signed));
  std::string Inside = Text;
  Inside[Inside.find("/MediaBox") + 2] ^= 1;
  WriteFileBytes(Path("inside.pdf"), BytesOf(Inside));
  // A digit of the signature value near the end of the DER (Contents is outside the ranges).
  std::string Outside = Text;
  size_t End = Outside.find('>', Outside.find("/Contents <"));
  while (Outside.compare(End - 2, 2, "00") == 0) End -= 2;
  Outside[End - 20] = Outside[End - 20] == '0' ? '1' : '0';
  WriteFileBytes(Path("outside.pdf"), BytesOf(Outside));
  std::string Appended = Text + "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>\nendobj\n";
  const size_t X = Appended.size();
  const size_t Prev = std::stoul(Text.substr(Text.rfind("startxref") + 10));
  Appended += Format(
      "xref\n3 1\n%010d 00000 n\r\ntrailer\n<< /Size 20 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n",
      static_cast<int64_t>(Text.size()), static_cast<int64_t>(Prev), static_cast<int64_t>(X));
  WriteFileBytes(Path("appended.pdf"), BytesOf(Appended));
  for (const char* T : {"inside.pdf", "outside.pdf", "appended.pdf"}) Files.push_back(Path(T));
  for (const auto& F : Files) {
    SCOPED_TRACE(F);
    const TResult P = Shell("pdfsig " + Q(F));
    const TResult V = Cli("verify " + Q(F));
    size_t PdfsigValid = 0, OursValid = 0, PdfsigTotal = 0, OursChanged = 0;
    for (size_t At = 0; (At = P.Out.find("Signature is Valid.", At)) != std::string::npos; ++At)
      ++PdfsigValid;
    for (size_t At = 0; (At = P.Out.find("Total document signed", At)) != std::string::npos; ++At)
      ++PdfsigTotal;
    for (size_t At = 0; (At = V.Out.find("result: valid", At)) != std::string::npos; ++At) ++OursValid;
    for (size_t At = 0; (At = V.Out.find("changed after signing: no", At)) != std::string::npos; ++At)
      ++OursChanged;
    EXPECT_EQ(PdfsigValid, OursValid) << P.Out << V.Out;
    EXPECT_EQ(PdfsigTotal, OursChanged) << P.Out << V.Out;
    EXPECT_EQ(V.Status == 0, PdfsigValid > 0 && !Has(P.Out, "Digest Mismatch") && !Has(P.Out, "Invalid"))
        << V.Out;
  }
}

// A form whose Fields holds what is not a field: the signature is made, the entries are left out,
// and the user is told.
TEST_F(Sign, FieldsThatAreNoFieldsAreLeftOutWithAWarning) {
  const std::string Base = StringOf(ReadFileBytes(Data("two_pages.pdf")));
  std::string T = Base;
  const size_t O1 = T.size();
  T += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R (text) 42] >> >>\nendobj\n";
  const size_t X = T.size();
  T += Format(
      "xref\n1 1\n%010d 00000 n\r\ntrailer\n<< /Size 8 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n",
      static_cast<int64_t>(O1), static_cast<int64_t>(std::stoul(Base.substr(Base.rfind("startxref") + 10))),
      static_cast<int64_t>(X));
  WriteFileBytes(Path("badfields.pdf"), BytesOf(T));
  const TResult R = Cli("sign " + Q(Path("badfields.pdf")) + " " + Q(Path("out.pdf")) + " " + P12());
  ASSERT_EQ(R.Status, 0) << R.Out;
  EXPECT_TRUE(Has(R.Out, "warning:")) << R.Out;
  ExpectAccepted(Path("badfields.pdf"), Path("out.pdf"));
}

// Files whose signed bytes are unchanged but whose signature is not what the file shows, or whose
// CMS does not verify in full: none may be called valid.
TEST_F(Sign, VerifyRefusesWrappedAndForgedSignatures) {
  const std::string Signed = Path("signed.pdf");
  ASSERT_EQ(
      Cli("sign " + Q(Data("two_pages.pdf")) + " " + Q(Signed) + " " + P12() + " --subfilter cades").Status,
      0);
  const std::string Forge = std::string("python3 ") + ZQ_APP_TEST_DIR + "/forge_signature.py ";
  std::vector<std::string> Forged;
  // Signature wrapping: the gap holds a second dictionary with the CMS as a literal string
  // (direct or indirect), a new page content and a cross-reference section where the moved
  // revision's startxref points. The signed bytes, and so the CMS, still verify.
  for (const char* Mode : {"wrap-literal", "wrap-indirect"}) {
    const std::string Out = Path(std::string(Mode) + ".pdf");
    const TResult F = Shell(Forge + Mode + " " + Q(Signed) + " " + Q(Out));
    ASSERT_EQ(F.Status, 0) << F.Out;
    // Viewers show the forged page.
    EXPECT_TRUE(Has(Shell("mutool draw -F txt " + Q(Out) + " 1").Out, "Pay the attacker")) << Mode;
    Forged.push_back(Out);
  }
  // The certificate replaced by one for the same key under another name: the signature value
  // holds, the signing-certificate-v2 attribute names the other certificate (RFC 5035).
  const std::string K = Keys.string();
  const TResult Made =
      Shell("cd " + Q(K) + " && printf 'subjectKeyIdentifier=hash\n' > ski.ext" +
            " && for n in alice:'Alice Signer' mallory:Mallory; do"
            " openssl req -new -key leaf.key -subj \"/CN=${n#*:}/O=Quillet\" -out ${n%%:*}.csr &&"
            " openssl x509 -req -in ${n%%:*}.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
            " -extfile ski.ext -out ${n%%:*}-ski.pem || exit 1; done && cat alice-ski.pem ca.pem > "
            "alice-chain.pem");
  ASSERT_EQ(Made.Status, 0) << Made.Out;
  const std::string Text = StringOf(ReadFileBytes(Signed));
  unsigned long long A = 0, B = 0, C = 0;
  ASSERT_EQ(
      std::sscanf(Text.c_str() + Text.rfind("/ByteRange [0 "), "/ByteRange [0 %llu %llu %llu]", &A, &B, &C),
      3);
  WriteFileBytes(Path("ranges.bin"), BytesOf(Text.substr(0, A) + Text.substr(B, C)));
  const TResult Cms = Shell("openssl cms -sign -binary -cades -keyid -nocerts -nosmimecap -md sha256 -in " +
                            Q(Path("ranges.bin")) + " -signer " + Q(K + "/mallory-ski.pem") + " -inkey " +
                            Q(K + "/leaf.key") + " -certfile " + Q(K + "/alice-chain.pem") +
                            " -outform DER -out " + Q(Path("swapped.der")));
  ASSERT_EQ(Cms.Status, 0) << Cms.Out;
  const std::string Swapped = Path("swapped.pdf");
  ASSERT_EQ(
      Shell(Forge + "replace-cms " + Q(Signed) + " " + Q(Swapped) + " " + Q(Path("swapped.der"))).Status, 0);
  Forged.push_back(Swapped);
  for (const auto& F : Forged) {
    SCOPED_TRACE(F);
    const TResult V = Cli("verify " + Q(F));
    EXPECT_EQ(V.Status, 1) << V.Out;
    EXPECT_TRUE(Has(V.Out, "result: INVALID")) << V.Out;
    EXPECT_FALSE(Has(V.Out, "result: valid")) << V.Out;
    const TResult J = Cli("verify --json " + Q(F));
    EXPECT_FALSE(Has(J.Out, "\"valid\": true")) << J.Out;
  }
  EXPECT_TRUE(Has(Cli("verify " + Q(Forged[0])).Out, "not a direct hexadecimal string"));
  EXPECT_EQ(Cli("verify " + Q(Signed)).Status, 0);
}

} // namespace

// Keys on the NIST and brainpool curves sign with ECDSA; every independent verifier agrees (NSS,
// under pdfsig, knows no brainpool curve; openssl does).
TEST_F(Sign, EllipticCurveKeysSignAndVerify) {
  for (const std::string Curve : {"P-256", "P-521", "brainpoolP384r1"}) {
    for (const char* Hash : {"sha256", "sha512"}) {
      SCOPED_TRACE(Curve + " " + Hash);
      const std::string Out = Path("ec-" + Curve + "-" + Hash + ".pdf");
      const TResult R = Cli("sign " + Q(Data("two_pages.pdf")) + " " + Q(Out) + " --cert " +
                            Q(Key("ec-" + Curve + ".p12")) + " --password-file " + Q(Key("pw.txt")) +
                            " --hash " + Hash + " --subfilter cades");
      ASSERT_EQ(R.Status, 0) << R.Out;
      ExpectAccepted(Data("two_pages.pdf"), Out, true, Curve.rfind("brainpool", 0) != 0);
      const TResult V = Cli("verify " + Q(Out));
      EXPECT_TRUE(Has(V.Out, "signature valid: yes")) << V.Out;
    }
  }
}
