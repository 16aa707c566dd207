// quillet-cli: the scriptable command line. Subcommands inspect and rewrite PDF files; errors go
// to standard error with their code, and the exit status is 0 only on success.
#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "app/CliCert.h"
#include "app/CliSign.h"
#include "app/CliStore.h"
#include "common/ZQEncoding.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "pdf/ZQPDFCore.h"

using namespace zq;

namespace {

// Scripts depend on these values, and the last line of kUsage spells them out, so both have to
// change together.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Goes to standard output when help is asked for and to standard error when no command is given.
// Nothing ties it to the parsing code: an option added to CmdInfo or CmdRewrite has to be
// described here by hand.
const char* const kUsage =
    "Usage: quillet-cli COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  info FILE [--json]                 Describe a PDF file: header version, kind of\n"
    "                                     cross-reference, object count, trailer Root,\n"
    "                                     encryption, recovery, page count.\n"
    "  rewrite IN OUT --incremental|--full [--no-sync]\n"
    "                                     Load IN and save it to OUT as an incremental update\n"
    "                                     with no changed objects, or as a full rewrite.\n"
    "                                     OUT is written completely or not at all; IN is\n"
    "                                     never modified. --no-sync skips the fsync before\n"
    "                                     OUT is renamed into place (faster; not durable\n"
    "                                     across a power loss).\n"
    "  cert FILE [--password-file F] [--json]\n"
    "                                     Describe a certificate (DER, Base64 or PEM): subject,\n"
    "                                     issuer, serial number, validity, key algorithm and\n"
    "                                     size, signature algorithm, SHA-1 and SHA-256\n"
    "                                     fingerprints, extensions. For a PKCS#12 or PEM file,\n"
    "                                     every certificate, and which one has the private key\n"
    "                                     (the key itself is never shown). F holds the file's\n"
    "                                     password (one trailing newline is ignored).\n"
    "  sign IN OUT --cert FILE [--password-file F | --password-stdin]\n"
    "          [--type invisible|visible|certify] [--hash sha1|sha256|sha384|sha512]\n"
    "          [--subfilter pkcs7|cades] [--reason TEXT] [--location TEXT]\n"
    "          [--contact TEXT] [--name TEXT] [--field NAME] [--json] [--no-sync]\n"
    "          [--tsa URL [--tsa-ca FILE] [--tsa-user USER --tsa-password-file F]\n"
    "          [--tsa-proxy URL [--tsa-proxy-password-file F]]]\n"
    "          [--page N] [--rect X1,Y1,X2,Y2] [--font NAME] [--text TEXT]...\n"
    "          [--image FILE] [--no-subset] [--adobe8-compatibility]\n"
    "                                     Sign IN with the key of a PKCS#12 or PEM file and\n"
    "                                     write OUT: IN's bytes followed by an incremental\n"
    "                                     update with the signature (invisible by default;\n"
    "                                     certify adds a DocMDP certification that allows\n"
    "                                     form filling and further signatures). The file's\n"
    "                                     other certificates go into the CMS. Defaults:\n"
    "                                     sha256, adbe.pkcs7.detached; cades writes\n"
    "                                     ETSI.CAdES.detached (PAdES B-B). OUT is written\n"
    "                                     completely or not at all and may not be IN.\n"
    "                                     --tsa has the signature timestamped (RFC 3161) by\n"
    "                                     the server at URL (http or https; --tsa-ca: its\n"
    "                                     trust anchors instead of /etc/ssl/certs).\n"
    "                                     --tsa-user and --tsa-password-file F: HTTP basic\n"
    "                                     authentication to the timestamp server (the password\n"
    "                                     is read from F, never from the command line, and is\n"
    "                                     sent only to that server; over plain http through a\n"
    "                                     proxy the request is refused). --tsa-proxy URL\n"
    "                                     (http://[user:password@]host[:port]): the proxy for\n"
    "                                     the request; without it https_proxy, http_proxy,\n"
    "                                     all_proxy and no_proxy of the environment apply.\n"
    "                                     --tsa-proxy-password-file F: the password of the\n"
    "                                     URL's proxy user, read from F (one trailing newline\n"
    "                                     is ignored) so that it is not on the command line.\n"
    "                                     --field NAME signs the document's empty signature\n"
    "                                     field of that fully qualified name (see fields): its\n"
    "                                     widget keeps page, rectangle and flags, and the\n"
    "                                     signature shows in that rectangle when it has an\n"
    "                                     area (--type visible/invisible do not apply; widget\n"
    "                                     options style it); a form author's Lock is kept and\n"
    "                                     recorded in the signature. A field already signed\n"
    "                                     is refused. Any other NAME names a new field.\n"
    "                                     visible draws the widget (page N from 1, or the\n"
    "                                     rectangle in points; a font of the dialog's list;\n"
    "                                     up to four text lines; a PNG or JPEG background).\n"
    "                                     A certified document that allows signing (P=2 or\n"
    "                                     3) takes visible approval signatures;\n"
    "                                     --adobe8-compatibility refuses them instead (Acrobat\n"
    "                                     8 and older report the certification broken).\n"
    "  sign IN OUT --store TEXT [--pin-file F] [--nssdb DIR] [options as above]\n"
    "                                     Sign with the first certificate of the user's\n"
    "                                     store whose entry (see certs) contains TEXT, in any\n"
    "                                     case. Its key stays in the database or on the smart\n"
    "                                     card; F holds the PIN (or the database password).\n"
    "                                     Without F a token that needs a PIN fails at once;\n"
    "                                     a PIN the token refuses is never sent again.\n"
    "  fields FILE [--json]               List the signature fields: fully qualified name,\n"
    "                                     signed or empty, page (from 1) and rectangle, the\n"
    "                                     fields an empty one locks when signed, and for\n"
    "                                     signed ones the signer and the subfilter.\n"
    "  verify FILE [--json]               Check every signature of FILE: digest, CMS\n"
    "                                     signature, byte range, later changes. Integrity\n"
    "                                     only, not trust. Exit 0 when all are valid.\n"
    "  certs [--json] [--nssdb DIR]       List the certificates of the user's certificate\n"
    "                                     store that have a private key (smart cards\n"
    "                                     included), in a fixed order: the entry the dialog\n"
    "                                     shows (\"Subject: CN, Issuer: CN\"), the database\n"
    "                                     nickname, the token holding the key, and the\n"
    "                                     certificate's description as for cert. Never asks\n"
    "                                     for a PIN. DIR defaults to sql:$HOME/.pki/nssdb; a\n"
    "                                     missing database is an empty store.\n"
    "  help                               Show this text.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// A type of its own lets main answer a wrong command line with a hint and status 2 instead of
// status 1. It is local to this unnamed namespace, so the commands in zq::cli cannot throw it and
// have to report their usage errors through their return value.
class EUsage : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Counts the leaves of the page tree; -1 when it cannot be walked (ISO 32000-1 §7.7.3).
int64_t CountPages(TOmPDFFile& AFile) {
  try {
    // dynamic_cast of a null pointer gives null, so a missing entry and one of the wrong type both
    // end in the same -1.
    auto* Catalog = dynamic_cast<TOmPDFDictionary*>(ResolveItem(AFile.GetTrailer(), "Root"));
    if (!Catalog) return -1;
    auto* Pages = dynamic_cast<TOmPDFDictionary*>(ResolveItem(Catalog, "Pages"));
    if (!Pages) return -1;
    // Holds every node visited so far. A node reached a second time, through a loop or because two
    // parents list it, makes the count unknown rather than counting it again.
    std::set<TOmPDFObject*> Seen;
    int64_t Count = 0;
    // A std::function, because the lambda has to call itself by name. False means the tree is
    // unusable and travels straight up through all levels. With root Kids [A, B] and B's Kids [C,
    // D], the leaves A, C and D give 3.
    std::function<bool(TOmPDFDictionary*, int)> Walk = [&](TOmPDFDictionary* ANode, int ADepth) -> bool {
      // The root has depth 0, so nodes down to depth 256 are accepted. The limit bounds the
      // recursion, and with it the stack, on deeply nested trees.
      if (ADepth > 256 || !Seen.insert(ANode).second) return false;
      auto* Kids = dynamic_cast<TOmPDFArray*>(ResolveItem(ANode, "Kids"));
      std::string Type = GetNameObjectFromDictionary(ANode, "Type", "", false);
      // A node typed Page is a leaf even if it carries Kids, and a node without a Kids array is a
      // leaf whatever its type. An empty Kids array in any other node adds nothing.
      if (!Kids || Type == "Page") {
        ++Count;
        return true;
      }
      for (int I = 0; I < Kids->GetCount(); ++I) {
        auto* Kid = dynamic_cast<TOmPDFDictionary*>(Resolve(Kids->GetItem(I)));
        // One bad kid gives up the whole count, since a total that silently left out pages would
        // look like a correct one.
        if (!Kid || !Walk(Kid, ADepth + 1)) return false;
      }
      return true;
    };
    // Count may already hold part of the pages when the walk fails, so it is used only after a
    // complete one.
    return Walk(Pages, 0) ? Count : -1;
  } catch (const EFerrotypeError&) {
    // A parse error in the page tree costs only the page count; CmdInfo still prints the rest of
    // its report.
    return -1;
  }
}

// Arguments are checked completely before the file is opened. Anything that starts with "-" is
// taken as an option, so a lone "-" is refused and does not mean standard input.
int CmdInfo(const std::vector<std::string>& AArgs) {
  std::string FileName;
  bool Json = false;
  for (auto& A : AArgs) {
    if (A == "--json")
      Json = true;
    else if (!A.empty() && A[0] == '-')
      throw EUsage("unknown option for info: " + A);
    else if (FileName.empty())
      FileName = A;
    else
      throw EUsage("info takes one file");
  }
  if (FileName.empty()) throw EUsage("info needs a file");

  // File works on this stream through a pointer, so In is declared first and thereby destroyed
  // last.
  TFileStream In(FileName, TFileMode::fmOpenRead);
  TOmPDFFile File(&In);
  File.Load();
  int32_t V = File.GetVersion();
  // The hundreds are the major version and the rest is the minor one, in tens when it divides by
  // ten: 140 gives "1.4", 200 gives "2.0" and 117 gives "1.17". A version of zero or less leaves
  // the text empty, which is printed as null or unknown.
  std::string Version = V > 0 ? Format("%d.%d", V / 100, V % 100 % 10 == 0 ? V % 100 / 10 : V % 100) : "";
  // Cross-reference streams take precedence: a file for which both getters return true is reported
  // as "stream".
  std::string Kind = File.GetXRefStreamsUsed() ? "stream" : File.GetHybrid() ? "hybrid" : "classic";
  std::string Root;
  // Only an indirect reference is shown. A Root that is missing or written directly into the
  // trailer leaves the text empty, which becomes null or "none".
  if (auto* R = dynamic_cast<TOmPDFRef*>(File.GetTrailer()->GetItemByName("Root")))
    Root = Format("%d %d R", R->GetObjNumber(), R->GetGenNumber());
  bool Encrypted = File.IsEncrypted();
  int64_t Pages = CountPages(File);
  int64_t Objects = File.GetRoot().GetCount();

  // The plain report says yes and no, while JSON needs the bare literals true and false.
  auto YesNo = [](bool B) { return B ? "yes" : "no"; };
  auto TrueFalse = [](bool B) { return B ? "true" : "false"; };
  if (Json) {
    // Only the file name needs escaping, because the other strings are fixed words or are built
    // from numbers. Unknown values are written as null without quotes, so a reader can tell them
    // from text.
    std::cout << "{\"file\": \"" << JsonEscape(FileName)
              << "\", \"version\": " << (Version.empty() ? "null" : "\"" + Version + "\"") << ", \"xref\": \""
              << Kind << "\", \"objects\": " << Objects
              << ", \"root\": " << (Root.empty() ? "null" : "\"" + Root + "\"")
              << ", \"encrypted\": " << TrueFalse(Encrypted)
              << ", \"rebuilt\": " << TrueFalse(File.GetXRefRebuilded())
              << ", \"prompt_reassemble\": " << TrueFalse(File.GetPromptReassemble())
              << ", \"pages\": " << (Pages >= 0 ? IntToStr(Pages) : "null") << "}\n";
  } else {
    std::cout << "file: " << FileName << "\n"
              << "version: " << (Version.empty() ? "unknown" : Version) << "\n"
              << "xref: " << Kind << "\n"
              << "objects: " << Objects << "\n"
              << "root: " << (Root.empty() ? "none" : Root) << "\n"
              << "encrypted: " << YesNo(Encrypted) << "\n"
              << "rebuilt: " << YesNo(File.GetXRefRebuilded()) << "\n"
              << "prompt reassemble: " << YesNo(File.GetPromptReassemble()) << "\n"
              << "pages: " << (Pages >= 0 ? IntToStr(Pages) : "unknown") << "\n";
  }
  return kExitOk;
}

int CmdRewrite(const std::vector<std::string>& AArgs) {
  std::vector<std::string> Files;
  // -1 means that no mode was given. If both options appear, the last one wins: "--incremental
  // --full" does a full rewrite.
  int Mode = -1;
  bool Sync = true;
  for (auto& A : AArgs) {
    if (A == "--no-sync")
      Sync = false;
    else if (A == "--incremental")
      Mode = atAppendChanges;
    else if (A == "--full")
      Mode = atReassemble;
    else if (!A.empty() && A[0] == '-')
      throw EUsage("unknown option for rewrite: " + A);
    else
      Files.push_back(A);
  }
  // Both checks come before the writer is created, so a usage error touches neither file.
  if (Files.size() != 2) throw EUsage("rewrite needs IN and OUT");
  if (Mode < 0) throw EUsage("rewrite needs --incremental or --full");

  // Output collects in the writer and becomes OUT only through the Commit at the end. An exception
  // from loading or saving skips that call.
  TAtomicFileWriter Writer(Files[1]);
  if (Mode == atAppendChanges) {
    // The update is appended to a copy, so the input's bytes stay the exact prefix.
    TFileStream& Out = Writer.GetStream();
    // File loads from and saves to this same stream, so the copy has to be complete before Load.
    // No assemble type is set in this branch; the save relies on the one TOmPDFFile has after
    // loading.
    Out.AppendFile(Files[0]);
    TOmPDFFile File(&Out);
    File.Load();
    File.Save();
  } else {
    // IN is opened for reading only, so the new file cannot be written back into it and has to
    // stay in the stream that the hook below supplies.
    TFileStream In(Files[0], TFileMode::fmOpenRead);
    TOmPDFFile File(&In);
    File.Load();
    File.SetAssembleType(atReassemble);
    File.SetKeepReassembledInTemporary(true);
    // Makes the writer's stream the temporary one, so the reassembled file is written straight to
    // where Commit expects it. The hook captures Writer by reference, which holds because Writer
    // outlives File. It has to be set before Save.
    File.SetOnCreateTemporaryStream([&](TOmPDFFile&, TStream*& AStream, bool& AFreeOnClose) {
      AStream = &Writer.GetStream();
      // The writer owns the stream. If File freed it, Commit would work on a destroyed object.
      AFreeOnClose = false;
    });
    File.Save();
  }
  // File is local to each branch and already destroyed here, so nothing can write to the stream
  // any more when OUT is put in place. With --no-sync, Sync is false and the fsync before the
  // rename is skipped.
  Writer.Commit(-1, Sync);
  return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  // A call without a command is a usage error, unlike an explicit request for help, which prints
  // the same text to standard output and succeeds.
  if (Args.empty()) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  const std::string Command = Args.front();
  // The commands receive only their own arguments, without the command name.
  Args.erase(Args.begin());
  try {
    if (Command == "--help" || Command == "-h" || Command == "help") {
      std::cout << kUsage;
      return kExitOk;
    }
    // Runs before the dispatch, so a help option anywhere wins and no command starts. This
    // includes option values: "sign a.pdf b.pdf --reason -h" shows the text and signs nothing. The
    // bare word "help" is not matched here, so it can serve as a file name.
    for (auto& A : Args)
      if (A == "--help" || A == "-h") {
        std::cout << kUsage;
        return kExitOk;
      }
    // Each command returns its exit status, which main passes on unchanged. The commands from
    // zq::cli get their streams as parameters, while the two defined here use the standard ones
    // directly.
    if (Command == "info") return CmdInfo(Args);
    if (Command == "rewrite") return CmdRewrite(Args);
    if (Command == "cert") return zq::cli::CmdCert(Args, std::cout, std::cerr);
    if (Command == "certs") return zq::cli::CmdCerts(Args, std::cout, std::cerr);
    if (Command == "sign") return zq::cli::CmdSign(Args, std::cin, std::cout, std::cerr);
    if (Command == "verify") return zq::cli::CmdVerify(Args, std::cout, std::cerr);
    if (Command == "fields") return zq::cli::CmdFields(Args, std::cout, std::cerr);
    throw EUsage("unknown command: " + Command);
  } catch (const EUsage& E) {
    // This handler has to stay ahead of the one for std::exception, which would also match EUsage
    // and turn status 2 into 1. The texts come from this program, though an unknown option or
    // command is quoted in them as typed.
    std::cerr << "quillet-cli: " << E.what() << "\n"
              << "Try 'quillet-cli --help'.\n";
    return kExitUsage;
  } catch (const EFerrotypeError& E) {
    // Messages carry what servers and files said.
    std::cerr << "quillet-cli: error " << E.GetErrorCode() << " (0x"
              << IntToHex(static_cast<uint32_t>(E.GetErrorCode()), 1) << "): " << EscapeControlChars(E.what())
              << "\n";
    return kExitFailure;
  } catch (const std::exception& E) {
    // Covers the standard library's own exceptions, such as a failed allocation, which have no
    // error code to print. Escaping keeps control characters in the text from reaching the
    // terminal.
    std::cerr << "quillet-cli: error: " << EscapeControlChars(E.what()) << "\n";
    return kExitFailure;
  } catch (...) {
    // Caught so that the stack unwinds and every temporary file is removed on the way.
    std::cerr << "quillet-cli: error: unexpected failure\n";
    return kExitFailure;
  }
}
