#include "app/ZQSigningRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/CliCert.h"
#include "app/CliStore.h"
#include "common/ZQStreams.h"
#include "pdf/ZQPDF.h"
#include "pdf/ZQPDFSecurity.h"
#include "pki/ZQCustomCertStorage.h"
#include "pki/ZQWinCertStorage.h"

namespace zq::app {

namespace {

// The working file, gone on every way out of the run: where /proc lets the run reach it through
// a descriptor it holds, its name is removed at once, so that not even a crash or a kill leaves
// a copy of the document behind; elsewhere the destructor removes it.
class TWorkingFile {
public:
  explicit TWorkingFile(std::string AName) : FName(std::move(AName)) {
    FHandle = ::open(FName.c_str(), O_RDWR | O_CLOEXEC);
    if (FHandle < 0) return;
    const std::string Self = "/proc/self/fd/" + std::to_string(FHandle);
    if (::access(Self.c_str(), R_OK | W_OK) == 0 && ::unlink(FName.c_str()) == 0) {
      FName = Self;
      FUnnamed = true;
    }
  }
  ~TWorkingFile() {
    if (!FUnnamed) ::unlink(FName.c_str());
    if (FHandle >= 0) ::close(FHandle);
  }
  TWorkingFile(const TWorkingFile&) = delete;
  TWorkingFile& operator=(const TWorkingFile&) = delete;
  // A name that opens the file while the run lasts.
  const std::string& GetName() const noexcept { return FName; }

private:
  std::string FName;
  int FHandle = -1;
  bool FUnnamed = false;
};

// An error of the set-up that fails the run like any other.
[[noreturn]] void FailRun(const std::string& AWhy) { throw EFerrotypeError(AWhy); }

// The run's certificate goes into AStorage with its key; the other certificates of a PKCS#12 or
// PEM file, or the issuers the user's store holds, follow without keys so the CMS carries the
// chain.
void LoadSigningCertificate(const TSigningSettings& ASettings, TOmCustomCertStorage* AStore,
                            TOmMemoryCertStorage& AStorage) {
  AStorage.Clear();
  if (ASettings.UseFileCert) {
    const cli::TCertificates Certificates =
        cli::LoadCertificateFile(ASettings.CertFile, &ASettings.CertPassword);
    const TOmX509Certificate* Signer = nullptr;
    for (const auto& C : Certificates)
      if (!Signer && C->PrivateKeyExists()) Signer = C.get();
    // A file that did not load (wrong password, damage) never signs as an empty certificate.
    if (!Signer) FailRun("the certificate file holds no usable private key");
    AStorage.Add(Signer, true);
    for (const auto& C : Certificates)
      if (C.get() != Signer) AStorage.Add(C.get(), false);
    return;
  }
  if (!AStore || ASettings.StoreIndex < 0 || ASettings.StoreIndex >= AStore->GetCount())
    FailRun("no certificate of the store is selected");
  AStorage.Add(AStore->GetCertificate(ASettings.StoreIndex), true);
  if (auto* Personal = dynamic_cast<TOmWinCertStorage*>(AStore))
    cli::AddStoreChain(*Personal, ASettings.StoreIndex, AStorage);
}

// Steps 4 and 5 of the run: open the working copy, set the signature up, sign in place.
// Returns false for an early end (already reported); raises for a failure.
bool SignWorkingFile(const std::string& AWorkName, const TSigningSettings& ASettings,
                     TOmCustomCertStorage* AStore, const TSigningHooks& AHooks, ISigningReporter& AReporter) {
  TFileStream Stream(AWorkName, TFileMode::fmOpenReadWrite);
  TOmPDFDocument Document;
  // The working file is the document's working copy: it signs in place.
  Document.SetOnCreateTemporaryStream([&](TOmPDFDocument&, TStream*& AStream, bool& AOwned) {
    AStream = &Stream;
    AOwned = false;
  });
  Document.SetOnProgress(
      [&](TOmPDFDocument&, int APercent, bool& ACancel) { AReporter.Progress(APercent, 100, ACancel); });
  TOmMemoryCertStorage CertStorage;
  CertStorage.SetOptions({csoStrictChainBuilding});
  TOmPDFPublicKeySecurityHandler Handler;
  Handler.SetIgnoreTimestampFailure(false);
  Document.SetAdobe8Compatibility(ASettings.Adobe8Compatibility);

  Document.Open(Stream);
  bool Complete = false;
  try {
    if (Document.GetEncrypted()) {
      Document.Close(false);
      AReporter.ErrorBox(kMsgEncrypted);
      return false;
    }
    const bool ExistingField = FindEmptySignatureField(Document, ASettings.FieldName) >= 0;
    TOmPDFSignature& Signature = Document.GetSignature(AddSignatureForField(Document, ASettings.FieldName));
    Signature.SetHandler(&Handler);
    Signature.SetAuthorName(ASettings.AuthorName);
    Signature.SetSigningTime(UTCNow());
    Signature.SetReason(ASettings.Reason == kNoReason ? std::string() : ASettings.Reason);
    Signature.SetSignatureType(ASettings.SignatureType == 2 ? stMDP : stDocument);
    // A form's own field shows the signature when its widget has an area.
    if (!ExistingField) Signature.SetInvisible(ASettings.SignatureType == 0);
    if (ASettings.SignatureType == 2) Signature.SetAllowedChanges({sacFillInForms});
    if (!Signature.GetInvisible() && AHooks.SetupWidgetFont)
      AHooks.SetupWidgetFont(Signature, ASettings.Font);

    if (ASettings.UseFileCert) {
      const TZQCertFileFormat Format = TOmX509Certificate::DetectCertFileFormat(ASettings.CertFile);
      if (Format != cfPEM && Format != cfPFX) {
        Document.Close(false);
        AReporter.ErrorBox(kMsgCertificateFormat);
        return false;
      }
    }
    LoadSigningCertificate(ASettings, AStore, CertStorage);
    Handler.SetSignatureType(pstPKCS7SHA1);
    Handler.SetCertStorage(&CertStorage);
    Handler.SetCustomName("Adobe.PPKMS");
    Handler.SetHashAlgorithm(ASettings.HashAlgorithm);
    Handler.SetCAdES(ASettings.PAdES);
    if (ASettings.Timestamp) {
      if (!AHooks.SetupTimestamp) FailRun("timestamps are not available");
      TOmTimestampOptions Options;
      Options.URL = ASettings.TimestampServer;
      Options.Hash = ASettings.HashAlgorithm;
      Options.User = ASettings.TimestampUser;
      Options.Password = ASettings.TimestampPassword;
      Options.Proxy = ASettings.TimestampProxy;
      // Cancel reaches the request while it waits for the server.
      Options.Cancelled = [&AReporter] {
        bool Cancel = false;
        AReporter.Progress(0, 0, Cancel);
        return Cancel;
      };
      AHooks.SetupTimestamp(Handler, Options);
    }
    Complete = true;
    Document.Close(true);
  } catch (...) {
    if (!Complete && Document.GetOpened()) {
      try {
        Document.Close(false);
      } catch (const EFerrotypeError&) {
      }
    }
    throw;
  }
  return true;
}

} // namespace

int FindEmptySignatureField(const TOmPDFDocument& ADocument, const std::string& AName) {
  if (AName.empty()) return -1;
  for (int I = 0; I < ADocument.GetEmptySignatureFieldCount(); ++I)
    if (ADocument.GetEmptySignatureField(I).FFieldName == AName) return I;
  return -1;
}

int AddSignatureForField(TOmPDFDocument& ADocument, const std::string& AName) {
  if (AName.empty()) return ADocument.AddSignature();
  if (const int Empty = FindEmptySignatureField(ADocument, AName); Empty >= 0)
    return ADocument.AddSignature(Empty);
  for (int I = 0; I < ADocument.GetSignatureCount(); ++I)
    if (ADocument.GetSignature(I).GetCalculated() && ADocument.GetSignature(I).GetSignatureName() == AName)
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_ACRO_FORM_ENTRY,
                                "The field name " + AName +
                                    " is already in use: the field is already signed");
  // Two fields of one name are treated differently by different validators.
  const auto& Used = ADocument.GetUsedSignatureNames();
  if (std::find(Used.begin(), Used.end(), AName) != Used.end())
    throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_ACRO_FORM_ENTRY,
                              "The field name " + AName +
                                  " is already in use by a field that is not an empty "
                                  "signature field");
  const int Index = ADocument.AddSignature();
  ADocument.GetSignature(Index).SetSignatureName(AName);
  return Index;
}

std::vector<std::string> ListEmptySignatureFields(const std::string& AFileName) {
  std::vector<std::string> Names;
  try {
    TFileStream In(AFileName, TFileMode::fmOpenRead);
    TOmPDFDocument Document;
    Document.SetOnCreateTemporaryStream([&](TOmPDFDocument&, TStream*& AStream, bool& AOwned) {
      AStream = &In;
      AOwned = false;
    });
    Document.Open(In);
    for (int I = 0; I < Document.GetEmptySignatureFieldCount(); ++I)
      Names.push_back(Document.GetEmptySignatureField(I).FFieldName);
    Document.Close(false);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    Names.clear();
  }
  return Names;
}

bool SameFile(const std::string& A, const std::string& B) {
  if (A == B) return true;
  struct stat SA {
  }, SB{};
  if (::stat(A.c_str(), &SA) != 0 || ::stat(B.c_str(), &SB) != 0) return false;
  return SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino;
}

std::string TSigningRun::DeriveDestination(const std::string& ASource, const std::string& ADest) {
  if (ADest.empty() || SameFile(ASource, ADest))
    return ASource.substr(0, ASource.size() >= 4 ? ASource.size() - 4 : 0) + "_signed.pdf";
  if (ADest.back() == '/') return ADest + "temp_signed.pdf";
  return ADest;
}

std::string TSigningRun::GenerateTempFilename() {
  const char* Dir = std::getenv("TMPDIR");
  std::string Folder = Dir && *Dir ? Dir : "/tmp";
  struct stat St {};
  if (::stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) throw EFerrotypeError(kMsgNoTempPath);
  std::string Template = Folder + "/qltXXXXXX";
  const int Fd = ::mkstemp(Template.data());
  if (Fd < 0) throw EFerrotypeError(kMsgNoTempName);
  ::fchmod(Fd, 0600);
  ::close(Fd);
  return Template;
}

TSigningRun::TSigningRun(TOmCustomCertStorage* AStore, TSigningHooks AHooks)
    : FStore(AStore), FHooks(std::move(AHooks)) {}

TRunResult TSigningRun::Execute(const TSigningSettings& ASettings, bool AVisualizar,
                                const std::string& AAlias, ISigningReporter& AReporter) {
  TRunResult Result;
  Result.Outcome = TRunOutcome::EndedEarly;
  Result.Destination = DeriveDestination(ASettings.Source, ASettings.Dest);

  std::unique_ptr<TWorkingFile> Work;
  try {
    Work = std::make_unique<TWorkingFile>(GenerateTempFilename());
  } catch (const EFerrotypeError& E) {
    AReporter.ErrorBox(E.what());
    return Result;
  }
  try {
    TFileStream Copy(Work->GetName(), TFileMode::fmCreate);
    Copy.AppendFile(ASettings.Source);
    Copy.Flush();
  } catch (const std::exception&) {
    AReporter.ErrorBox(kMsgCopySourceFailed);
    return Result;
  }

  auto Report = [&](const char* AText, bool AError) {
    if (!AVisualizar)
      AReporter.OutputLine(AText);
    else if (AError)
      AReporter.ErrorBox(AText);
    else
      AReporter.InformationBox(AText);
  };
  try {
    if (!SignWorkingFile(Work->GetName(), ASettings, FStore, FHooks, AReporter)) return Result;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    Result.Outcome = TRunOutcome::Failed;
    Report(kMsgFailed, true);
    return Result;
  }

  // The destination is replaced only by a complete, synced file.
  try {
    TAtomicFileWriter Writer(Result.Destination);
    Writer.GetStream().AppendFile(Work->GetName());
    Writer.Commit();
  } catch (const std::exception&) {
    Result.Outcome = TRunOutcome::Failed;
    Report(kMsgCopyResultFailed, true);
    return Result;
  }
  Result.Outcome = TRunOutcome::Succeeded;
  Report(kMsgSuccess, false);
  if (!AVisualizar) AReporter.OutputLine(AAlias);
  return Result;
}

} // namespace zq::app
