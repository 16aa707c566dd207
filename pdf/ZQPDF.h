#pragma once

// The PDF document over the engine (open, pages, signatures and fields, the signing update), the
// signature entries with their field and lock dictionaries, and the security-handler framework
// through which a signature gets its cryptographic content (ISO 32000-1 §12.8).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ZQStreams.h"
#include "common/ZQUtils.h"
#include "pdf/ZQPDFCore.h"
#include "pdf/ZQPDFWidget.h"

namespace zq {

class TOmPDFDocument;
class TOmPDFSignature;
class TOmPDFSigRefEntry;
class TOmHashFunction;

// ---- error codes of the document, its signatures and the handlers ----
constexpr int ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS = 720899;
constexpr int ZQ_PDF_ERROR_DOCUMENT_NOT_AVAILABLE = 720966;
constexpr int ZQ_PDF_ERROR_DOCUMENT_NOT_OPENED = 720967;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_DOCUMENT_FORMAT = 720968;
constexpr int ZQ_PDF_ERROR_INVALID_ACRO_FORM_ENTRY = 720969;
constexpr int ZQ_PDF_ERROR_INVALID_ROOT_ENTRY = 720970;
constexpr int ZQ_PDF_ERROR_INVALID_LINEARIZATION_DICTIONARY = 720971;
constexpr int ZQ_PDF_ERROR_INVALID_DOCUMENT_CATALOG = 720973;
constexpr int ZQ_PDF_ERROR_INVALID_DOCUMENT_ANNOTATION = 720978;
constexpr int ZQ_PDF_ERROR_SECURITY_HANDLER_ALREADY_REGISTERED = 721153;
constexpr int ZQ_PDF_ERROR_SECURITY_HANDLER_NOT_FOUND = 721154;
constexpr int ZQ_PDF_ERROR_NO_SECURITY_HANDLER = 721156;
constexpr int ZQ_PDF_ERROR_NO_SIGNATURE_HANDLER = 721157;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_DIGEST_ALGORITHM = 721158;
constexpr int ZQ_PDF_ERROR_INVALID_DIGEST = 721160;
constexpr int ZQ_PDF_ERROR_INVALID_SIGNATURE_REFERENCE = 721161;
constexpr int ZQ_PDF_ERROR_INVALID_SECURTIY_HANDLER = 721162;
constexpr int ZQ_PDF_ERROR_INVALID_SIGNATURE_CONTENTS = 721163;
constexpr int ZQ_PDF_ERROR_INVALID_SIGNATURE_BYTE_RANGE = 721164;
constexpr int ZQ_PDF_ERROR_BYTE_RANGE_NOT_ENTIRE_DOCUMENT = 721165;
constexpr int ZQ_PDF_ERROR_DOCUMENT_ENCRYPTED_CANT_SIGN = 721169;
constexpr int ZQ_PDF_ERROR_INVALID_DECRYPTION_MODE = 721173;
constexpr int ZQ_PDF_ERROR_SIGNATURE_UPDATED_CANT_MODIFY = 721175;
constexpr int ZQ_PDF_ERROR_RELOAD_SIGNATURE_FAILED = 721179;
constexpr int ZQ_PDF_ERROR_SIGNATURE_SIZE_TOO_LARGE = 721180;
constexpr int ZQ_PDF_ERROR_MDP_SIGNATURE_NOT_FIRST = 721181;
constexpr int ZQ_PDF_ERROR_CANT_ADD_SECOND_SIGNATURE = 721185;
// A certification that allows no changes at all (DocMDP P=1) forbids any later update, another
// signature included (ISO 32000-1 §12.8.2.2.2).
constexpr int ZQ_PDF_ERROR_DOCUMENT_CERTIFIED_NO_CHANGES = 721186;
constexpr int ZQ_PDF_ERROR_INVALID_SECURITY_HANDLER_INFORMATION = 721187;
// The handler produced no digest or no signature value.
constexpr int ZQ_PDF_ERROR_EMPTY_SIGNATURE = 721188;
// Structures nested deeper than any real document, or cycles where a tree is required.
constexpr int ZQ_PDF_ERROR_STRUCTURE_TOO_DEEP = 721189;
constexpr int ZQ_PDF_ERROR_INVALID_EXTRA_SPACE = 721190;
// An earlier signature's FieldMDP transform locks the field to be signed.
constexpr int ZQ_PDF_ERROR_FIELD_LOCKED = 721191;

// ---- enumerations ----
enum TZQPDFSignatureType { stDocument = 0, stMDP = 1, stUsageRights = 2, stObject = 3, stUnknown = 4 };
enum TZQPDFSignatureAllowedChange { sacFillInForms = 0, sacComment = 1 };
enum TZQPDFDigestMethod { dmMD5 = 0, dmSHA1 = 1, dmUnknown = 2 };
enum TZQPDFTransformMethod {
  tmDocMDP = 0,
  tmUR = 1,
  tmUR3 = 2,
  tmFieldMDP = 3,
  tmIdentity = 4,
  tmObject = 5,
  tmUnknown = 6
};
enum TZQPDFFieldMDPAction { fmaAll = 0, fmaInclude = 1, fmaExclude = 2, fmaUnknown = 3 };
enum TZQPDFSignatureOption { psoSuppressEmptyAuthorName = 0, psoAddAnnotationForInvisibleSignature = 1 };
enum TZQPDFAssemblyOption { aoAcrobatFriendlyAcroForm = 0, aoAdjustTimesToUTC = 1 };
enum TZQPDFSignatureRemoveOption { sroFull = 0, sroKeepField = 1 };

// A small set of enumeration values held as bits.
template <class E> class TZQSet {
public:
  constexpr TZQSet() = default;
  constexpr TZQSet(std::initializer_list<E> AItems) {
    for (E I : AItems) Include(I);
  }
  constexpr bool Contains(E AItem) const noexcept { return (FBits >> static_cast<unsigned>(AItem)) & 1u; }
  constexpr void Include(E AItem) noexcept { FBits |= 1u << static_cast<unsigned>(AItem); }
  constexpr void Exclude(E AItem) noexcept { FBits &= ~(1u << static_cast<unsigned>(AItem)); }
  constexpr bool Empty() const noexcept { return FBits == 0; }

private:
  uint32_t FBits = 0;
};

using TZQPDFSignatureAllowedChanges = TZQSet<TZQPDFSignatureAllowedChange>;
using TZQPDFSignatureOptions = TZQSet<TZQPDFSignatureOption>;
using TZQPDFAssemblyOptions = TZQSet<TZQPDFAssemblyOption>;

// ---- security handlers ----

class TOmPDFSecurityHandler;

// What the registry knows of a handler type without an instance: its name, what it does, the
// sub-filters it serves and how to make one.
struct TOmPDFSecurityHandlerClass {
  std::string Name;
  std::string Description;
  bool SignatureHandler = false;
  bool EncryptionHandler = false;
  std::vector<std::string> SignatureFormats;  // sub-filters of signatures
  std::vector<std::string> EncryptionFormats; // sub-filters of encryption dictionaries
  std::function<std::unique_ptr<TOmPDFSecurityHandler>()> Create;

  bool IsSignatureFormatSupported(std::string_view ASubFilter) const;
  bool IsEncryptionFormatSupported(std::string_view ASubFilter) const;
};

enum TZQPDFSecurityHandlerEncryptionMethod { emNone = 0, emV2 = 1, emAESV2 = 2, emAESV3 = 3, emUnknown = 4 };

// The base of every handler: the operations the document calls while it writes a signature
// dictionary, hashes the signed byte ranges and fills Contents, the entries common to all
// handlers, and the digests of certification references. The document must outlive the link
// a handler keeps to it (the signature entry sets it).
class TOmPDFSecurityHandler {
public:
  TOmPDFSecurityHandler() = default;
  virtual ~TOmPDFSecurityHandler() = default;
  TOmPDFSecurityHandler(const TOmPDFSecurityHandler&) = delete;
  TOmPDFSecurityHandler& operator=(const TOmPDFSecurityHandler&) = delete;

  // The answers of the handler's class.
  virtual const TOmPDFSecurityHandlerClass& GetHandlerClass() const;
  std::string GetName() const { return GetHandlerClass().Name; }
  std::string GetDescription() const { return GetHandlerClass().Description; }
  bool IsSignatureHandler() const { return GetHandlerClass().SignatureHandler; }
  bool IsEncryptionHandler() const { return GetHandlerClass().EncryptionHandler; }

  virtual void LoadCustomSignatureProps(TOmPDFDictionary& ADictionary, TZQPDFSignatureType AType);
  virtual void LoadCustomDocumentInfo(TOmPDFFile& AFile);
  virtual void SaveCustomSignatureProps(TOmPDFDictionary& ADictionary);
  virtual void PreInitializeSigning(TOmPDFFile& AFile);
  virtual void InitializeSigning(TOmPDFFile& AFile);
  virtual void InitializeVerifying(TOmPDFFile& AFile);
  virtual void BeginHashCalculation();
  virtual bool HashBlock(TByteSpan ABlock);
  virtual void EndHashCalculation(TBytes& ADigest);
  virtual void SignHash(TByteSpan ADigest, TBytes& ASignature);
  virtual bool ValidateHash(TByteSpan ADigest);
  virtual int32_t GetEstimatedSignatureSize(bool AAsynchronous);
  virtual void SigningCompleted(TOmPDFDictionary& ADictionary);
  // Describes the signer for the widget: title, signer details (CR LF separated lines) and the
  // key algorithm; false when the handler has nothing to say.
  virtual bool GetSignatureInfo(std::string& ATitle, std::string& ASignerInfo, std::string& AAlgoInfo) {
    ATitle.clear(), ASignerInfo.clear(), AAlgoInfo.clear();
    return false;
  }
  virtual void Reset();

  // Appends Filter: CustomName, else the class's name.
  void SaveBaseSignatureProps(TOmPDFDictionary& ADictionary);
  // Checks the required entries of a read signature dictionary (EOmPDFSilentError when one is
  // missing or mistyped).
  void LoadBaseSignatureProps(TOmPDFDictionary& ADictionary, TZQPDFSignatureType AType);
  // The DigestValue of a DocMDP or FieldMDP reference.
  void CalculateObjectHash(TOmPDFSignature& ASignature, TOmPDFSigRefEntry& AEntry, TBytes& ADigest);

  TOmPDFDocument* GetDocument() const noexcept { return FDocument; }
  void SetDocument(TOmPDFDocument* AValue) noexcept { FDocument = AValue; }
  const std::string& GetCustomName() const noexcept { return FCustomName; }
  void SetCustomName(std::string AValue) { FCustomName = std::move(AValue); }
  bool GetHashAnnots() const noexcept { return FHashAnnots; }

protected:
  std::string FCustomName;
  bool FHashAnnots = false;
  TOmPDFDocument* FDocument = nullptr;
};

// The process-wide registry of handler classes. Names compare exactly.
void RegisterSecurityHandler(const TOmPDFSecurityHandlerClass& AClass);
void UnregisterSecurityHandler(std::string_view AName);
const TOmPDFSecurityHandlerClass* FindSecurityHandlerClass(std::string_view AName, bool AEncryption,
                                                           bool ASignature);
const TOmPDFSecurityHandlerClass* FindSecurityHandlerClassBySubFilter(std::string_view ASubFilter,
                                                                      bool AEncryption, bool ASignature);
// A new handler for a signature (by filter, else by sub-filter); the caller owns it.
std::unique_ptr<TOmPDFSecurityHandler> GetSignatureSecurityHandler(std::string_view AFilter,
                                                                   std::string_view ASubFilter);
std::unique_ptr<TOmPDFSecurityHandler> GetEncryptionSecurityHandler(std::string_view AFilter,
                                                                    std::string_view ASubFilter);

// ---- signatures ----

// One signature reference (ISO 32000-1 §12.8.1, Table 253).
class TOmPDFSigRefEntry {
public:
  TZQPDFDigestMethod FDigestMethod = dmMD5;
  TZQPDFTransformMethod FTransformMethod = tmUnknown;
  bool FValid = false;
  TOmPDFObject* FData = nullptr; // the object the reference covers
  TBytes FDigestValue;
  int64_t FDigestOffset = 0;
  int64_t FDigestSize = 0;
  int32_t FP = 2;
  std::string FV;
  TZQPDFFieldMDPAction FAction = fmaUnknown;
  std::vector<std::string> FFields;
  int32_t FLockP = 0; // a FieldMDP transform's PDF 2.0 P; 0 when absent

  TOmPDFDictionary* CreateDict(TOmPDFDocument& ADocument);
  void LoadFromDictionary(TOmPDFDictionary& ADictionary);
};

// An unsigned signature field found in the file.
struct TOmPDFSignatureInfo {
  std::string FFieldName;
  int32_t FFieldFlags = 0;
  std::string FMappingName;
  std::string FAlternateName;
  TOmPDFDictionary* FAnnotObject = nullptr;
  TOmPDFIndirect* FAnnotIndirect = nullptr;
  int32_t FPage = -1; // -1: not looked up yet (the page is found when the field is signed)
  bool FInvisible = true;
  TZQPDFFieldMDPAction FRequiredLockAction = fmaUnknown;
  std::vector<std::string> FRequiredLockFields;
  int32_t FRequiredLockP = 0;
  // The widget annotation: the field itself, or its kid when field and widget are apart.
  TOmPDFDictionary* FWidgetObject = nullptr;
  // The widget's rectangle, normalised (lower left, upper right); zeros when it has none.
  double FRect[4] = {0, 0, 0, 0};
  // The field carries the form author's Lock dictionary (ISO 32000-1 §12.7.4.5).
  bool FHasLock = false;
};

// One signature of a document: read from the file (calculated) or being added.
class TOmPDFSignature {
public:
  explicit TOmPDFSignature(TOmPDFDocument& AOwner);
  ~TOmPDFSignature();
  TOmPDFSignature(const TOmPDFSignature&) = delete;
  TOmPDFSignature& operator=(const TOmPDFSignature&) = delete;

  TOmPDFDocument& GetOwner() const noexcept { return *FOwner; }
  const std::string& GetAuthorName() const noexcept { return FAuthorName; }
  void SetAuthorName(std::string AValue) { FAuthorName = std::move(AValue); }
  const std::string& GetContactInfo() const noexcept { return FContactInfo; }
  void SetContactInfo(std::string AValue) { FContactInfo = std::move(AValue); }
  const std::string& GetLocation() const noexcept { return FLocation; }
  void SetLocation(std::string AValue) { FLocation = std::move(AValue); }
  const std::string& GetReason() const noexcept { return FReason; }
  void SetReason(std::string AValue) { FReason = std::move(AValue); }
  const std::string& GetSignatureName() const noexcept { return FSignatureName; }
  void SetSignatureName(std::string AValue) { FSignatureName = std::move(AValue); }
  TZQPDFSignatureType GetSignatureType() const noexcept { return FSignatureType; }
  void SetSignatureType(TZQPDFSignatureType AValue) noexcept { FSignatureType = AValue; }
  // UTC; the empty date-time (0) means the moment of signing.
  TDateTime GetSigningTime() const noexcept { return FSigningTime; }
  void SetSigningTime(TDateTime AValue) noexcept { FSigningTime = AValue; }
  // Not owned; the handler must outlive the signing. Setting it tells the handler the document.
  TOmPDFSecurityHandler* GetHandler() const noexcept { return FHandler; }
  void SetHandler(TOmPDFSecurityHandler* AValue);
  bool GetCalculated() const noexcept { return FCalculated; }
  bool GetInvisible() const noexcept { return FInvisible; }
  void SetInvisible(bool AValue) noexcept { FInvisible = AValue; }
  int32_t GetPage() const noexcept { return FPage; }
  void SetPage(int32_t AValue) noexcept { FPage = AValue; }
  TZQPDFSignatureAllowedChanges GetAllowedChanges() const noexcept { return FAllowedChanges; }
  void SetAllowedChanges(TZQPDFSignatureAllowedChanges AValue) noexcept { FAllowedChanges = AValue; }
  int32_t GetExtraSpace() const noexcept { return FExtraSpace; }
  // A negative reservation would shrink the handler's estimate: refused.
  void SetExtraSpace(int32_t AValue);
  TZQPDFFieldMDPAction GetLockAction() const noexcept { return FLockAction; }
  void SetLockAction(TZQPDFFieldMDPAction AValue) noexcept { FLockAction = AValue; }
  std::vector<std::string>& GetLockFields() noexcept { return FLockFields; }
  TZQPDFDigestMethod GetMDPHashAlgorithm() const noexcept { return FMDPHashAlgorithm; }
  void SetMDPHashAlgorithm(TZQPDFDigestMethod AValue) noexcept { FMDPHashAlgorithm = AValue; }
  TZQPDFSignatureOptions GetOptions() const noexcept { return FOptions; }
  void SetOptions(TZQPDFSignatureOptions AValue) noexcept { FOptions = AValue; }
  bool GetUseHexEncoding() const noexcept { return FUseHexEncoding; }
  void SetUseHexEncoding(bool AValue) noexcept { FUseHexEncoding = AValue; }
  TOmPDFSignatureWidgetProps& GetWidgetProps() noexcept { return FWidgetProps; }
  const TBytes& GetCustomData() const noexcept { return FCustomData; }
  void SetCustomData(TBytes AValue) { FCustomData = std::move(AValue); }
  bool GetPreserveFieldInfo() const noexcept { return FPreserveFieldInfo; }
  bool GetEmptyField() const noexcept { return FEmptyField; }
  void SetEmptyField(bool AValue) noexcept { FEmptyField = AValue; }
  // New entry: the field-and-widget dictionary; read entry: its signature dictionary.
  TOmPDFObject* GetPDFObject() const noexcept { return FObject; }
  // The field dictionary of a read signature (null for a usage-rights signature).
  TOmPDFDictionary* GetFieldObject() const noexcept { return FFieldObject; }
  TOmPDFString* GetContentsObj() const noexcept { return FContentsObj; }
  TOmPDFArray* GetByteRangeObj() const noexcept { return FByteRangeObj; }

  void AddByteRange(int64_t AStart, int64_t ACount) { FByteRanges.emplace_back(AStart, ACount); }
  void ClearByteRanges() noexcept { FByteRanges.clear(); }
  const std::vector<std::pair<int64_t, int64_t>>& GetByteRanges() const noexcept { return FByteRanges; }
  int GetByteRangeCount() const noexcept { return static_cast<int>(FByteRanges.size()); }

  TOmPDFSigRefEntry& AddEntry();
  void DeleteEntry(int AIndex);
  void ClearSigRefEntries() noexcept { FSigRefEntries.clear(); }
  TOmPDFSigRefEntry& GetSigRefEntry(int AIndex);
  int GetSigRefEntryCount() const noexcept { return static_cast<int>(FSigRefEntries.size()); }

  // Checks a read signature: the handler digests the byte ranges and validates the value.
  bool Validate(bool AMDPLiberalMode = false);
  bool GetValid() const noexcept { return FValid; }
  // Writes the revision the signature covers (bytes 0 to the end of the second range).
  void GetSignedVersion(TStream& AStream);
  // The byte ranges are two, leave out exactly Contents and reach the end of the file.
  bool IsDocumentSigned();
  // The byte ranges are two, leave out exactly Contents and end with a revision.
  bool CoversSignedRevision();
  // Why CoversSignedRevision is false; empty when it is true.
  std::string SignedRevisionProblem();

private:
  friend class TOmPDFDocument;
  void WriteSignatureDictionary(TOmPDFDictionary& ADict);
  TOmPDFDictionary* BuildLockDictionary();
  void CheckSignedVersion(int64_t& AContentsStart, int64_t& AContentsEnd);
  void CheckContentsIsTheGap(int64_t AGapStart, int64_t AGapEnd);
  void DetachObjects() noexcept;

  TOmPDFDocument* FOwner;
  std::string FAuthorName;
  std::string FContactInfo;
  std::string FLocation;
  std::string FReason;
  std::string FSignatureName;
  TZQPDFSignatureType FSignatureType = stDocument;
  TDateTime FSigningTime = 0;
  std::vector<std::unique_ptr<TOmPDFSigRefEntry>> FSigRefEntries;
  bool FValid = false;
  TOmPDFSecurityHandler* FHandler = nullptr;
  std::unique_ptr<TOmPDFSecurityHandler> FOwnedHandler; // made for a read signature
  std::vector<std::pair<int64_t, int64_t>> FByteRanges;
  bool FCalculated = false;
  TOmPDFObject* FObject = nullptr;
  TOmPDFIndirect* FObjectIndirect = nullptr; // the indirect object of a new entry's field
  TOmPDFDictionary* FFieldObject = nullptr;
  TOmPDFDictionary* FSigDict = nullptr;   // the signature dictionary of a new entry
  TOmPDFIndirect* FSigIndirect = nullptr; // its indirect object
  TOmPDFSignatureWidgetProps FWidgetProps;
  TOmPDFString* FContentsObj = nullptr;
  TOmPDFArray* FByteRangeObj = nullptr;
  bool FInvisible = false;
  int32_t FPage = 0;
  TZQPDFSignatureAllowedChanges FAllowedChanges;
  bool FPreserveFieldInfo = false;
  bool FUseHexEncoding = false;
  TZQPDFDigestMethod FMDPHashAlgorithm = dmMD5;
  int32_t FExtraSpace = 0;
  bool FEmptyField = false;
  bool FExplicitElementSignature = false;
  TOmPDFObject* FExplicitElement = nullptr;
  TBytes FCustomData;
  TPDFStringEncoding FCustomDataEncoding = seHexadecimal;
  TZQPDFSignatureOptions FOptions;
  TZQPDFFieldMDPAction FLockAction = fmaUnknown;
  std::vector<std::string> FLockFields;
  int32_t FLockP = 0;        // PDF 2.0: the changes allowed once signed (1–3), 0 for none stated
  int32_t FReservedSize = 0; // bytes reserved in Contents
  // An existing field being signed: whether its own Lock stays as the form's author wrote it.
  bool FKeepFieldLock = false;
};

// One page in document order.
struct TOmPDFPageInfo {
  double FWidth = 0;
  double FHeight = 0;
  int32_t FRotate = 0;
  double FCropLLX = 0, FCropLLY = 0, FCropURX = 0, FCropURY = 0;
  double FMediaLLX = 0, FMediaLLY = 0, FMediaURX = 0, FMediaURY = 0;
  TOmPDFDictionary* FPageObj = nullptr;
  TOmPDFIndirect* FPageIndirect = nullptr;
  bool CropBoxEmpty() const noexcept {
    return FCropLLX == 0 && FCropLLY == 0 && FCropURX == 0 && FCropURY == 0;
  }
};

using TZQPDFDocumentProgressEvent = std::function<void(TOmPDFDocument& ASender, int APercent, bool& ACancel)>;
using TZQPDFDocumentTemporaryStreamEvent =
    std::function<void(TOmPDFDocument& ASender, TStream*& AStream, bool& AOwned)>;
using TZQPDFBeforeSignEvent = std::function<void(TOmPDFDocument& ASender, TOmPDFSignature& ASignature)>;
// A deviation that the document worked around (it is also kept in GetWarnings).
using TZQPDFWarningEvent = std::function<void(TOmPDFDocument& ASender, const std::string& AMessage)>;
// Draws the normal appearance of a visible signature's widget (the widget layer).
using TZQPDFBuildAppearanceEvent =
    std::function<void(TOmPDFDocument& ASender, TOmPDFSignature& ASignature, TOmPDFDictionary& AWidget)>;

// A PDF document being inspected or signed. It works on a private working copy: the caller's
// stream is read once at Open and written once at Close(true). When the working copy supplied
// through OnCreateTemporaryStream is the caller's stream itself, the document signs in place.
class TOmPDFDocument {
public:
  TOmPDFDocument();
  ~TOmPDFDocument();
  TOmPDFDocument(const TOmPDFDocument&) = delete;
  TOmPDFDocument& operator=(const TOmPDFDocument&) = delete;

  // AStream must outlive the document's open state.
  void Open(TStream& AStream);
  void Close(bool ASave);

  bool GetOpened() const noexcept { return FOpened; }
  bool GetEncrypted() const noexcept { return FEncrypted; }
  bool GetLinearized() const noexcept { return FLinearized; }
  bool GetSigned() const noexcept { return !FSignatureEntries.empty(); }
  int GetSignatureCount() const noexcept { return static_cast<int>(FSignatureEntries.size()); }
  TOmPDFSignature& GetSignature(int AIndex);
  // Pages are read from the page tree on first use.
  int GetPageInfoCount();
  const TOmPDFPageInfo& GetPageInfo(int AIndex);
  int GetEmptySignatureFieldCount() const noexcept { return static_cast<int>(FEmptySigFields.size()); }
  const TOmPDFSignatureInfo& GetEmptySignatureField(int AIndex) const;
  // Every fully qualified field name of the form.
  const std::vector<std::string>& GetUsedSignatureNames() const noexcept { return FUsedSignatureNames; }
  // The page (index) whose Annots lists AWidget, else the page its P names; -1 for none.
  int FindAnnotationPage(TOmPDFDictionary* AWidget);
  // The widget annotation of a field: the field itself (field and widget merged), else its first
  // kid without a name of its own.
  static TOmPDFDictionary* WidgetOfField(TOmPDFDictionary* AField);
  // The widget's Rect, normalised to lower left and upper right; false when it has none.
  static bool GetWidgetRect(TOmPDFDictionary* AWidget, double (&ARect)[4]);

  int AddSignature();
  // Signs the empty field with that index; -1 when there is none.
  int AddSignature(int AEmptyFieldIndex);
  void RemoveSignature(int AIndex);

  // A new indirect object holding AObject, numbered after the highest number in use.
  TOmPDFIndirect* CreateIndirectObject(TOmPDFObject* AObject);
  TOmPDFRef* CreateReference(int32_t AObjNumber, int32_t AGenNumber);
  TOmPDFRef* CreateReference(const TOmPDFIndirect& AObject) {
    return CreateReference(AObject.GetObjNumber(), AObject.GetGenNumber());
  }
  TOmPDFDictionary* GetDocumentCatalog();
  TOmPDFDictionary* GetDocumentInfoDictionary();
  // The form dictionary, direct in the catalog or referenced; null when there is none.
  TOmPDFDictionary* GetAcroForm();
  bool DocumentSupportsMDP();
  void NormalizeDocumentForMDP();
  // The permission of the document's certification (1 to 3), 0 when it is not certified.
  int32_t GetCertificationPermission();

  TOmPDFFile& GetPDFFile() const { return *FPDFFile; }
  TStream* GetStream() const noexcept { return FTempStream; }
  int32_t GetLastObjectNum() const noexcept { return FLastObjectNum; }
  TZQPDFAssemblyOptions GetAssemblyOptions() const noexcept { return FAssemblyOptions; }
  void SetAssemblyOptions(TZQPDFAssemblyOptions AValue) noexcept { FAssemblyOptions = AValue; }
  bool GetAdobe8Compatibility() const noexcept { return FAdobe8Compatibility; }
  void SetAdobe8Compatibility(bool AValue) noexcept { FAdobe8Compatibility = AValue; }
  const std::string& GetSignatureCustomDataName() const noexcept { return FSignatureCustomDataName; }
  void SetSignatureCustomDataName(std::string AValue) { FSignatureCustomDataName = std::move(AValue); }

  void SetOnProgress(TZQPDFDocumentProgressEvent AEvent) { FOnProgress = std::move(AEvent); }
  void SetOnCreateTemporaryStream(TZQPDFDocumentTemporaryStreamEvent AEvent) {
    FOnCreateTemporaryStream = std::move(AEvent);
  }
  void SetOnBeforeSign(TZQPDFBeforeSignEvent AEvent) { FOnBeforeSign = std::move(AEvent); }
  void SetOnBuildAppearance(TZQPDFBuildAppearanceEvent AEvent) { FOnBuildAppearance = std::move(AEvent); }
  void SetOnWarning(TZQPDFWarningEvent AEvent) { FOnWarning = std::move(AEvent); }
  // What was worked around since Open: damaged structures that were left out or replaced.
  const std::vector<std::string>& GetWarnings() const noexcept { return FWarnings; }
  // The clock used for an unset signing time (UTC); tests make it fixed.
  void SetClock(std::function<TDateTime()> AClock) { FClock = std::move(AClock); }
  TDateTime Now() const;

  // Writes bytes over the working copy at an offset (the stream position is kept).
  void WriteAt(int64_t AOffset, TByteSpan AData);
  TBytes ReadAt(int64_t AOffset, size_t ACount);

private:
  friend class TOmPDFSignature;
  void ExtractFileInformation();
  void ExtractSecurityInformation();
  // Reads the pages up to index AUpTo (all of them for INT32_MAX).
  void ReadPages(int AUpTo);
  void ReadSignatureFields();
  void SaveAndSign();
  void PreloadForSigning();
  void Warn(const std::string& AMessage);
  void DropNonFields(TOmPDFArray& AFields);
  void PrepareSignature(TOmPDFSignature& AEntry, bool AFirstIsCertification, bool AIsFirst);
  void InsertActualSignatureInformation(TOmPDFSignature& AEntry);
  void FillReferenceDigests(TOmPDFSignature& AEntry);
  void Reload();
  void ReleaseWorkingCopy();
  void MarkChanged(TOmPDFObject* AObject);
  std::string GenerateFieldName();
  void HashByteRanges(TOmPDFSecurityHandler& AHandler,
                      const std::vector<std::pair<int64_t, int64_t>>& ARanges, TBytes& ADigest);

  std::unique_ptr<TOmPDFFile> FPDFFile;
  std::vector<std::unique_ptr<TOmPDFSignature>> FSignatureEntries;
  std::vector<std::unique_ptr<TOmPDFSignature>> FRemovedSignatures;
  int32_t FLastObjectNum = 0;
  std::vector<std::string> FUsedSignatureNames;
  bool FLinearized = false;
  bool FEncrypted = false;
  bool FOpened = false;
  TStream* FTempStream = nullptr;
  std::unique_ptr<TStream> FOwnedTempStream;
  TStream* FRealStream = nullptr;
  std::vector<TOmPDFPageInfo> FPageInfos;
  bool FPagesComplete = false;
  std::vector<TOmPDFSignatureInfo> FEmptySigFields;
  TZQPDFAssemblyOptions FAssemblyOptions{aoAcrobatFriendlyAcroForm};
  bool FSignatureUpdatePerformed = false;
  bool FAdobe8Compatibility = true;
  std::string FSignatureCustomDataName = "Velmora.Ferrotype.AttachedData";
  TZQPDFDocumentProgressEvent FOnProgress;
  TZQPDFDocumentTemporaryStreamEvent FOnCreateTemporaryStream;
  TZQPDFBeforeSignEvent FOnBeforeSign;
  TZQPDFBuildAppearanceEvent FOnBuildAppearance;
  TZQPDFWarningEvent FOnWarning;
  std::vector<std::string> FWarnings;
  std::function<TDateTime()> FClock;
};

// ---- shared helpers ----

// The current UTC time as a date-time.
TDateTime UTCNow();
// Converts a local date-time to UTC with the system's zone rules at that moment.
TDateTime LocalTimeToUTC(TDateTime ALocal);

} // namespace zq
