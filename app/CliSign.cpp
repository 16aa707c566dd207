/*
 * Signs PDF files, lists their signature fields and verifies their signatures. CmdSign checks all
 * options, loads the signer from a file or the user's store, copies the input into the output's
 * writer, has the document add its signature there and commits last. CmdFields and CmdVerify open
 * the file through TReadOnlyDocument, gather one row per field or signature and print only when
 * all rows are complete. Usage errors return 2 and CmdVerify returns 1 unless there are signatures
 * and all are valid; errors while opening, loading or signing leave as exceptions.
 */
#include "app/CliSign.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "app/CliCert.h"
#include "app/CliStore.h"
#include "app/CliWidget.h"
#include "app/ZQSigningRun.h"
#include "app/ZQTimestampSetup.h"
#include "common/ZQEncoding.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "crypto/ZQConstants.h"
#include "net/ZQHTTPSCommon.h"
#include "pdf/ZQPDF.h"
#include "pdf/ZQPDFSecurity.h"
#include "pki/ZQCustomCertStorage.h"
#include "pki/ZQX509.h"

namespace zq::cli {

namespace {

constexpr int kExitOk = 0;
// Used by CmdVerify for a file whose signatures are not all valid or that has none.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Returns the text with its quotes, ready to stand as a JSON value.
std::string Json(std::string_view AText) { return "\"" + JsonEscape(AText) + "\""; }

// Hands back the exit code so that a caller can report a problem and leave in one return
// statement.
int Usage(std::ostream& AErr, const std::string& AProblem) {
  AErr << "quillet-cli: " << AProblem << "\nTry 'quillet-cli --help'.\n";
  return kExitUsage;
}

// Knows more algorithms than --hash accepts, because CmdVerify also names the hash of signatures
// made elsewhere, MD5 among them.
const char* HashName(int32_t AAlgorithm) {
  switch (AAlgorithm) {
  case ZQ_ALGORITHM_DGST_SHA1:
    return "sha1";
  case ZQ_ALGORITHM_DGST_SHA256:
    return "sha256";
  case ZQ_ALGORITHM_DGST_SHA384:
    return "sha384";
  case ZQ_ALGORITHM_DGST_SHA512:
    return "sha512";
  case ZQ_ALGORITHM_DGST_MD5:
    return "md5";
  case ZQ_ALGORITHM_DGST_RIPEMD160:
    return "ripemd160";
  default:
    return "unknown";
  }
}

// An empty result stands for "no date", be it 0 or a value that cannot be decoded; callers test
// for it to print null or "unknown". The Z is appended without any conversion, so the time passed
// in must already be UTC.
std::string DateText(TDateTime ATime) {
  if (ATime == 0) return "";
  int Y, M, D, H, Mi, S;
  if (!DecodeDateTime(ATime, Y, M, D, H, Mi, S)) return "";
  return Format("%04d-%02d-%02dT%02d:%02d:%02dZ", Y, M, D, H, Mi, S);
}

// Holds the options as typed. An empty string means that the option was not given, and the checks
// after the parsing loop rest on that.
struct TSignOptions {
  std::string In, Out, Cert, PasswordFile, Field, Reason, Location, Contact, Name;
  // A certificate of the user's store instead of a file: the alias, the PIN file, the database.
  std::string Store, PinFile, NSSDB;
  std::string TSA, TSACA; // timestamp server URL, trust anchors of an https one
  std::string TSAUser, TSAPasswordFile, TSAProxy, TSAProxyPasswordFile;
  bool PasswordStdin = false, Certify = false, Json = false, Sync = true, Adobe8Compatibility = false;
  int32_t Hash = ZQ_ALGORITHM_DGST_SHA256;
  bool CAdES = false;
  // Keeps the word itself, because an explicit "invisible" and no --type at all are treated
  // differently when widget options are present. Certify is derived from it.
  std::string Type;
  TWidgetOptions Widget;
};

} // namespace

// The order matters: options are parsed and their combinations checked before a password,
// certificate or PDF is loaded, so a usage error costs nothing. Then come the signer, the handler
// with its optional timestamp, the copy of the input, the signature, the commit and finally the
// report.
int CmdSign(const std::vector<std::string>& AArgs, std::istream& AIn, std::ostream& AOut,
            std::ostream& AErr) {
  TSignOptions O;
  std::vector<std::string> Files;
  for (size_t I = 0; I < AArgs.size(); ++I) {
    const std::string& A = AArgs[I];
    auto Value = [&](std::string& ATarget) -> bool {
      if (I + 1 >= AArgs.size()) return false;
      ATarget = AArgs[++I];
      return true;
    };
    // Serves twice: as the value of an option, and as the message that ParseWidgetOption leaves on
    // failure.
    std::string V;
    if (A == "--json") {
      O.Json = true;
    } else if (A == "--no-sync") {
      O.Sync = false;
    } else if (A == "--adobe8-compatibility") {
      O.Adobe8Compatibility = true;
    } else if (A == "--password-stdin") {
      O.PasswordStdin = true;
    } else if (A == "--cert" || A == "--password-file" || A == "--type" || A == "--hash" ||
               A == "--subfilter" || A == "--reason" || A == "--location" || A == "--contact" ||
               A == "--name" || A == "--field" || A == "--store" || A == "--pin-file" || A == "--nssdb" ||
               A == "--tsa" || A == "--tsa-ca" || A == "--tsa-user" || A == "--tsa-password-file" ||
               A == "--tsa-proxy" || A == "--tsa-proxy-password-file") {
      // The condition above and the chain below must list the same options. One that is added only
      // above would fall through to the last branch and be judged as a --subfilter value.
      if (!Value(V)) return Usage(AErr, A + " needs a value");
      if (A == "--cert")
        O.Cert = V;
      else if (A == "--password-file")
        O.PasswordFile = V;
      else if (A == "--reason")
        O.Reason = V;
      else if (A == "--location")
        O.Location = V;
      else if (A == "--contact")
        O.Contact = V;
      else if (A == "--name")
        O.Name = V;
      else if (A == "--tsa")
        O.TSA = V;
      else if (A == "--tsa-ca")
        O.TSACA = V;
      else if (A == "--tsa-user")
        O.TSAUser = V;
      else if (A == "--tsa-password-file")
        O.TSAPasswordFile = V;
      else if (A == "--tsa-proxy")
        O.TSAProxy = V;
      else if (A == "--tsa-proxy-password-file")
        O.TSAProxyPasswordFile = V;
      else if (A == "--field")
        O.Field = V;
      else if (A == "--store")
        O.Store = V;
      else if (A == "--pin-file")
        O.PinFile = V;
      else if (A == "--nssdb")
        O.NSSDB = V;
      else if (A == "--type") {
        if (V != "invisible" && V != "certify" && V != "visible")
          return Usage(AErr, "--type is invisible, visible or certify");
        // Both fields are set together, so when --type is repeated the last one wins completely:
        // "certify" followed by "visible" leaves Certify false.
        O.Type = V;
        O.Certify = V == "certify";
      } else if (A == "--hash") {
        if (V == "sha1")
          O.Hash = ZQ_ALGORITHM_DGST_SHA1;
        else if (V == "sha256")
          O.Hash = ZQ_ALGORITHM_DGST_SHA256;
        else if (V == "sha384")
          O.Hash = ZQ_ALGORITHM_DGST_SHA384;
        else if (V == "sha512")
          O.Hash = ZQ_ALGORITHM_DGST_SHA512;
        else
          return Usage(AErr, "--hash is sha1, sha256, sha384 or sha512");
      } else {
        // The only listed option left at this point is --subfilter.
        if (V != "pkcs7" && V != "cades") return Usage(AErr, "--subfilter is pkcs7 or cades");
        O.CAdES = V == "cades";
      }
    } else if (!A.empty() && A[0] == '-') {
      // A negative result is a widget option with a bad value, explained in V; 0 is an option the
      // widget parser does not know, which makes it unknown to sign as well; a positive one was
      // accepted.
      if (const int R = ParseWidgetOption(AArgs, I, O.Widget, V); R < 0)
        return Usage(AErr, V);
      else if (R == 0)
        return Usage(AErr, "unknown option for sign: " + A);
    } else {
      Files.push_back(A);
    }
  }
  // Position gives the two names their meaning: the first is the input, the second the output.
  if (Files.size() != 2) return Usage(AErr, "sign needs IN and OUT");
  // Widget options make the signature visible (a certification included); with an explicit
  // invisible type they make no sense.
  const bool Visible = O.Type == "visible" || (O.Type != "invisible" && O.Widget.Given);
  // Contradictory options are refused and not silently dropped. Without --type, a single widget
  // option is enough to make the signature visible; "certify" without widget options stays
  // invisible.
  if (O.Type == "invisible" && O.Widget.Given) return Usage(AErr, "widget options need a visible signature");
  // The two are equally empty when both or neither were given, so this one comparison demands
  // exactly one source for the signer.
  if (O.Cert.empty() == O.Store.empty()) return Usage(AErr, "sign needs --cert FILE or --store TEXT");
  if (!O.Store.empty() && (!O.PasswordFile.empty() || O.PasswordStdin))
    return Usage(AErr, "a store certificate takes --pin-file, not a password");
  if (O.PasswordStdin && !O.PasswordFile.empty())
    return Usage(AErr, "give the password with --password-file or --password-stdin, not both");
  if (O.TSA.empty() && (!O.TSAUser.empty() || !O.TSAPasswordFile.empty() || !O.TSAProxy.empty() ||
                        !O.TSAProxyPasswordFile.empty()))
    return Usage(AErr,
                 "--tsa-user, --tsa-password-file, --tsa-proxy and --tsa-proxy-password-file need --tsa");
  // Unequal emptiness means that one half of the pair is missing, whichever it is. The timestamp
  // setup below relies on this when it reads the password file.
  if (O.TSAUser.empty() != O.TSAPasswordFile.empty())
    return Usage(AErr, "--tsa-user and --tsa-password-file go together");
  if (!O.TSAProxyPasswordFile.empty() && O.TSAProxy.empty())
    return Usage(AErr, "--tsa-proxy-password-file needs --tsa-proxy http://user@host[:port]");
  // Parsed here only to check it; the setup below gets the original text. A malformed URL thus
  // ends as a usage error and not as an exception in the middle of signing.
  if (!O.TSAProxy.empty()) {
    try {
      const TOmProxyURL Proxy = ParseProxyURL(O.TSAProxy);
      // The password file completes the URL's user; a second password would be ambiguous.
      if (!O.TSAProxyPasswordFile.empty() && Proxy.Username.empty())
        return Usage(AErr,
                     "--tsa-proxy-password-file needs a user name in --tsa-proxy (http://user@host[:port])");
      if (!O.TSAProxyPasswordFile.empty() && !Proxy.Password.empty())
        return Usage(AErr, "--tsa-proxy already holds a password: give it in --tsa-proxy-password-file only");
    } catch (const EFerrotypeError& E) {
      return Usage(AErr, std::string("--tsa-proxy: ") + E.what());
    }
  }
  O.In = Files[0];
  O.Out = Files[1];
  // The input is going to be copied into the output's writer, so the two must be different files.
  if (app::SameFile(O.In, O.Out)) return Usage(AErr, "OUT is the same file as IN: " + O.Out);

  // Declared first so that the certificates copied from it are freed before it closes.
  std::unique_ptr<TSystemStoreSession> SystemStore;
  // The handler gets a pointer to this storage. It is declared before the handler and therefore
  // outlives it.
  TOmMemoryCertStorage Storage;
  // Not owned: it points into Storage for a store certificate and into Certificates for a file.
  // Both live until the function returns, and the report still needs the signer after the commit.
  const TOmX509Certificate* Signer = nullptr;
  TCertificates Certificates;
  if (!O.Store.empty()) {
    SystemStore = std::make_unique<TSystemStoreSession>(O.NSSDB);
    if (!O.PinFile.empty()) SystemStore->SetPinFile(O.PinFile);
    TOmWinCertStorage& Personal = SystemStore->GetStorage();
    const int Index = FindCertificateByAlias(Personal, O.Store);
    if (Index < 0)
      throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_NO_SIGNING_CERTIFICATE,
                                                "No certificate of the store matches " + O.Store);
    // The dialog's way: a copy that keeps the link to the key the store holds.
    Storage.Add(Personal.GetCertificate(Index), true);
    // The signer was the first certificate added, hence index 0. Its chain follows only
    // afterwards.
    Signer = Storage.GetCertificate(0);
    AddStoreChain(Personal, Index, Storage);
  } else {
    TSecureString Password;
    if (!O.PasswordFile.empty()) {
      Password = ReadPasswordFile(O.PasswordFile);
    } else if (O.PasswordStdin) {
      // Reads standard input to its end, not just one line. The stream buffer iterator keeps
      // spaces and line feeds, which formatted input with >> would skip.
      for (std::istreambuf_iterator<char> It(AIn), End; It != End; ++It) Password.push_back(*It);
      if (!Password.empty() && Password.back() == '\n') Password.pop_back();
      if (!Password.empty() && Password.back() == '\r') Password.pop_back();
    }
    // Taken from the options and not from the length of the password: an empty password that was
    // given still counts. Null makes LoadCertificateFile explain how to give one.
    const bool HasPassword = !O.PasswordFile.empty() || O.PasswordStdin;
    Certificates = LoadCertificateFile(O.Cert, HasPassword ? &Password : nullptr);
    // The certificate with the key first; the others (its chain) travel in the CMS.
    for (const auto& C : Certificates)
      if (C->PrivateKeyExists() && !Signer) {
        // Only the first certificate with a key becomes the signer; the test on Signer keeps later
        // ones from replacing it.
        Storage.Add(C.get());
        Signer = C.get();
      }
    if (!Signer)
      throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_NO_SIGNING_CERTIFICATE,
                                                "No signing certificate found: " + O.Cert +
                                                    " holds no private key");
    // Compared by pointer, so just the signer, which is already in the storage, is left out.
    for (const auto& C : Certificates)
      if (C.get() != Signer) Storage.Add(C.get(), false);
  }

  InitializeSecurityHandlers();
  TOmPDFPublicKeySecurityHandler Handler;
  Handler.SetSignatureType(pstPKCS7SHA1);
  Handler.SetCertStorage(&Storage);
  Handler.SetCustomName("Adobe.PPKMS");
  // The digest comes from --hash, SHA-256 unless told otherwise, whatever the name of the
  // signature type set above suggests.
  Handler.SetHashAlgorithm(O.Hash);
  Handler.SetCAdES(O.CAdES);
  // Declared outside the condition because the report reads its TSP client after signing, also
  // when no server was configured.
  TOmTimestampSetup Timestamp;
  if (!O.TSA.empty()) {
    TOmTimestampOptions Options;
    Options.URL = O.TSA;
    Options.Hash = O.Hash;
    Options.CAFile = O.TSACA;
    Options.Proxy = O.TSAProxy;
    if (!O.TSAProxyPasswordFile.empty()) Options.ProxyPassword = ReadPasswordFile(O.TSAProxyPasswordFile);
    // The user name and the password file were checked to come together, so there is a file to
    // read here. The warning goes to AErr and leaves the report on AOut parseable.
    if (!O.TSAUser.empty()) {
      Options.User = O.TSAUser;
      Options.Password = ReadPasswordFile(O.TSAPasswordFile);
      // Basic credentials over plain http can be read by anyone on the path.
      if (O.TSA.compare(0, 8, "https://") != 0)
        AErr << "quillet-cli: warning: the timestamp server's password travels unencrypted over http\n";
    }
    Timestamp.Configure(Handler, Options);
  }

  // Created only after certificate and passwords have loaded, so a failure there ends the command
  // before a writer for OUT exists.
  TAtomicFileWriter Writer(O.Out);
  TFileStream& Work = Writer.GetStream();
  // The input becomes the output's prefix in the kernel where the file system can; the update
  // is then appended to it in place.
  Work.AppendFile(O.In);
  // Brings the stream back to the first byte, from which the document is to be read.
  Work.SetPosition(0);
  TOmPDFDocument Document;
  Document.SetAdobe8Compatibility(O.Adobe8Compatibility);
  // What a damaged document needed worked around is said, not hidden.
  Document.SetOnWarning([&](TOmPDFDocument&, const std::string& AMessage) {
    AErr << "quillet-cli: warning: " << EscapeControlChars(AMessage) << "\n";
  });
  // Gives the document the output's stream as its temporary one, so the update lands directly
  // behind the copied input. AOwned is false because the stream belongs to Writer and must not be
  // freed by the document.
  Document.SetOnCreateTemporaryStream([&](TOmPDFDocument&, TStream*& AStream, bool& AOwned) {
    AStream = &Work;
    AOwned = false;
  });
  Document.Open(Work);
  // Encryption is known only after opening. The exception leaves before anything is committed.
  if (Document.GetEncrypted())
    throw EOmPDFDocumentError(ZQ_PDF_ERROR_DOCUMENT_ENCRYPTED_CANT_SIGN,
                              "Cannot sign the encrypted document");
  // --field naming an empty signature field signs that field; a signed field of that name, or
  // another kind of field, is refused; any other name makes a new field.
  const bool ExistingField = app::FindEmptySignatureField(Document, O.Field) >= 0;
  // ExistingField has to be settled before this call, which takes up the empty field or adds a new
  // one. Sig refers into Document and is still read after Close, so Document must stay alive until
  // then.
  TOmPDFSignature& Sig = Document.GetSignature(app::AddSignatureForField(Document, O.Field));
  Sig.SetHandler(&Handler);
  Sig.SetSignatureType(O.Certify ? stMDP : stDocument);
  // An existing field's widget decides where, and whether, the signature shows.
  if (!ExistingField) Sig.SetInvisible(!Visible);
  // Widget options apply to a signature asked to be visible, and also to an existing field that
  // already shows. An existing invisible field is left alone unless visibility was requested.
  if (Visible || (ExistingField && !Sig.GetInvisible())) ApplyWidgetOptions(Sig, O.Widget);
  // Without --name the signature carries the common name from the signer's certificate.
  Sig.SetAuthorName(O.Name.empty() ? Signer->GetSubjectName().CommonName : O.Name);
  Sig.SetReason(O.Reason);
  Sig.SetLocation(O.Location);
  Sig.SetContactInfo(O.Contact);
  if (O.Certify) {
    // Form filling and further signatures stay allowed (P=2).
    Sig.SetAllowedChanges({sacFillInForms});
  }
  // Whatever shapes the signature must be set before this call. The byte ranges, the field name
  // and the final visibility are read after it.
  Document.Close(true);
  const auto Ranges = Sig.GetByteRanges();
  const std::string FieldName = Sig.GetSignatureName();
  // A certification is reported as "certify" whether it shows on the page or not.
  const char* Kind = O.Certify ? "certify" : Sig.GetInvisible() ? "invisible" : "visible";
  // Comes last of the steps that touch the output: an exception from any step above leaves the
  // function without a commit. --no-sync clears O.Sync.
  Writer.Commit(-1, O.Sync);

  // Each range is an offset and a length, and the gap between the two holds the signature's
  // Contents. Ranges (0, 1000) and (9000, 500) print as [0 1000 9000 500], leaving out bytes 1000
  // to 8999. Any other number of ranges prints as [].
  const std::string Range = Ranges.size() == 2 ? Format("[%d %d %d %d]", Ranges[0].first, Ranges[0].second,
                                                        Ranges[1].first, Ranges[1].second)
                                               : "[]";
  const std::string Subject = Signer->GetSubjectRDN().SaveToDNString();
  const char* SubFilter = O.CAdES ? "ETSI.CAdES.detached" : "adbe.pkcs7.detached";
  const TOmClientTSPInfo& Stamp = Timestamp.GetTSPClient().GetTSPInfo();
  // Stays empty without --tsa, or when the time cannot be shown as a date; the JSON report then
  // says null and the text report drops the line.
  const std::string StampTime = O.TSA.empty() ? "" : DateText(Stamp.GetTime());
  if (O.Json) {
    // Only values from outside pass through Json. The subfilter, hash and type are fixed words of
    // this program and need no escaping.
    AOut << "{\"output\": " << Json(O.Out) << ", \"field\": " << Json(FieldName) << ", \"subfilter\": \""
         << SubFilter << "\", \"hash\": \"" << HashName(O.Hash) << "\", \"signer\": " << Json(Subject)
         << ", \"type\": \"" << Kind << "\", \"byte_range\": "
         << (Ranges.size() == 2 ? Format("[%d, %d, %d, %d]", Ranges[0].first, Ranges[0].second,
                                         Ranges[1].first, Ranges[1].second)
                                : std::string("[]"))
         << ", \"timestamp\": " << (StampTime.empty() ? "null" : Json(StampTime)) << "}\n";
  } else {
    AOut << "signed: " << O.Out << "\nfield: " << EscapeControlChars(FieldName)
         << "\nsubfilter: " << SubFilter << "\nhash: " << HashName(O.Hash)
         << "\nsigner: " << EscapeControlChars(Subject) << "\nbyte range: " << Range << "\n";
    if (!StampTime.empty())
      AOut << "timestamp: " << StampTime << " (" << EscapeControlChars(Stamp.GetTSADisplayName()) << ")\n";
  }
  return kExitOk;
}

namespace {

// A PDF number for output: the shortest form that reads back the same, locale-independent.
std::string NumberText(double AValue) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 are enough and the error code needs no check.
  char Buffer[32];
  const auto Result = std::to_chars(Buffer, Buffer + sizeof Buffer, AValue);
  // to_chars writes no terminating zero; the end pointer gives the length.
  return std::string(Buffer, Result.ptr);
}

// Opens FILE in place for reading (never copied or changed).
struct TReadOnlyDocument {
  // Declared before Document, so it is opened first and closed last. The document reads from it
  // for as long as it exists.
  TFileStream In;
  TOmPDFDocument Document;
  explicit TReadOnlyDocument(const std::string& AFileName) : In(AFileName, TFileMode::fmOpenRead) {
    InitializeSecurityHandlers();
    // The callback keeps this pointer, so the object has to stay where it was built; both commands
    // hold it as a local variable. The stream is a member, hence AOwned is false.
    Document.SetOnCreateTemporaryStream([this](TOmPDFDocument&, TStream*& AStream, bool& AOwned) {
      AStream = &In;
      AOwned = false;
    });
    Document.Open(In);
    // Thrown from the constructor, so a command never gets hold of an encrypted document.
    if (Document.GetEncrypted())
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_DOCUMENT_ENCRYPTED_CANT_SIGN, "The document is encrypted");
  }
};

// Shared by fields and verify; ACommand only names the command in messages. Problems are thrown as
// std::invalid_argument, which the callers turn into usage errors. AJson is only ever set to true,
// so the caller must start it at false.
std::string OneFileArgument(const std::vector<std::string>& AArgs, const char* ACommand, bool& AJson) {
  std::string FileName;
  for (const auto& A : AArgs) {
    if (A == "--json")
      AJson = true;
    else if (!A.empty() && A[0] == '-')
      throw std::invalid_argument(std::string("unknown option for ") + ACommand + ": " + A);
    else if (FileName.empty())
      FileName = A;
    else
      throw std::invalid_argument(std::string(ACommand) + " takes one file");
  }
  if (FileName.empty()) throw std::invalid_argument(std::string(ACommand) + " needs a file");
  return FileName;
}

// Any other action gives an empty string, which CmdFields takes as no lock to show.
const char* LockActionName(TZQPDFFieldMDPAction AAction) {
  return AAction == fmaAll       ? "all"
         : AAction == fmaInclude ? "include"
         : AAction == fmaExclude ? "exclude"
                                 : "";
}

} // namespace

// Walks the names in the form's order and looks for each first among the signatures, then among
// the empty fields. The rows keep that order.
int CmdFields(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr) {
  bool AsJson = false;
  std::string FileName;
  // Covers the arguments alone. Errors from opening the document below are not usage errors and
  // pass through to the caller.
  try {
    FileName = OneFileArgument(AArgs, "fields", AsJson);
  } catch (const std::invalid_argument& E) {
    return Usage(AErr, E.what());
  }
  TReadOnlyDocument Read(FileName);
  TOmPDFDocument& Document = Read.Document;

  // Page counts from 0, with -1 for a widget found on no page, and is printed one higher: 0 shows
  // as page 1. Rect means something only while HasRect is true.
  struct TRow {
    std::string Name, Signer, SubFilter, Lock;
    bool Signed = false, HasRect = false;
    int Page = -1;
    double Rect[4] = {0, 0, 0, 0};
    std::vector<std::string> LockFields;
  };
  std::vector<TRow> Rows;
  auto Place = [&](TRow& ARow, TOmPDFDictionary* AField) {
    TOmPDFDictionary* Widget = TOmPDFDocument::WidgetOfField(AField);
    ARow.HasRect = TOmPDFDocument::GetWidgetRect(Widget, ARow.Rect);
    ARow.Page = Document.FindAnnotationPage(Widget);
  };
  // In the form's order: every signature field, signed or empty.
  for (const std::string& Name : Document.GetUsedSignatureNames()) {
    for (int I = 0; I < Document.GetSignatureCount(); ++I) {
      TOmPDFSignature& S = Document.GetSignature(I);
      // A signature without a field object has no widget to place, so it gets no row.
      if (S.GetSignatureName() != Name || !S.GetFieldObject()) continue;
      TRow R;
      R.Name = Name;
      R.Signed = true;
      Place(R, S.GetFieldObject());
      auto* Dict = dynamic_cast<TOmPDFDictionary*>(S.GetPDFObject());
      R.SubFilter = Dict ? GetNameObjectFromDictionary(Dict, "SubFilter", "", false) : "";
      if (auto* H = dynamic_cast<TOmPDFPublicKeySecurityHandler*>(S.GetHandler())) {
        // Validation is run for what it leaves behind, the signer's subject in the handler's last
        // check; its verdict is not used. A failure must not remove the field from the list, so
        // the error is dropped, except for EOmNonCatchableError, which the first handler passes
        // on.
        try {
          S.Validate();
        } catch (const EOmNonCatchableError&) {
          throw;
        } catch (const EFerrotypeError&) {
        }
        R.Signer = H->GetLastCheck().SignerSubject;
      }
      // Second choice only: the Name entry is text stored in the signature dictionary, not the
      // subject from a certificate.
      if (R.Signer.empty() && Dict)
        if (auto* N = dynamic_cast<TOmPDFString*>(ResolveItem(Dict, "Name")))
          R.Signer = DecodeTextString(BytesOf(N->GetStr()));
      Rows.push_back(R);
    }
    for (int I = 0; I < Document.GetEmptySignatureFieldCount(); ++I) {
      const TOmPDFSignatureInfo& E = Document.GetEmptySignatureField(I);
      if (E.FFieldName != Name) continue;
      TRow R;
      R.Name = Name;
      Place(R, E.FAnnotObject);
      // Lock stays empty for a field without a lock, and both output forms then leave the lock
      // out.
      if (E.FHasLock) {
        R.Lock = LockActionName(E.FRequiredLockAction);
        R.LockFields = E.FRequiredLockFields;
      }
      Rows.push_back(R);
    }
  }

  // The separator is the only difference between the forms: a comma for the JSON array, a space
  // for text. NumberText writes a decimal point in every locale, as JSON requires.
  auto RectText = [](const TRow& R, const char* ASeparator) {
    return NumberText(R.Rect[0]) + ASeparator + NumberText(R.Rect[1]) + ASeparator + NumberText(R.Rect[2]) +
           ASeparator + NumberText(R.Rect[3]);
  };
  if (AsJson) {
    AOut << "{\"file\": " << Json(FileName) << ", \"fields\": [";
    for (size_t I = 0; I < Rows.size(); ++I) {
      const TRow& R = Rows[I];
      AOut << (I ? ", " : "") << "{\"name\": " << Json(R.Name)
           << ", \"signed\": " << (R.Signed ? "true" : "false")
           << ", \"page\": " << (R.Page >= 0 ? std::to_string(R.Page + 1) : "null")
           << ", \"rect\": " << (R.HasRect ? "[" + RectText(R, ", ") + "]" : "null");
      // The signer and subfilter keys appear only for signed fields, so a reader must not expect
      // them on every entry.
      if (R.Signed) AOut << ", \"signer\": " << Json(R.Signer) << ", \"subfilter\": " << Json(R.SubFilter);
      if (!R.Lock.empty()) {
        AOut << ", \"lock\": {\"action\": " << Json(R.Lock) << ", \"fields\": [";
        for (size_t J = 0; J < R.LockFields.size(); ++J) AOut << (J ? ", " : "") << Json(R.LockFields[J]);
        AOut << "]}";
      }
      AOut << "}";
    }
    AOut << "]}\n";
  } else {
    AOut << "file: " << FileName << "\nsignature fields: " << Rows.size() << "\n";
    for (const TRow& R : Rows) {
      AOut << "\n"
           << EscapeControlChars(R.Name) << ": " << (R.Signed ? "signed" : "empty") << "\n"
           << "  page: " << (R.Page >= 0 ? std::to_string(R.Page + 1) : std::string("none")) << "\n"
           << "  rect: " << (R.HasRect ? "[" + RectText(R, " ") + "]" : std::string("none")) << "\n";
      if (R.Signed)
        AOut << "  signer: " << (R.Signer.empty() ? "unknown" : EscapeControlChars(R.Signer))
             << "\n  subfilter: " << EscapeControlChars(R.SubFilter) << "\n";
      if (!R.Lock.empty()) {
        AOut << "  locks when signed: " << R.Lock;
        for (size_t J = 0; J < R.LockFields.size(); ++J)
          AOut << (J ? ", " : " ") << EscapeControlChars(R.LockFields[J]);
        AOut << "\n";
      }
    }
  }
  return kExitOk;
}

// Judges each signature on its own row and carries on after a failure, so that one bad signature
// does not hide the others. The exit code sums them up.
int CmdVerify(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr) {
  bool AsJson = false;
  std::string FileName;
  try {
    FileName = OneFileArgument(AArgs, "verify", AsJson);
  } catch (const std::invalid_argument& E) {
    return Usage(AErr, E.what());
  }
  // Read in place: verifying never copies or changes the file.
  TReadOnlyDocument Read(FileName);
  TOmPDFDocument& Document = Read.Document;

  // The flags start as false, so a signature whose validation throws early is reported with failed
  // checks and not with missing ones.
  struct TRow {
    std::string Field, Signer, Time, SubFilter, Hash, Detail;
    bool Digest = false, Signature = false, Verified = false, Covers = false, ChangedAfter = false,
         Valid = false;
    TOmSignatureTimestamp Stamp;
  };
  std::vector<TRow> Rows;
  for (int I = 0; I < Document.GetSignatureCount(); ++I) {
    TOmPDFSignature& S = Document.GetSignature(I);
    TRow R;
    R.Field = S.GetSignatureName();
    auto* Dict = dynamic_cast<TOmPDFDictionary*>(S.GetPDFObject());
    R.SubFilter = Dict ? GetNameObjectFromDictionary(Dict, "SubFilter", "", false) : "";
    // A first value from the signature dictionary; the signing time found by the check below
    // replaces it when there is one.
    if (Dict)
      if (auto* M = dynamic_cast<TOmPDFString*>(ResolveItem(Dict, "M")))
        R.Time = DateText(DecodePDFDate(M->GetStr()));
    auto* H = dynamic_cast<TOmPDFPublicKeySecurityHandler*>(S.GetHandler());
    try {
      // Thrown inside the try block on purpose: a signature without a usable handler becomes a row
      // with an error text, not the end of the command.
      if (!H) throw EOmPDFSignatureError(ZQ_PDF_ERROR_NO_SECURITY_HANDLER, "No security handler available");
      // The reference digests of a certification (DigestValue, deprecated in ISO 32000-2) are
      // over the document as it is now, which every permitted later change alters; what the
      // certification signed is the byte range, and the CMS decides.
      const bool Held = S.Validate(true);
      // Holds the findings of the Validate call just made, so it must be read after it. Verified
      // needs both the returned result and Passed().
      const TOmPDFSignatureCheck& C = H->GetLastCheck();
      R.Verified = Held && C.Passed();
      R.Digest = C.DigestValid;
      R.Signature = C.SignatureValid;
      R.Signer = C.SignerSubject;
      R.Hash = HashName(C.HashAlgorithm);
      if (C.SigningTime != 0) R.Time = DateText(C.SigningTime);
      R.Detail = C.Detail;
      R.Stamp = ReadSignatureTimestamp(H->GetSignatureContents());
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError& E) {
      R.Detail = E.what();
    }
    // The byte range must leave out exactly Contents and reach the end of its revision; later
    // incremental updates are reported apart.
    const std::string Problem = S.SignedRevisionProblem();
    R.Covers = Problem.empty();
    // An error from the validation takes precedence; the range problem is shown only when there is
    // no other text.
    if (!R.Covers && R.Detail.empty()) R.Detail = Problem;
    // Asked only for a sound byte range. It is information and plays no part in Valid: a signature
    // can be valid although the document was extended after it.
    R.ChangedAfter = R.Covers && !S.IsDocumentSigned();
    // A token that is there must hold and be over this signature.
    R.Valid = R.Verified && R.Covers && (!R.Stamp.Present || (R.Stamp.TokenValid && R.Stamp.CoversSignature));
    Rows.push_back(R);
  }
  // Starts as false for a file without signatures, so that "nothing to verify" is never reported
  // as success.
  bool AllValid = !Rows.empty();
  for (auto& R : Rows) AllValid = AllValid && R.Valid;
  auto TF = [](bool B) { return B ? "true" : "false"; };
  if (AsJson) {
    AOut << "{\"file\": " << Json(FileName) << ", \"signatures\": [";
    for (size_t I = 0; I < Rows.size(); ++I) {
      const TRow& R = Rows[I];
      AOut << (I ? ", " : "") << "{\"field\": " << Json(R.Field) << ", \"signer\": " << Json(R.Signer)
           << ", \"signing_time\": " << (R.Time.empty() ? "null" : Json(R.Time))
           << ", \"subfilter\": " << Json(R.SubFilter) << ", \"hash\": " << Json(R.Hash)
           << ", \"digest_valid\": " << TF(R.Digest) << ", \"signature_valid\": " << TF(R.Signature)
           << ", \"covers_revision\": " << TF(R.Covers) << ", \"changed_after\": " << TF(R.ChangedAfter)
           << ", \"valid\": " << TF(R.Valid);
      // The key is present only when there is something to say, also beside flags that are true.
      if (!R.Detail.empty()) AOut << ", \"error\": " << Json(R.Detail);
      // Without a token the key is left out, unlike in the report of CmdSign, which writes null.
      if (R.Stamp.Present)
        AOut << ", \"timestamp\": {\"time\": " << Json(DateText(R.Stamp.Time))
             << ", \"tsa\": " << Json(R.Stamp.TSAName) << ", \"token_valid\": " << TF(R.Stamp.TokenValid)
             << ", \"covers_signature\": " << TF(R.Stamp.CoversSignature) << "}";
      AOut << "}";
    }
    AOut << "], \"valid\": " << TF(AllValid) << "}\n";
  } else {
    AOut << "file: " << FileName << "\nsignatures: " << Rows.size() << "\n";
    // The same rows as in the JSON form, numbered from 1. Strings taken from the document pass
    // through EscapeControlChars, so that they cannot break up the line-based layout.
    for (size_t I = 0; I < Rows.size(); ++I) {
      const TRow& R = Rows[I];
      AOut << "\nsignature " << I + 1 << ":\n"
           << "  field: " << EscapeControlChars(R.Field) << "\n"
           << "  signer: " << (R.Signer.empty() ? "unknown" : EscapeControlChars(R.Signer)) << "\n"
           << "  signing time: " << (R.Time.empty() ? "unknown" : R.Time)
           << " (the signer's clock, not a timestamp)\n"
           << "  timestamp: "
           << (R.Stamp.Present
                   ? DateText(R.Stamp.Time) + " by " + EscapeControlChars(R.Stamp.TSAName) + ", token " +
                         (R.Stamp.TokenValid ? "valid" : "INVALID") + ", " +
                         (R.Stamp.CoversSignature ? "covers the signature" : "does NOT cover the signature")
                   : std::string("none"))
           << "\n"
           << "  subfilter: " << EscapeControlChars(R.SubFilter) << "\n"
           << "  hash: " << R.Hash << "\n"
           << "  digest valid: " << (R.Digest ? "yes" : "no") << "\n"
           << "  signature valid: " << (R.Signature ? "yes" : "no") << "\n"
           << "  covers its revision: " << (R.Covers ? "yes" : "no") << "\n"
           << "  changed after signing: " << (R.ChangedAfter ? "yes" : "no") << "\n";
      if (!R.Detail.empty()) AOut << "  error: " << EscapeControlChars(R.Detail) << "\n";
      AOut << "  result: " << (R.Valid ? "valid" : "INVALID") << "\n";
    }
    // AllValid is false for an empty list too. Testing Rows.empty() next separates "no signatures"
    // from signatures that failed.
    AOut << "\nresult: "
         << (AllValid       ? "all signatures valid"
             : Rows.empty() ? "no signatures"
                            : "NOT all valid")
         << "\n";
  }
  return AllValid ? kExitOk : kExitFailure;
}

} // namespace zq::cli
