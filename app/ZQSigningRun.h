#pragma once

// The signing run of the dialog, without any user interface: the dialog, the classic command line
// and scripts drive it with a plain settings struct and hear from it through a small reporter.
// One run: derive the destination, copy the source to a private working file, open it, set up
// the signature (certificate from a file or from the user's store), sign in place, and copy the
// result to the destination, which is replaced only by a complete file.

#include <cstdint>
#include <functional>
#include <string>

#include <vector>

#include "app/ZQTimestampSetup.h"
#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"

namespace zq {
class TOmCustomCertStorage;
class TOmPDFPublicKeySecurityHandler;
class TOmPDFDocument;
class TOmPDFSignature;
} // namespace zq

namespace zq::app {

// The run's messages, verbatim (callers parse them).
inline constexpr const char* kMsgSuccess = "Finished: Signature succesfully";
inline constexpr const char* kMsgFailed = "Fallo o cancelo el proceso de firmado";
inline constexpr const char* kMsgCopySourceFailed = "Failed to create a temporary file";
inline constexpr const char* kMsgCopyResultFailed = "Failed to save temporary file";
inline constexpr const char* kMsgEncrypted = "Cannot sign the encrypted document";
inline constexpr const char* kMsgCertificateFormat = "Failed to load certificate";
inline constexpr const char* kMsgNoTempPath = "Failed to get temporary path";
inline constexpr const char* kMsgNoTempName = "Failed to generate a temporary file name";

// The list items of the dialog, in order (the index is what the run uses).
inline constexpr const char* kSignatureTypes[] = {
    "Invisible document signature", "Visible document signature", "Certification (MDP) signature"};
inline constexpr const char* kReasons[] = {
    "I am the author of this document",
    "I agree to the terms defined by placement of my signature on this document",
    "I have reviewed this document", "I attest to the accuracy and integrity of this document",
    "I am approving this document"};
inline constexpr const char* kNoReason = "<none>";

struct TSigningSettings {
  std::string Source;
  std::string Dest;
  // "Use certificate from file:" (else the user's store).
  bool UseFileCert = false;
  std::string CertFile;
  TSecureString CertPassword;
  // The selected entry of the store's list; -1 when none is selected.
  int StoreIndex = -1;
  // 0 invisible, 1 visible, 2 certification (MDP).
  int SignatureType = 0;
  std::string Font;
  std::string AuthorName;
  std::string Reason = kNoReason;
  bool Timestamp = false;
  std::string TimestampServer = "http://";
  // HTTP basic authentication to the timestamp server (none without a user name).
  std::string TimestampUser;
  TSecureString TimestampPassword;
  // An HTTP proxy URL for the timestamp request; empty: the environment's.
  std::string TimestampProxy;
  // An empty signature field of the document to sign, by its fully qualified name; empty: a new
  // field. A name no empty field has makes a new field of that name.
  std::string FieldName;
  // The signature's digest (the timestamp request uses the same).
  int32_t HashAlgorithm = ZQ_ALGORITHM_DGST_SHA256;
  // ETSI.CAdES.detached (PAdES baseline) instead of adbe.pkcs7.detached.
  bool PAdES = false;
  // On a certified document, refuse a visible approval signature (Acrobat 8 and older took its
  // widget for a change the certification forbids); ISO 32000 allows it.
  bool Adobe8Compatibility = false;
};

// How the run is heard. Boxes are modal message boxes where there is a display; the front end
// turns them into standard-output lines where there is none. The texts are the run's own
// messages, shown verbatim (one holds a CR); text from files or servers never goes into them
// without EscapeControlChars.
class ISigningReporter {
public:
  virtual ~ISigningReporter() = default;
  virtual void ErrorBox(const std::string& AText) = 0;
  virtual void InformationBox(const std::string& AText) = 0;
  virtual void OutputLine(const std::string& AText) = 0;
  // Progress of hashing and waiting; setting ACancel stops the run (it then fails).
  virtual void Progress(int64_t /*ADone*/, int64_t /*ATotal*/, bool& /*ACancel*/) {}
};

enum class TRunOutcome {
  // Signed and copied to the destination.
  Succeeded,
  // The run failed after the working file was opened (the failure line or box was given).
  Failed,
  // Ended before signing: no working copy, encrypted document, unknown certificate format.
  EndedEarly
};

struct TRunResult {
  TRunOutcome Outcome = TRunOutcome::Failed;
  std::string Destination;
};

// Hooks for what later layers add to a run: the widget's font set-up for a visible signature,
// and the timestamp client. Unset, a visible signature gets the default widget and a checked
// timestamp box fails the run.
struct TSigningHooks {
  std::function<void(TOmPDFSignature& ASignature, const std::string& AFont)> SetupWidgetFont;
  std::function<void(TOmPDFPublicKeySecurityHandler& AHandler, const TOmTimestampOptions& AOptions)>
      SetupTimestamp;
};

// The fully qualified names of the empty signature fields of a PDF, in document order; none
// when the file cannot be read or is encrypted.
std::vector<std::string> ListEmptySignatureFields(const std::string& AFileName);

class TSigningRun {
public:
  // AStore is the user's store as listed in the dialog (null: no store).
  explicit TSigningRun(TOmCustomCertStorage* AStore, TSigningHooks AHooks = {});

  // The whole run. AVisualizar True reports through boxes, False through output lines.
  // Whatever happens, the working file is gone afterwards and the source is untouched.
  TRunResult Execute(const TSigningSettings& ASettings, bool AVisualizar, const std::string& AAlias,
                     ISigningReporter& AReporter);

  // The destination the run writes to: an empty destination, or one naming the source (also
  // through another spelling or a link), becomes the source less its last four characters plus
  // "_signed.pdf"; a folder (ending in '/') gets "temp_signed.pdf".
  static std::string DeriveDestination(const std::string& ASource, const std::string& ADest);
  // A new, empty working file "qlt…" (mode 0600) in $TMPDIR, else /tmp.
  static std::string GenerateTempFilename();

private:
  TOmCustomCertStorage* FStore;
  TSigningHooks FHooks;
};

// The index of the empty signature field named AName (fully qualified), or -1.
int FindEmptySignatureField(const TOmPDFDocument& ADocument, const std::string& AName);
// Adds the signature entry for AName: the empty field of that name, else a new field of that
// name (a new field with a generated name when AName is empty). Raises when a signed field, or
// a field that is not an empty signature field, already has the name.
int AddSignatureForField(TOmPDFDocument& ADocument, const std::string& AName);

// Whether two names lead to the same file: equal text, or the same device and inode.
bool SameFile(const std::string& A, const std::string& B);

} // namespace zq::app
