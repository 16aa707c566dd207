// The document: opening (pages, signature fields, encryption), and the signing update: the form,
// field, widget and signature dictionary objects, the incremental update, the byte ranges, the
// streamed digest and the signature value patched into Contents (ISO 32000-1 §12.7, §12.8).
#include "pdf/ZQPDF.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <unordered_set>

#include "common/ZQRandom.h"
#include "common/ZQStrUtils.h"
#include "pdf/internal/ZQPDFDocUtils.h"

namespace zq {

using namespace pdfdoc;

namespace {

// Deeper nesting than this in a page tree, a field tree or a Parent chain is refused: real
// documents stay far below it, and it keeps recursion off the stack's limits.
constexpr int kMaxTreeDepth = 256;
// Large enough that reading costs few calls, small enough that progress moves and a cancel is heard.
constexpr size_t kHashChunk = 1 << 20;
// Selects the font resource Helv at size 0, which PDF defines as automatic sizing, in black.
// PrepareSignature gives it to a form that has no DA string and to a newly built visible field.
constexpr std::string_view kDefaultDA = "/Helv 0 Tf 0 g ";
constexpr std::string_view kByteRangePlaceholder = "[0          0          0          0          ]";

[[noreturn]] void RaiseTooDeep(std::string_view AWhat) {
  throw EOmPDFDocumentError(ZQ_PDF_ERROR_STRUCTURE_TOO_DEEP,
                            "Invalid document (" + std::string(AWhat) + " nested too deeply or cyclic)");
}

// Climbs from the object itself through its parents to the nearest numbered object. An incremental
// update rewrites whole numbered objects, so this is the unit that has to be written again when
// something inside it changes. Null means that nothing on the way up is an indirect object, as
// with a dictionary just created and not yet attached.
TOmPDFIndirect* IndirectOf(TOmPDFObject* AObject) {
  for (TOmPDFObject* O = AObject; O; O = O->GetParent())
    if (auto* I = PdfCast<TOmPDFIndirect>(O)) return I;
  return nullptr;
}

// Gives null for a missing item and for one of another type, so callers test one result for both.
// Resolving a reference may load the object from the file and throw on a damaged one; callers that
// can do without the object catch that themselves.
TOmPDFDictionary* AsDict(TOmPDFObject* AObject) { return PdfCast<TOmPDFDictionary>(Resolve(AObject)); }

// An array (direct or referenced) that is not a dictionary.
TOmPDFArray* AsArray(TOmPDFObject* AObject) {
  // The dictionary test precedes the cast so that a dictionary is not taken for an array, even if
  // its class also converts to one.
  TOmPDFObject* O = Resolve(AObject);
  if (PdfCast<TOmPDFDictionary>(O)) return nullptr;
  return dynamic_cast<TOmPDFArray*>(O);
}

// A missing key and a value that is not a name both come back as an empty string; callers compare
// the result directly with the name they expect.
std::string NameOf(TOmPDFDictionary* ADict, std::string_view AKey) {
  auto* N = PdfCast<TOmPDFName>(ResolveItem(ADict, AKey));
  return N ? N->GetName() : std::string();
}

// Values are gathered in V and copied only after all four have proved to be numbers, so ABox keeps
// its earlier contents on failure. ReadPages relies on this: a page with no usable box keeps the
// zeros it started with.
bool ReadBox(TOmPDFDictionary* ADict, std::string_view AKey, double (&ABox)[4]) {
  TOmPDFArray* A = AsArray(ADict->GetItemByName(AKey));
  if (!A || A->GetCount() != 4) return false;
  double V[4];
  for (int I = 0; I < 4; ++I) {
    auto* R = PdfCast<TOmPDFReal>(Resolve(A->GetItem(I)));
    if (!R) return false;
    V[I] = R->GetRealValue();
  }
  std::copy(V, V + 4, ABox);
  return true;
}

std::string TextOf(TOmPDFDictionary* ADict, std::string_view AKey) {
  auto* S = PdfCast<TOmPDFString>(ResolveItem(ADict, AKey));
  return S ? DecodeTextString(BytesOf(S->GetStr())) : std::string();
}

// Builds a random (version 4) GUID in braces. The masks set the version digit to 4 and the two
// variant bits to 10: a byte 6 of B7 becomes 47, and a byte 8 of 1C becomes 9C. The 32 hex digits
// are then cut 8-4-4-4-12.
std::string NewGuid() {
  TBytes R = TOmRandom::Default().Generate(16);
  R[6] = static_cast<uint8_t>((R[6] & 0x0F) | 0x40);
  R[8] = static_cast<uint8_t>((R[8] & 0x3F) | 0x80);
  std::string H = HexEncode(R, true);
  return "{" + H.substr(0, 8) + "-" + H.substr(8, 4) + "-" + H.substr(12, 4) + "-" + H.substr(16, 4) + "-" +
         H.substr(20) + "}";
}

} // namespace

// ---- time ----

TDateTime UTCNow() {
  const auto Seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A TDateTime counts days, and 25569 is the day number of 1 January 1970. 43200 seconds after
  // that midnight gives 25569.5, which is noon. Fractions of a second are already dropped by the
  // cast above.
  return 25569.0 + static_cast<double>(Seconds) / 86400.0;
}

// Converts through the time zone of the machine it runs on. A value that cannot be split into
// fields, or that mktime rejects, is returned unchanged, so the caller gets a usable time but no
// sign that the conversion did not happen.
TDateTime LocalTimeToUTC(TDateTime ALocal) {
  int Y, M, D, H, Mi, S;
  if (!DecodeDateTime(ALocal, Y, M, D, H, Mi, S)) return ALocal;
  // The fields are a wall-clock time in the local zone; mktime finds the offset that applied then.
  std::tm T{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  T.tm_year = Y - 1900;
  T.tm_mon = M - 1;
  T.tm_mday = D;
  T.tm_hour = H;
  T.tm_min = Mi;
  T.tm_sec = S;
  // A negative value makes mktime decide whether daylight saving time applied on that date. A
  // fixed 0 or 1 would shift the result by the daylight saving offset for part of the year.
  T.tm_isdst = -1;
  const std::time_t Epoch = std::mktime(&T);
  if (Epoch == static_cast<std::time_t>(-1)) return ALocal;
  return 25569.0 + static_cast<double>(Epoch) / 86400.0;
}

// ---- the document ----

TOmPDFDocument::TOmPDFDocument() = default;

// An open document is closed without saving, so signatures added since Open are lost unless
// Close(true) ran before. The catch is needed because an exception leaving a destructor ends the
// program.
TOmPDFDocument::~TOmPDFDocument() {
  try {
    Close(false);
  } catch (const EFerrotypeError&) {
    // Closing without saving only releases memory.
  }
}

TDateTime TOmPDFDocument::Now() const { return FClock ? FClock() : UTCNow(); }

// Entries are held by pointer, so the returned reference stays good when further signatures are
// added. After RemoveSignature the indexes above the removed one move down by one.
TOmPDFSignature& TOmPDFDocument::GetSignature(int AIndex) {
  if (AIndex < 0 || AIndex >= GetSignatureCount())
    throw EOmPDFError(ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS, Format("Index out of bounds (%d)", AIndex));
  return *FSignatureEntries[static_cast<size_t>(AIndex)];
}

// INT32_MAX asks ReadPages for the complete tree, so this call can be slow on a long document.
// GetPageInfo is the cheaper choice when one early page is wanted.
int TOmPDFDocument::GetPageInfoCount() {
  ReadPages(INT32_MAX);
  return static_cast<int>(FPageInfos.size());
}

// Reads the tree just far enough to reach AIndex. The reference points into FPageInfos, which
// ReadPages clears and refills when a later call needs more pages; do not keep it across a call
// with a higher index.
const TOmPDFPageInfo& TOmPDFDocument::GetPageInfo(int AIndex) {
  if (AIndex >= 0) ReadPages(AIndex);
  if (AIndex < 0 || AIndex >= static_cast<int>(FPageInfos.size()))
    throw EOmPDFError(ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS, Format("Index out of bounds (%d)", AIndex));
  return FPageInfos[static_cast<size_t>(AIndex)];
}

const TOmPDFSignatureInfo& TOmPDFDocument::GetEmptySignatureField(int AIndex) const {
  if (AIndex < 0 || AIndex >= GetEmptySignatureFieldCount())
    throw EOmPDFError(ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS, Format("Index out of bounds (%d)", AIndex));
  return FEmptySigFields[static_cast<size_t>(AIndex)];
}

// Parsing and signing take place on a working stream, and AStream is written again only by
// Close(true). AStream is remembered by pointer and must therefore outlive the open document. If
// loading fails, the working copy is released and the document counts as closed.
void TOmPDFDocument::Open(TStream& AStream) {
  Close(false);
  // Close keeps the signature entries for its callers, and it returns at once if nothing is open,
  // so leftovers of an earlier document have to be cleared here.
  FSignatureEntries.clear();
  FRemovedSignatures.clear();
  FPageInfos.clear();
  FPagesComplete = false;
  FEmptySigFields.clear();
  FUsedSignatureNames.clear();
  FWarnings.clear();
  FSignatureUpdatePerformed = false;
  TStream* Work = nullptr;
  bool Owned = true;
  // The callback may supply the working stream and say whether the document is to own it. If it
  // supplies none, a memory stream is used. It may also hand back AStream itself: ownership is
  // then not taken, whatever Owned says, and the copy below is skipped, so signing works in place.
  if (FOnCreateTemporaryStream) FOnCreateTemporaryStream(*this, Work, Owned);
  if (!Work) {
    FOwnedTempStream = std::make_unique<TMemoryStream>();
    Work = FOwnedTempStream.get();
  } else if (Owned && Work != &AStream) {
    FOwnedTempStream.reset(Work);
  }
  FTempStream = Work;
  try {
    if (Work != &AStream) {
      // The working copy gets the caller's stream from its position to its end.
      Work->SetSize(0);
      Work->SetPosition(0);
      Work->CopyFrom(AStream, AStream.GetSize() - AStream.GetPosition());
    }
    Work->SetPosition(0);
    FPDFFile = std::make_unique<TOmPDFFile>(Work);
    if (FOnProgress)
      FPDFFile->SetOnProgress(
          [this](TOmPDFFile&, int APercent, bool& ACancel) { FOnProgress(*this, APercent, ACancel); });
    FPDFFile->Load();
    // File information comes before security information because the latter goes on to read the
    // signature fields. FLastObjectNum is set here too, and object creation depends on it.
    ExtractFileInformation();
    ExtractSecurityInformation();
  } catch (...) {
    // FOpened is still false at this point, so Close would return without doing anything; the
    // half-built state has to be released directly.
    ReleaseWorkingCopy();
    throw;
  }
  FRealStream = &AStream;
  FOpened = true;
}

void TOmPDFDocument::ReleaseWorkingCopy() {
  // The parsed file was built on the working stream, so it is destroyed before the stream that it
  // reads from.
  FPDFFile.reset();
  FOwnedTempStream.reset();
  FTempStream = nullptr;
  FRealStream = nullptr;
  FOpened = false;
}

void TOmPDFDocument::Close(bool ASave) {
  if (!FOpened) return;
  if (ASave) {
    // If signing throws, the lines below are not reached: the document stays open and a separate
    // caller's stream still has its old contents. Where the working stream is the caller's own
    // stream, its bytes may already have changed.
    SaveAndSign();
    if (FRealStream != FTempStream) {
      // The target is emptied first, so that no tail of the old contents remains if the new file
      // is shorter, as it can be after a complete rewrite.
      FRealStream->SetSize(0);
      FRealStream->SetPosition(0);
      FTempStream->SetPosition(0);
      FRealStream->CopyFrom(*FTempStream, FTempStream->GetSize());
    }
    if (auto* F = dynamic_cast<TFileStream*>(FRealStream)) F->Flush();
  }
  // The entries keep their settings and byte ranges until the next Open; their links into the
  // parsed file go with it.
  for (auto& E : FSignatureEntries) E->DetachObjects();
  FRemovedSignatures.clear();
  FPageInfos.clear();
  FPagesComplete = false;
  FEmptySigFields.clear();
  ReleaseWorkingCopy();
}

// Null stands for a file that is not loaded, a file without a trailer, and a Root that is not a
// dictionary. The reading methods take null as "nothing there", while PrepareSignature does its
// own lookup and throws.
TOmPDFDictionary* TOmPDFDocument::GetDocumentCatalog() {
  if (!FPDFFile || !FPDFFile->GetTrailer()) return nullptr;
  return AsDict(FPDFFile->GetTrailer()->GetItemByName("Root"));
}

TOmPDFDictionary* TOmPDFDocument::GetDocumentInfoDictionary() {
  if (!FPDFFile || !FPDFFile->GetTrailer()) return nullptr;
  return AsDict(FPDFFile->GetTrailer()->GetItemByName("Info"));
}

TOmPDFDictionary* TOmPDFDocument::GetAcroForm() {
  TOmPDFDictionary* Catalog = GetDocumentCatalog();
  return Catalog ? AsDict(Catalog->GetItemByName("AcroForm")) : nullptr;
}

void TOmPDFDocument::ExtractFileInformation() {
  TOmPDFFile& F = *FPDFFile;
  // Linearisation: the first object of the file is the parameter dictionary (ISO 32000-1 F.2).
  FLinearized = false;
  if (TOmPDFRef* FirstRef = F.FirstObjectInFile()) {
    TOmPDFDictionary* First = nullptr;
    // A first object that cannot be read means that the file is treated as not linearised.
    // EOmNonCatchableError is passed on, here and in the similar blocks below, so that skipping
    // damaged objects does not hide it.
    try {
      First = AsDict(FirstRef);
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      First = nullptr;
    }
    if (First && First->GetItemByName("Linearized")) {
      auto* L = PdfCast<TOmPDFReal>(Resolve(First->GetItemByName("Linearized")));
      // The version is rounded, so 1 and 1.0 both qualify. Any other version leaves FLinearized
      // false without checking the remaining keys. With version 1 the five numbers must be
      // integers and H an array, otherwise opening fails.
      if (L && std::lround(L->GetRealValue()) == 1) {
        auto IsInt = [&](std::string_view K) {
          auto* R = PdfCast<TOmPDFReal>(Resolve(First->GetItemByName(K)));
          return R && R->IsInt64();
        };
        for (const char* K : {"L", "O", "E", "N", "T"})
          if (!IsInt(K))
            throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_LINEARIZATION_DICTIONARY,
                                      "Invalid linearization dictionary");
        if (!AsArray(First->GetItemByName("H")))
          throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_LINEARIZATION_DICTIONARY,
                                    "Invalid linearization dictionary");
        FLinearized = true;
      }
    }
  }
  FLastObjectNum = 0;
  // Size is one more than the highest object number, so a Size of 120 gives 119. The number of the
  // highest object really found wins if it is larger: with an object 130 in the file, new objects
  // start at 131 instead of reusing a number in use. A missing Size counts as 0.
  if (auto* Size =
          PdfCast<TOmPDFReal>(Resolve(F.GetTrailer() ? F.GetTrailer()->GetItemByName("Size") : nullptr)))
    FLastObjectNum = std::max(0, Size->GetIntValue() - 1);
  FLastObjectNum = std::max(FLastObjectNum, F.GetLastObjectNum());
  // Reload also comes through here, after the old parsed file has been dropped; page entries kept
  // from that file would point to freed dictionaries.
  FPageInfos.clear();
  FPagesComplete = false;
}

void TOmPDFDocument::ReadPages(int AUpTo) {
  // The page tree is walked only as far as needed: signing on the first page of a document with
  // many pages (and many annotations on each) loads one of them.
  if (FPagesComplete || AUpTo < static_cast<int>(FPageInfos.size())) return;
  // The walk restarts at the root rather than continuing, and the entries are built afresh.
  // Pointers and references into FPageInfos taken earlier are invalid after this line.
  FPageInfos.clear();
  // Set before the walk so that a document without a catalog or page tree counts as fully read,
  // with no pages, and is not searched again. The visitor below takes it back when it stops early.
  FPagesComplete = true;
  TOmPDFDictionary* Catalog = GetDocumentCatalog();
  if (!Catalog) return;
  TOmPDFDictionary* Root = AsDict(Catalog->GetItemByName("Pages"));
  if (!Root) return;
  std::vector<TOmPDFDictionary*> Leaves;
  WalkTree(Root, kMaxTreeDepth, "page tree", [&](TOmPDFDictionary* ANode, size_t, auto& AKids) {
    // A node with Kids is an inner node whatever its Type says (ISO 32000-1 §7.7.3.2).
    TOmPDFArray* Kids = AsArray(ANode->GetItemByName("Kids"));
    // A node without Kids whose Type is Pages is an empty branch and adds no page; any other node
    // without Kids counts as a page, even if its Type is missing.
    if (!Kids && NameOf(ANode, "Type") != "Pages") {
      Leaves.push_back(ANode);
      // AUpTo is an index, so 0 stops after the first page and INT32_MAX does not stop the walk.
      // The flag is cleared even if the page found was the last one; the next request for a higher
      // index then walks the tree once more.
      if (static_cast<int64_t>(Leaves.size()) > static_cast<int64_t>(AUpTo)) {
        FPagesComplete = false;
        return false;
      }
      return true;
    }
    for (int I = 0; Kids && I < Kids->GetCount(); ++I) AKids.push_back(Kids->GetItem(I));
    return true;
  });
  for (TOmPDFDictionary* Leaf : Leaves) {
    TOmPDFPageInfo P;
    P.FPageObj = Leaf;
    // Only a page that is an object of its own can carry a widget (its reference goes into P).
    P.FPageIndirect = IndirectOf(Leaf);
    // For a page dictionary written directly inside another object, IndirectOf returns that
    // container. Using its number as the page reference would point the widget at the wrong
    // object, so the link is dropped.
    if (P.FPageIndirect && P.FPageIndirect->GetObj() != Leaf) P.FPageIndirect = nullptr;
    // Boxes and rotation are inherited through Parent (ISO 32000-1 §7.7.3.4).
    TOmPDFDictionary* Level = Leaf;
    double Media[4] = {0, 0, 0, 0}, Crop[4] = {0, 0, 0, 0};
    std::unordered_set<TOmPDFDictionary*> Up;
    // Up ends the climb when a Parent chain loops back on itself, and the depth limit bounds a
    // very long one. Either way the loop simply ends, leaving zeros for boxes not found by then.
    for (int Depth = 0; Level && Up.insert(Level).second && Depth <= kMaxTreeDepth; ++Depth) {
      const std::string LT = NameOf(Level, "Type");
      bool HasMedia = ReadBox(Level, "MediaBox", Media);
      if (HasMedia || (Depth > 0 && !LT.empty() && LT != "Page" && LT != "Pages")) {
        ReadBox(Level, "CropBox", Crop);
        if (auto* R = PdfCast<TOmPDFReal>(ResolveItem(Level, "Rotate"))) P.FRotate = R->GetIntValue();
        break;
      }
      Level = AsDict(Level->GetItemByName("Parent"));
    }
    P.FMediaLLX = Media[0], P.FMediaLLY = Media[1], P.FMediaURX = Media[2], P.FMediaURY = Media[3];
    P.FCropLLX = Crop[0], P.FCropLLY = Crop[1], P.FCropURX = Crop[2], P.FCropURY = Crop[3];
    // Both edges are rounded before subtracting, so the size is a whole number: a box from 0 to
    // 595.28 gives 595. With edges 0.4 and 595.6 the result is 596, although the exact difference
    // is 595.2.
    P.FWidth = std::round(Media[2]) - std::round(Media[0]);
    P.FHeight = std::round(Media[3]) - std::round(Media[1]);
    FPageInfos.push_back(P);
  }
}

void TOmPDFDocument::ExtractSecurityInformation() {
  FEncrypted = false;
  // Detection only: the encryption dictionary is never used to decrypt anything.
  if (FPDFFile->GetTrailer() && FPDFFile->GetTrailer()->GetItemByName("Encrypt")) {
    TOmPDFObject* E = nullptr;
    try {
      E = Resolve(FPDFFile->GetTrailer()->GetItemByName("Encrypt"));
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      E = nullptr;
    }
    FEncrypted = PdfCast<TOmPDFDictionary>(E) != nullptr;
  }
  // Nothing here decrypts strings, so field names of an encrypted file could not be read. Its
  // lists of signatures and empty fields stay empty, and AddSignature refuses to work on it.
  if (!FEncrypted) ReadSignatureFields();
}

// Sorts the form's signature fields into two lists: those with a value become finished entries in
// FSignatureEntries, those without one go to FEmptySigFields for AddSignature(int). On the way it
// gathers the names of the other fields too, which GenerateFieldName must avoid.
void TOmPDFDocument::ReadSignatureFields() {
  FEmptySigFields.clear();
  TOmPDFDictionary* Catalog = GetDocumentCatalog();
  TOmPDFDictionary* Form = GetAcroForm();
  // Signature dictionaries already entered. One that is reached from two fields, or from a field
  // and from Perms, yields a single entry.
  std::unordered_set<TOmPDFDictionary*> SeenSig;
  TOmPDFDictionary* DocMDPSig = nullptr;
  if (Catalog)
    if (TOmPDFDictionary* Perms = AsDict(Catalog->GetItemByName("Perms")))
      DocMDPSig = AsDict(Perms->GetItemByName("DocMDP"));

  auto AddReadEntry = [&](TOmPDFDictionary* ASig, TOmPDFDictionary* AField, std::string AName) {
    auto E = std::make_unique<TOmPDFSignature>(*this);
    // FCalculated marks a signature that is already in the file. SaveAndSign leaves such entries
    // as they are and signs the others.
    E->FCalculated = true;
    E->FObject = ASig;
    E->FFieldObject = AField;
    E->FSignatureName = std::move(AName);
    // Compares the dictionary objects themselves: the signature that Perms names under DocMDP is
    // the certification.
    E->FSignatureType = ASig == DocMDPSig ? stMDP : stDocument;
    E->FContentsObj = PdfCast<TOmPDFString>(ResolveItem(ASig, "Contents"));
    E->FByteRangeObj = AsArray(ASig->GetItemByName("ByteRange"));
    // The array holds pairs of start and length: [0 840 960 240] becomes (0, 840) and (960, 240).
    // An odd last number is ignored, and so is a pair in which either value is not a number.
    if (E->FByteRangeObj)
      for (int I = 0; I + 1 < E->FByteRangeObj->GetCount(); I += 2) {
        auto* S = PdfCast<TOmPDFReal>(Resolve(E->FByteRangeObj->GetItem(I)));
        auto* C = PdfCast<TOmPDFReal>(Resolve(E->FByteRangeObj->GetItem(I + 1)));
        if (S && C) E->AddByteRange(S->GetInt64Value(), C->GetInt64Value());
      }
    // These entries are what AddSignature and SaveAndSign later consult to see whether this
    // signature locks a field or forbids further changes.
    if (TOmPDFArray* Refs = AsArray(ASig->GetItemByName("Reference")))
      for (int I = 0; I < Refs->GetCount(); ++I)
        if (TOmPDFDictionary* R = AsDict(Refs->GetItem(I))) E->AddEntry().LoadFromDictionary(*R);
    // Only the signature being made needs a handler: one with an unknown filter stays without.
    try {
      // An error in any of these steps is swallowed and the signature is still listed. If the
      // handler was created and a later loading step failed, the entry keeps that handler.
      E->FOwnedHandler = GetSignatureSecurityHandler(NameOf(ASig, "Filter"), NameOf(ASig, "SubFilter"));
      E->FHandler = E->FOwnedHandler.get();
      E->FHandler->SetDocument(this);
      E->FHandler->LoadCustomDocumentInfo(*FPDFFile);
      E->FHandler->LoadBaseSignatureProps(*ASig, E->FSignatureType);
      E->FHandler->LoadCustomSignatureProps(*ASig, E->FSignatureType);
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
    }
    FSignatureEntries.push_back(std::move(E));
  };

  if (Form) {
    TOmPDFArray* Fields = AsArray(Form->GetItemByName("Fields"));
    struct TItem {
      TOmPDFDictionary* Field;
      std::string Parent;
      std::string FT;
      int Depth;
    };
    std::vector<TItem> Stack;
    // Pushed from last to first, so that the stack hands the fields out in the order of the Fields
    // array. The kids below are pushed the same way, which keeps the signature indexes in form
    // order.
    if (Fields)
      for (int I = Fields->GetCount() - 1; I >= 0; --I)
        if (TOmPDFDictionary* D = AsDict(Fields->GetItem(I))) Stack.push_back({D, "", "", 0});
    std::unordered_set<TOmPDFDictionary*> Seen;
    while (!Stack.empty()) {
      TItem It = Stack.back();
      Stack.pop_back();
      // A field reachable by two paths, or a Kids array that leads back to an ancestor, is handled
      // once; this is what makes the loop end on a cyclic form.
      if (!Seen.insert(It.Field).second) continue;
      if (It.Depth > kMaxTreeDepth) RaiseTooDeep("form field tree");
      auto* T = PdfCast<TOmPDFString>(ResolveItem(It.Field, "T"));
      std::string Name = It.Parent;
      if (T) {
        const std::string Partial = DecodeTextString(BytesOf(T->GetStr()));
        // Full names join the partial names with points: a field "sig" below "form1" is
        // "form1.sig". A field without T takes its parent's name unchanged.
        Name = Name.empty() ? Partial : Name + "." + Partial;
      }
      std::string FT = NameOf(It.Field, "FT");
      // FT is inheritable, so a kid may leave it out; the parent's type was put on the stack with
      // it.
      if (FT.empty()) FT = It.FT;
      // Kids that carry a name are fields of their own; kids without one are widgets.
      bool HasFieldKids = false;
      if (TOmPDFArray* Kids = AsArray(It.Field->GetItemByName("Kids")))
        for (int I = Kids->GetCount() - 1; I >= 0; --I)
          if (TOmPDFDictionary* K = AsDict(Kids->GetItem(I)); K && K->GetItemByName("T")) {
            Stack.push_back({K, Name, FT, It.Depth + 1});
            HasFieldKids = true;
          }
      // Names of text fields, buttons and groups are recorded as well, because a new signature
      // field must not share its name with a field of any kind.
      if (!Name.empty() && std::find(FUsedSignatureNames.begin(), FUsedSignatureNames.end(), Name) ==
                               FUsedSignatureNames.end())
        FUsedSignatureNames.push_back(Name);
      // A field with named kids is only a group; the kids are already on the stack and are judged
      // on their own.
      if (HasFieldKids || !SameText(FT, "Sig")) continue;
      TOmPDFObject* V = Resolve(It.Field->GetItemByName("V"));
      // A dictionary means signed, and a missing or null V means free to sign. A V of another type
      // puts the field in neither list.
      if (auto* Sig = PdfCast<TOmPDFDictionary>(V)) {
        if (SeenSig.insert(Sig).second) AddReadEntry(Sig, It.Field, Name);
      } else if (!V || PdfCast<TOmPDFNull>(V)) {
        TOmPDFSignatureInfo Info;
        Info.FFieldName = Name;
        Info.FAnnotObject = It.Field;
        Info.FAnnotIndirect = IndirectOf(It.Field);
        if (auto* Ff = PdfCast<TOmPDFReal>(ResolveItem(It.Field, "Ff"))) Info.FFieldFlags = Ff->GetIntValue();
        Info.FMappingName = TextOf(It.Field, "TM");
        Info.FAlternateName = TextOf(It.Field, "TU");
        Info.FWidgetObject = WidgetOfField(It.Field);
        if (GetWidgetRect(Info.FWidgetObject, Info.FRect))
          Info.FInvisible = Info.FRect[2] - Info.FRect[0] == 0 || Info.FRect[3] - Info.FRect[1] == 0;
        // The form author's list of fields to lock once this one is signed.
        if (TOmPDFDictionary* Lock = AsDict(It.Field->GetItemByName("Lock"))) {
          Info.FHasLock = true;
          ReadFieldLock(*Lock, Info.FRequiredLockAction, Info.FRequiredLockFields, Info.FRequiredLockP);
        }
        Info.FPage = -1; // found among the pages when the field is signed
        FEmptySigFields.push_back(Info);
      }
    }
  }
  // A usage-rights signature lives only in the catalog's Perms (ISO 32000-1 §12.8.2.3).
  if (Catalog)
    if (TOmPDFDictionary* Perms = AsDict(Catalog->GetItemByName("Perms")))
      if (TOmPDFDictionary* UR3 = AsDict(Perms->GetItemByName("UR3")); UR3 && SeenSig.insert(UR3).second) {
        // This signature belongs to no field, so it gets no field object and a random name. The
        // type is corrected afterwards, and it also keeps the entry out of SaveAndSign's check
        // that a certification comes first.
        AddReadEntry(UR3, nullptr,
                     "UsageRightsSignature-" + IntToStr(TOmRandom::Default().GenerateInt(999999999)));
        FSignatureEntries.back()->FSignatureType = stUsageRights;
      }
}

namespace {

// Whether a FieldMDP action over AFields locks the field AName. A listed name covers the field
// and every field below it.
bool FieldLockCovers(TZQPDFFieldMDPAction AAction, const std::vector<std::string>& AFields,
                     const std::string& AName) {
  // The character after the listed name must be a point: "form" covers "form" and "form.sig" but
  // not "former". For Include a covered field is locked, for Exclude it is the one left free.
  const bool Listed = std::any_of(AFields.begin(), AFields.end(), [&](const std::string& F) {
    return AName == F ||
           (AName.size() > F.size() && AName.compare(0, F.size(), F) == 0 && AName[F.size()] == '.');
  });
  switch (AAction) {
  case fmaAll:
    return true;
  case fmaInclude:
    return Listed;
  case fmaExclude:
    return !Listed;
  default:
    return false;
  }
}

} // namespace

// Adds a pending entry with FCalculated not set; the file itself changes when Close(true) runs
// SaveAndSign. The result is the index for GetSignature.
int TOmPDFDocument::AddSignature() {
  if (FEncrypted)
    throw EOmPDFDocumentError(ZQ_PDF_ERROR_DOCUMENT_ENCRYPTED_CANT_SIGN, "Cannot sign encrypted document");
  if (FSignatureUpdatePerformed)
    throw EOmPDFDocumentError(ZQ_PDF_ERROR_SIGNATURE_UPDATED_CANT_MODIFY,
                              "Cannot modify document after signature update");
  FSignatureEntries.push_back(std::make_unique<TOmPDFSignature>(*this));
  return GetSignatureCount() - 1;
}

int TOmPDFDocument::AddSignature(int AEmptyFieldIndex) {
  // Signing an existing field is refused while any other signature is still pending. The overload
  // without an argument has no such limit.
  for (auto& E : FSignatureEntries)
    if (!E->FCalculated)
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_CANT_ADD_SECOND_SIGNATURE, "Cannot add more than one signature");
  // A bad index is answered with -1 here, not with the exception that GetEmptySignatureField
  // throws.
  if (AEmptyFieldIndex < 0 || AEmptyFieldIndex >= GetEmptySignatureFieldCount()) return -1;
  // Filling a field that an earlier signature's FieldMDP transform locked would invalidate that
  // signature (ISO 32000-1 §12.8.2.4): refused rather than signed.
  const std::string& Name = FEmptySigFields[static_cast<size_t>(AEmptyFieldIndex)].FFieldName;
  for (auto& E : FSignatureEntries)
    for (int I = 0; I < E->GetSigRefEntryCount(); ++I)
      if (const TOmPDFSigRefEntry& R = E->GetSigRefEntry(I);
          R.FTransformMethod == tmFieldMDP && FieldLockCovers(R.FAction, R.FFields, Name))
        throw EOmPDFDocumentError(ZQ_PDF_ERROR_FIELD_LOCKED, "The field " + Name +
                                                                 " is locked by the earlier signature " +
                                                                 E->GetSignatureName());
  const int Index = AddSignature();
  TOmPDFSignature& E = *FSignatureEntries.back();
  const TOmPDFSignatureInfo& Info = FEmptySigFields[static_cast<size_t>(AEmptyFieldIndex)];
  E.FObject = Info.FAnnotObject;
  E.FObjectIndirect = Info.FAnnotIndirect;
  E.FSignatureName = Info.FFieldName;
  // The page is looked up only now because the search may have to read the whole page tree. A
  // widget that no page lists gives -1, which is turned into page 0.
  E.FPage = std::max(0, FindAnnotationPage(Info.FWidgetObject));
  // The author's lock is honoured: the field keeps it and the signature's FieldMDP transform
  // records the same action and fields.
  E.FLockAction = Info.FRequiredLockAction;
  E.FLockFields = Info.FRequiredLockFields;
  E.FLockP = Info.FRequiredLockP;
  E.FKeepFieldLock = Info.FHasLock;
  // Makes PrepareSignature work in the existing dictionary instead of clearing it, which keeps the
  // field's name, its place in the form and its widget's position.
  E.FPreserveFieldInfo = true;
  // A widget without an area (or without a page) shows nothing.
  E.FInvisible = Info.FInvisible;
  return Index;
}

TOmPDFDictionary* TOmPDFDocument::WidgetOfField(TOmPDFDictionary* AField) {
  // A field and its single widget are often one dictionary, recognised by Rect or by its Subtype.
  // Otherwise the first kid without a name is the widget; if a field has several, the others are
  // not considered. With no such kid the field itself is returned.
  if (!AField || AField->GetItemByName("Rect") || NameOf(AField, "Subtype") == "Widget") return AField;
  if (TOmPDFArray* Kids = AsArray(AField->GetItemByName("Kids")))
    for (int I = 0; I < Kids->GetCount(); ++I)
      if (TOmPDFDictionary* K = AsDict(Kids->GetItem(I)); K && !K->GetItemByName("T")) return K;
  return AField;
}

bool TOmPDFDocument::GetWidgetRect(TOmPDFDictionary* AWidget, double (&ARect)[4]) {
  double Box[4];
  if (!AWidget || !ReadBox(AWidget, "Rect", Box)) return false;
  // ISO 32000-1 §7.9.5: any two diagonally opposite corners.
  ARect[0] = std::min(Box[0], Box[2]);
  ARect[1] = std::min(Box[1], Box[3]);
  ARect[2] = std::max(Box[0], Box[2]);
  ARect[3] = std::max(Box[1], Box[3]);
  return true;
}

// Searches the pages' Annots arrays first and falls back on the widget's own P entry. Objects are
// compared by address, which works because references to one object resolve to the same parsed
// dictionary. A page or annotation that cannot be read is skipped.
int TOmPDFDocument::FindAnnotationPage(TOmPDFDictionary* AWidget) {
  if (!AWidget) return -1;
  const int Count = GetPageInfoCount();
  for (int I = 0; I < Count; ++I) {
    TOmPDFArray* Annots = nullptr;
    try {
      Annots = AsArray(FPageInfos[static_cast<size_t>(I)].FPageObj->GetItemByName("Annots"));
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      continue;
    }
    for (int J = 0; Annots && J < Annots->GetCount(); ++J) {
      try {
        if (AsDict(Annots->GetItem(J)) == AWidget) return I;
      } catch (const EOmNonCatchableError&) {
        throw;
      } catch (const EFerrotypeError&) {
      }
    }
  }
  if (TOmPDFDictionary* PageObj = AsDict(AWidget->GetItemByName("P")))
    for (int I = 0; I < Count; ++I)
      if (FPageInfos[static_cast<size_t>(I)].FPageObj == PageObj) return I;
  return -1;
}

void TOmPDFDocument::RemoveSignature(int AIndex) {
  // Called just for its bounds check, which throws before anything is changed.
  GetSignature(AIndex);
  if (FSignatureUpdatePerformed)
    throw EOmPDFDocumentError(ZQ_PDF_ERROR_SIGNATURE_UPDATED_CANT_MODIFY,
                              "Cannot modify document after signature update");
  // The entry is kept until the next save, Close or Open, so a reference obtained from
  // GetSignature does not dangle at once. SaveAndSign also looks at this list to tell a removal
  // from a document without signatures.
  FRemovedSignatures.push_back(std::move(FSignatureEntries[static_cast<size_t>(AIndex)]));
  FSignatureEntries.erase(FSignatureEntries.begin() + AIndex);
}

// Gives the object the next free number and keeps the trailer in step. With 119 as the last number
// the object becomes 120 and Size becomes 121. New objects have to be made here, otherwise two
// could get the same number or Size could fall behind.
TOmPDFIndirect* TOmPDFDocument::CreateIndirectObject(TOmPDFObject* AObject) {
  TOmPDFFile& F = *FPDFFile;
  if (AObject->GetAfter().empty()) AObject->SetAfter(BytesOf(F.GetNewLine()));
  auto* Ind = F.New<TOmPDFIndirect>();
  Ind->SetObjNumber(FLastObjectNum + 1);
  Ind->SetGenNumber(0);
  Ind->SetObj(AObject);
  F.Add(Ind);
  if (TOmPDFDictionary* T = F.GetTrailer()) {
    auto* Size = F.New<TOmPDFReal>();
    Size->SetIntValue(static_cast<int64_t>(FLastObjectNum) + 2);
    // Sets a space between the key and its number; without one, "Size" and the digits would read
    // as a single name.
    Size->SetBetween(BytesOf(" "));
    if (T->GetItemByName("Size"))
      T->SetItemByName("Size", Size);
    else
      T->Add("Size", Size);
  }
  ++FLastObjectNum;
  return Ind;
}

TOmPDFRef* TOmPDFDocument::CreateReference(int32_t AObjNumber, int32_t AGenNumber) {
  auto* R = FPDFFile->New<TOmPDFRef>();
  R->SetNumbers(AObjNumber, AGenNumber);
  // The link is set only if the target is already in memory, so making a reference does not load
  // anything. For objects just created it lets later lookups reach the object, which is not in the
  // file yet.
  if (TOmPDFRef* Known = FPDFFile->FindObj(AObjNumber, AGenNumber); Known && Known->GetLoaded())
    R->SetObjLink(Known->GetObj());
  return R;
}

// Must follow any change to an object that came from the file, or the update would leave that
// change out. A direct object has its container written again; one with no indirect object above
// it is left alone.
void TOmPDFDocument::MarkChanged(TOmPDFObject* AObject) {
  if (TOmPDFIndirect* I = IndirectOf(AObject)) I->XrefAddOnce();
}

// A document with entries in the Templates name list cannot be certified here. The check looks at
// the Names array at the root of that tree.
bool TOmPDFDocument::DocumentSupportsMDP() {
  TOmPDFDictionary* Catalog = GetDocumentCatalog();
  if (!Catalog) return true;
  TOmPDFDictionary* Names = AsDict(Catalog->GetItemByName("Names"));
  TOmPDFDictionary* Templates = Names ? AsDict(Names->GetItemByName("Templates")) : nullptr;
  TOmPDFArray* List = Templates ? AsArray(Templates->GetItemByName("Names")) : nullptr;
  return !List || List->GetCount() == 0;
}

void TOmPDFDocument::NormalizeDocumentForMDP() {
  TOmPDFDictionary* Form = GetAcroForm();
  if (!Form) return;
  auto* DR = PdfCast<TOmPDFRef>(Form->GetItemByName("DR"));
  // Resources written directly in the form belong to the form alone, so there is nothing to
  // separate.
  if (!DR) return;
  // A form's default resources shared with a page's resources would make a change to one a
  // change to the other; the form gets its own copy.
  ReadPages(INT32_MAX);
  for (const TOmPDFPageInfo& P : FPageInfos) {
    TOmPDFDictionary* Level = P.FPageObj;
    TOmPDFRef* Res = nullptr;
    for (int Depth = 0; Level && Depth <= kMaxTreeDepth; ++Depth) {
      // The nearest Resources entry is the one that counts for the page. If it is a direct
      // dictionary, Res stays null and this page cannot share with the form.
      if (TOmPDFObject* R = Level->GetItemByName("Resources")) {
        Res = PdfCast<TOmPDFRef>(R);
        break;
      }
      Level = AsDict(Level->GetItemByName("Parent"));
    }
    if (Res && Res->GetObjNumber() == DR->GetObjNumber() && Res->GetGenNumber() == DR->GetGenNumber()) {
      TOmPDFDictionary* Shared = AsDict(DR);
      if (!Shared) return;
      // One copy is enough: the form points to it from now on, the pages keep the original, and
      // the search ends at the first page that shares.
      TOmPDFIndirect* Copy = CreateIndirectObject(Shared->CreateCopy());
      Form->SetItemByName("DR", CreateReference(*Copy));
      MarkChanged(Form);
      return;
    }
  }
}

// Returns 0 for a document that is not certified, otherwise the permission 1, 2 or 3. SaveAndSign
// refuses to add a signature when it is 1. Values outside the range are pulled in, so 0 reads as 1
// and 7 as 3.
int32_t TOmPDFDocument::GetCertificationPermission() {
  TOmPDFDictionary* Catalog = GetDocumentCatalog();
  TOmPDFDictionary* Perms = Catalog ? AsDict(Catalog->GetItemByName("Perms")) : nullptr;
  TOmPDFDictionary* Sig = Perms ? AsDict(Perms->GetItemByName("DocMDP")) : nullptr;
  if (!Sig) return 0;
  TOmPDFArray* Refs = AsArray(Sig->GetItemByName("Reference"));
  for (int I = 0; Refs && I < Refs->GetCount(); ++I) {
    TOmPDFDictionary* R = AsDict(Refs->GetItem(I));
    if (!R || NameOf(R, "TransformMethod") != "DocMDP") continue;
    TOmPDFDictionary* Params = AsDict(R->GetItemByName("TransformParams"));
    // P defaults to 2 (ISO 32000-1 Table 254).
    auto* P = Params ? PdfCast<TOmPDFReal>(ResolveItem(Params, "P")) : nullptr;
    return P ? std::clamp(P->GetIntValue(), 1, 3) : 2;
  }
  return 0;
}

// Takes the lowest free number: with Signature1 in use the result is Signature2. The name is
// recorded at once, so the next call gives a different one.
std::string TOmPDFDocument::GenerateFieldName() {
  for (int N = 1;; ++N) {
    std::string Name = "Signature" + IntToStr(N);
    if (std::find(FUsedSignatureNames.begin(), FUsedSignatureNames.end(), Name) ==
        FUsedSignatureNames.end()) {
      FUsedSignatureNames.push_back(Name);
      return Name;
    }
  }
}

// Overwrites bytes in place without moving what follows. Callers pad their text to the reserved
// width first, because longer data would run into the next object and shorter data would leave old
// characters behind.
void TOmPDFDocument::WriteAt(int64_t AOffset, TByteSpan AData) {
  const int64_t Saved = FTempStream->GetPosition();
  FTempStream->SetPosition(AOffset);
  FTempStream->WriteBuffer(AData);
  FTempStream->SetPosition(Saved);
}

TBytes TOmPDFDocument::ReadAt(int64_t AOffset, size_t ACount) {
  const int64_t Saved = FTempStream->GetPosition();
  FTempStream->SetPosition(AOffset);
  TBytes Out = FTempStream->ReadBytes(ACount);
  FTempStream->SetPosition(Saved);
  return Out;
}

// Parses the file just written and moves the entries over to the new objects. SaveAndSign needs
// this between two signatures and after a full rewrite, as the old parsed objects no longer match
// the bytes on disk.
void TOmPDFDocument::Reload() {
  FPDFFile->InvalidateInput();
  auto File = std::make_unique<TOmPDFFile>(FTempStream);
  FTempStream->SetPosition(0);
  File->Load();
  File->SetAssembleType(atAppendChanges);
  // Entries keep their settings; the objects of the old file go with it, so each entry is bound
  // again to the object with the same number in the reloaded file.
  std::vector<std::pair<int32_t, int32_t>> Numbers;
  // Object numbers are collected while the old file is still alive, since the pointers read here
  // belong to it. The assignment after the loop destroys those objects.
  for (auto& E : FSignatureEntries) {
    std::pair<int32_t, int32_t> N{-1, -1};
    if (E->FObjectIndirect) N = {E->FObjectIndirect->GetObjNumber(), E->FObjectIndirect->GetGenNumber()};
    Numbers.push_back(N);
  }
  FPDFFile = std::move(File);
  std::vector<std::string> Used = FUsedSignatureNames;
  ExtractFileInformation();
  FUsedSignatureNames = std::move(Used);
  for (size_t I = 0; I < FSignatureEntries.size(); ++I) {
    TOmPDFSignature& E = *FSignatureEntries[I];
    if (Numbers[I].first < 0) continue;
    TOmPDFRef* R = FPDFFile->FindObj(Numbers[I].first, Numbers[I].second);
    TOmPDFIndirect* Ind = R ? R->GetObj() : nullptr;
    if (!Ind) throw EOmPDFDocumentError(ZQ_PDF_ERROR_RELOAD_SIGNATURE_FAILED, "Failed to reload a signature");
    E.FObjectIndirect = Ind;
    // An entry signed a moment ago has its signature dictionary, Contents and ByteRange looked up
    // again through V. A pending one needs just its field, into which PrepareSignature will write.
    if (E.FCalculated) {
      // The field now holds the signature value; the entry reads it from the reloaded file.
      E.FFieldObject = PdfCast<TOmPDFDictionary>(Ind->GetObj());
      if (TOmPDFDictionary* Sig = E.FFieldObject ? AsDict(E.FFieldObject->GetItemByName("V")) : nullptr) {
        E.FObject = Sig;
        E.FContentsObj = PdfCast<TOmPDFString>(ResolveItem(Sig, "Contents"));
        E.FByteRangeObj = AsArray(Sig->GetItemByName("ByteRange"));
      }
      E.FSigDict = nullptr;
      E.FSigIndirect = nullptr;
    } else {
      E.FObject = Ind->GetObj();
    }
  }
}

// Runs the whole save. It checks that signing is permitted, loads what is needed, and if necessary
// rewrites a damaged file. Then, for each pending signature, it prepares the objects, appends them
// and fills in the signature. The checks come first so that a refusal leaves the working file
// unwritten.
void TOmPDFDocument::SaveAndSign() {
  bool Old = false, New = false;
  for (auto& E : FSignatureEntries) (E->FCalculated ? Old : New) = true;
  // With no signatures, old or new, there are no signed bytes to preserve, so the file may be
  // written anew as a whole.
  if (FSignatureEntries.empty() && FRemovedSignatures.empty()) {
    FPDFFile->SetAssembleType(atReassemble);
    FPDFFile->Save();
    return;
  }
  if (New) {
    if (FEncrypted)
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_DOCUMENT_ENCRYPTED_CANT_SIGN, "Cannot sign encrypted document");
    // No update at all keeps a certification with P=1 valid; another signature would break it.
    if (GetCertificationPermission() == 1)
      throw EOmPDFDocumentError(
          ZQ_PDF_ERROR_DOCUMENT_CERTIFIED_NO_CHANGES,
          "The document is certified with no changes allowed; it cannot be signed again");
    // The same for an approval signature whose field lock says so (PDF 2.0).
    for (auto& E : FSignatureEntries)
      for (int I = 0; E->FCalculated && I < E->GetSigRefEntryCount(); ++I)
        if (const TOmPDFSigRefEntry& R = E->GetSigRefEntry(I);
            R.FTransformMethod == tmFieldMDP && R.FLockP == 1)
          throw EOmPDFDocumentError(ZQ_PDF_ERROR_DOCUMENT_CERTIFIED_NO_CHANGES,
                                    "The signature " + E->GetSignatureName() +
                                        " allows no changes to the document; it cannot be signed again");
    TOmPDFSignature& First = *FSignatureEntries.front();
    if (!First.FCalculated && First.FSignatureType == stMDP) {
      if (!DocumentSupportsMDP())
        throw EOmPDFDocumentError(ZQ_PDF_ERROR_UNSUPPORTED_DOCUMENT_FORMAT, "Unsupported document format");
      NormalizeDocumentForMDP();
    }
  }
  // Everything preparing the signatures reads is loaded now: a damaged object found later would
  // rebuild the cross-reference and drop the objects already created for the update.
  PreloadForSigning();
  FPDFFile->SetAssembleType(atAppendChanges);
  // A damaged cross-reference is rewritten in full before the signature is appended, so the
  // update sits on a sound file.
  if (FPDFFile->GetPromptReassemble() && !FSignatureEntries.front()->FCalculated) {
    FPDFFile->SetAssembleType(atReassemble);
    // The rewritten file has one complete cross-reference; a Prev left in the trailer would lead
    // readers to an offset from the old layout.
    if (FPDFFile->GetTrailer()) FPDFFile->GetTrailer()->RemoveItemByName("Prev");
    FPDFFile->Save();
    Reload();
  }
  FRemovedSignatures.clear();

  // Only one certification, and only as the first signature of the document.
  bool SeenSignature = false;
  for (auto& E : FSignatureEntries) {
    // Usage-rights signatures do not count, so a certification may still follow one.
    if (E->FSignatureType != stDocument && E->FSignatureType != stMDP) continue;
    if (SeenSignature && E->FSignatureType == stMDP && !E->FCalculated)
      throw EOmPDFSignatureError(
          ZQ_PDF_ERROR_MDP_SIGNATURE_NOT_FIRST,
          "There is only one MDP signature allowed (it should be a first signature over a "
          "document)");
    SeenSignature = true;
  }

  // Each signature is an update of its own, so a later one is appended behind the bytes that an
  // earlier one covers and does not disturb it.
  for (size_t I = 0; I < FSignatureEntries.size(); ++I) {
    TOmPDFSignature& E = *FSignatureEntries[I];
    if (E.FCalculated) continue;
    const bool FirstIsMDP = FSignatureEntries.front()->FSignatureType == stMDP;
    PrepareSignature(E, FirstIsMDP, I == 0);
    // The last point at which the application can change the entry or the document; Save fixes the
    // bytes that are then hashed.
    if (FOnBeforeSign) FOnBeforeSign(*this, E);
    FPDFFile->Save();
    // With FEmptyField set, the field is written without a value and there is nothing to hash.
    if (!E.FEmptyField) InsertActualSignatureInformation(E);
    E.FCalculated = true;
    bool More = false;
    for (size_t J = I + 1; J < FSignatureEntries.size(); ++J) More |= !FSignatureEntries[J]->FCalculated;
    // The next signature has to build on the revision just written. After the last one no reload
    // is needed.
    if (More) Reload();
  }
}

void TOmPDFDocument::PreloadForSigning() {
  int32_t UpTo = 0;
  bool AllPages = false;
  for (auto& E : FSignatureEntries) {
    if (E->FCalculated) continue;
    UpTo = std::max(UpTo, E->FPage);
    // Both cases go through all pages later: one adds the widget to each page's Annots, the other
    // names the signature widgets found there.
    AllPages |= E->FWidgetProps.FShowOnAllPages || E->FSignatureType == stMDP;
  }
  ReadPages(AllPages ? INT32_MAX : UpTo);
  // Damage met here is ignored on purpose. The aim is to have it discovered before new objects
  // exist; the code that uses these objects later makes its own decision about a bad one.
  auto Quietly = [](auto AWork) {
    try {
      AWork();
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
    }
  };
  for (auto& P : FPageInfos)
    Quietly([&] {
      // The inner guard keeps one unreadable annotation from stopping the loading of those after
      // it.
      if (TOmPDFArray* Annots = AsArray(P.FPageObj->GetItemByName("Annots")))
        for (int I = 0; I < Annots->GetCount(); ++I) Quietly([&] { Resolve(Annots->GetItem(I)); });
    });
  if (TOmPDFDictionary* Form = GetAcroForm())
    Quietly([&] {
      AsArray(Form->GetItemByName("Fields"));
      Resolve(Form->GetItemByName("DR"));
    });
}

// Warnings are kept until the next Open, so they can also be read after Close. The callback, if
// set, gets each one at once.
void TOmPDFDocument::Warn(const std::string& AMessage) {
  FWarnings.push_back(AMessage);
  if (FOnWarning) FOnWarning(*this, AMessage);
}

// Runs from the end to the start, so removing an entry does not shift those still to be checked,
// and the index in the warning is the position in the original array.
void TOmPDFDocument::DropNonFields(TOmPDFArray& AFields) {
  // Entries that are not field dictionaries (numbers, names, references to nothing or to objects
  // that cannot be read) are left out of the array rewritten with the new field: viewers would
  // skip them, and validators reject a form that lists them.
  for (int I = AFields.GetCount() - 1; I >= 0; --I) {
    TOmPDFObject* Item = AFields.GetItem(I);
    bool IsField = false;
    try {
      IsField = AsDict(Item) != nullptr;
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
    }
    if (IsField) continue;
    Warn(Format("entry %d of the form's Fields is not a field dictionary; it is left out", I));
    AFields.Remove(Item);
  }
}

// Builds in memory what one signature adds: form, field, widget, page annotation and signature
// dictionary. Objects read from the file are marked as changed when touched, and new ones get
// their numbers from CreateIndirectObject. SaveAndSign writes them afterwards, and only then are
// the offsets for the signature known.
void TOmPDFDocument::PrepareSignature(TOmPDFSignature& AEntry, bool AFirstIsCertification, bool AIsFirst) {
  TOmPDFFile& F = *FPDFFile;
  F.SetNewLine("\r\n");
  auto* RootRef = PdfCast<TOmPDFRef>(F.GetTrailer() ? F.GetTrailer()->GetItemByName("Root") : nullptr);
  TOmPDFDictionary* Catalog = RootRef ? AsDict(RootRef) : nullptr;
  if (!Catalog) throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_ROOT_ENTRY, "Invalid ROOT entry");
  MarkChanged(Catalog);

  // The interactive form (ISO 32000-1 §12.7.2): direct in the catalog or its own object.
  TOmPDFDictionary* Form = nullptr;
  if (TOmPDFObject* Existing = Catalog->GetItemByName("AcroForm")) {
    TOmPDFObject* Target = Resolve(Existing);
    // A null AcroForm, or a reference that leads to nothing, counts as no form and gets a new one.
    // A value of any other type stops the signing.
    Form = PdfCast<TOmPDFDictionary>(Target);
    if (Form)
      MarkChanged(Form);
    else if (Target && !PdfCast<TOmPDFNull>(Target))
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_ACRO_FORM_ENTRY, "Invalid AcroForm entry");
  }
  if (!Form) {
    Form = NewDict(F);
    TOmPDFIndirect* Ind = CreateIndirectObject(Form);
    Catalog->SetItemByName("AcroForm", CreateReference(*Ind));
  }
  if (!PdfCast<TOmPDFString>(ResolveItem(Form, "DA"))) {
    Form->RemoveItemByName("DA");
    Form->AddString("DA", kDefaultDA, false, seBinary);
  }
  TOmPDFArray* Fields = nullptr;
  if (TOmPDFObject* Existing = Form->GetItemByName("Fields")) {
    Fields = AsArray(Existing);
    if (Fields) {
      MarkChanged(Fields);
      DropNonFields(*Fields);
    } else {
      // ISO 32000-1 Table 218: Fields is an array of references to field dictionaries. Anything
      // else holds no field; the signature field starts a new array.
      Warn("the form's Fields entry is not an array; it is replaced");
      Form->RemoveItemByName("Fields");
    }
  }
  if (!Fields) {
    Fields = NewArray(F);
    TOmPDFIndirect* Ind = CreateIndirectObject(Fields);
    Form->Add("Fields", CreateReference(*Ind));
  }
  if (TOmPDFObject* Flags = Form->GetItemByName("SigFlags")) {
    auto* N = PdfCast<TOmPDFReal>(Resolve(Flags));
    if (!N) throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_ACRO_FORM_ENTRY, "Invalid AcroForm entry");
    // SignaturesExist | AppendOnly (ISO 32000-1 Table 219).
    N->SetIntValue(3);
    MarkChanged(N);
    Form->SetItemByName("SigFlags", Flags);
  } else {
    Form->AddInt("SigFlags", false, 3);
  }
  // Adds the default fonts under the names a form normally uses, among them Helv, which kDefaultDA
  // refers to. The objects are made from the inside out, since a reference needs a target that
  // already has its number. Existing default resources are left alone.
  if (FAssemblyOptions.Contains(aoAcrobatFriendlyAcroForm) && !Form->GetItemByName("DR")) {
    TOmPDFDictionary* Encoding = NewDict(F);
    Encoding->AddName("Type", "Encoding", false);
    TOmPDFIndirect* EncodingObj = CreateIndirectObject(Encoding);
    TOmPDFDictionary* Helv = NewDict(F);
    Helv->AddName("Subtype", "Type1", false);
    Helv->AddName("Name", "Helv", false);
    Helv->AddName("BaseFont", "Helvetica", false);
    Helv->AddName("Type", "Font", false);
    Helv->Add("Encoding", CreateReference(*EncodingObj));
    TOmPDFIndirect* HelvObj = CreateIndirectObject(Helv);
    TOmPDFDictionary* ZaDb = NewDict(F);
    ZaDb->AddName("Subtype", "Type1", false);
    ZaDb->AddName("Name", "ZaDb", false);
    ZaDb->AddName("BaseFont", "ZapfDingbats", false);
    ZaDb->AddName("Type", "Font", false);
    TOmPDFIndirect* ZaDbObj = CreateIndirectObject(ZaDb);
    TOmPDFDictionary* Fonts = NewDict(F);
    Fonts->Add("Helv", CreateReference(*HelvObj));
    Fonts->Add("ZaDb", CreateReference(*ZaDbObj));
    TOmPDFDictionary* Encodings = NewDict(F);
    Encodings->Add("PDFDocEncoding", CreateReference(*EncodingObj));
    TOmPDFDictionary* DR = NewDict(F);
    DR->Add("Font", Fonts);
    DR->Add("Encoding", Encodings);
    Form->Add("DR", DR);
  }

  // The field-and-widget dictionary: the empty field being signed, or a new object.
  TOmPDFDictionary* Field = nullptr;
  // FObject is reused only for a field that is to be preserved. A new field is also entered in
  // Fields, where an existing one can already be reached.
  if (AEntry.FPreserveFieldInfo && AEntry.FObject) {
    Field = PdfCast<TOmPDFDictionary>(AEntry.FObject);
  }
  if (!Field) {
    Field = NewDict(F);
    AEntry.FObjectIndirect = CreateIndirectObject(Field);
    AddItem(Fields, CreateReference(*AEntry.FObjectIndirect));
    AEntry.FObject = Field;
  }
  TOmPDFRef* FieldRef = AEntry.FObjectIndirect ? CreateReference(*AEntry.FObjectIndirect) : nullptr;
  if (!AEntry.FEmptyField) {
    if (!AEntry.FHandler)
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_NO_SIGNATURE_HANDLER, "Security handler is not assigned");
    if (!AEntry.FHandler->IsSignatureHandler())
      throw EOmPDFDocumentError(ZQ_PDF_ERROR_INVALID_SECURTIY_HANDLER,
                                "Security handler not intended for signing");
    // Comes before WriteSignatureDictionary, so the handler has been given the file by the time
    // the dictionary is built.
    AEntry.FHandler->PreInitializeSigning(F);
  }
  if (!AEntry.FPreserveFieldInfo) {
    Field->Clear();
    Field->AddName("FT", "Sig", false);
    if (AEntry.FSignatureName.empty()) {
      AEntry.FSignatureName = GenerateFieldName();
    } else if (std::find(FUsedSignatureNames.begin(), FUsedSignatureNames.end(), AEntry.FSignatureName) ==
               FUsedSignatureNames.end()) {
      FUsedSignatureNames.push_back(AEntry.FSignatureName);
    }
    // An empty name in the lock list stands for the field being signed, so this has to wait until
    // the name is settled: {"", "Total"} becomes {"Signature1", "Total"}. The first empty entry is
    // filled and the loop ends.
    for (auto& L : AEntry.FLockFields)
      if (L.empty()) {
        L = AEntry.FSignatureName;
        break;
      }
    TBytes Name = EncodeTextString(AEntry.FSignatureName);
    AddStringObjectToDictionary(Field, "T", Name, AEntry.FUseHexEncoding ? seHexadecimal : seBinary);
  } else {
    MarkChanged(Field);
  }
  // A form author's Lock stays: replacing it would drop the author's choice of fields to lock.
  // The signature's FieldMDP reference carries the same action and fields.
  if (!(AEntry.FKeepFieldLock && AEntry.FPreserveFieldInfo && Field->GetItemByName("Lock")))
    if (TOmPDFDictionary* Lock = AEntry.BuildLockDictionary()) {
      TOmPDFIndirect* LockObj = CreateIndirectObject(Lock);
      Field->SetItemByName("Lock", CreateReference(*LockObj));
    }

  // The page that carries the widget.
  TOmPDFPageInfo* Page = nullptr;
  // Both reads are done before Page is taken, because ReadPages rebuilds the vector and would
  // leave the pointer dangling.
  ReadPages(std::max<int32_t>(AEntry.FPage, 0));
  if (AEntry.FWidgetProps.FShowOnAllPages || AEntry.FSignatureType == stMDP) ReadPages(INT32_MAX);
  // A visible widget on a page the document does not have would silently land elsewhere.
  if (!AEntry.FInvisible && !AEntry.FPreserveFieldInfo &&
      (AEntry.FPage < 0 || static_cast<size_t>(AEntry.FPage) >= FPageInfos.size()))
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_PAGE,
                               FPageInfos.empty()
                                   ? std::string("The document has no page for a visible signature")
                                   : Format("Page index %d is outside the document (%d pages)", AEntry.FPage,
                                            static_cast<int>(FPageInfos.size())));
  if (!FPageInfos.empty()) {
    // Reached with an index out of range just for invisible signatures and preserved fields; these
    // go to the nearest page. In a document of three pages, -1 becomes 0 and 9 becomes 2.
    AEntry.FPage = std::clamp<int32_t>(AEntry.FPage, 0, static_cast<int32_t>(FPageInfos.size()) - 1);
    Page = &FPageInfos[static_cast<size_t>(AEntry.FPage)];
  }
  const bool Listed = !AEntry.FInvisible || AEntry.FOptions.Contains(psoAddAnnotationForInvisibleSignature);
  // The widget entries are written for a new field, or for an existing one whose appearance is to
  // be replaced. The page must be an object of its own, as P has to refer to it.
  if (Page && Page->FPageIndirect &&
      (!AEntry.FPreserveFieldInfo || AEntry.FWidgetProps.FIgnoreExistingAppearance)) {
    Field->RemoveItemByName("Type");
    Field->AddName("Type", "Annot", false);
    Field->RemoveItemByName("Subtype");
    Field->AddName("Subtype", "Widget", false);
    int32_t Flags = AEntry.FWidgetProps.GetAnnotFlags();
    if (!AIsFirst && AFirstIsCertification && FAdobe8Compatibility) {
      if (!AEntry.FInvisible)
        throw EOmPDFSignatureError(
            721182, "Current signature settings will make existent MDP signature invalid in Adobe "
                    "Acrobat 8 and lower. Please either disable compatibility mode "
                    "(Adobe8Compatibility property) or make signature invisible.");
      // In compatibility mode, a signature following a certification must be invisible and carries
      // the Locked flag (bit 8, value 128) in place of the configured flags.
      Flags = 128;
    }
    Field->RemoveItemByName("F");
    Field->AddInt("F", false, Flags);
    Field->RemoveItemByName("P");
    Field->Add("P", CreateReference(*Page->FPageIndirect));
    Field->RemoveItemByName("Rect");
    if (AEntry.FInvisible) {
      // An invisible widget gets an empty appearance and a rectangle without area, so it takes up
      // no space on the page.
      Field->RemoveItemByName("AP");
      Field->Add("AP", NewDict(F));
      CompactItems(AddRectangleObjectToDictionary(Field, "Rect", 0, 0, 0, 0));
    } else {
      AEntry.FWidgetProps.BuildWidget(*this, AEntry, *Page, *Field);
      // The callback runs after the standard appearance is complete, so it may replace or extend
      // it. DA and MK are added afterwards.
      if (FOnBuildAppearance) FOnBuildAppearance(*this, AEntry, *Field);
      if (!AEntry.FPreserveFieldInfo) Field->AddString("DA", kDefaultDA, true, seBinary);
      if (!Field->GetItemByName("MK")) Field->Add("MK", NewDict(F));
    }
  }
  // An existing field keeps its widget's page, rectangle and flags; a visible signature draws
  // its appearance into that rectangle.
  if (Page && AEntry.FPreserveFieldInfo && !AEntry.FInvisible &&
      !AEntry.FWidgetProps.FIgnoreExistingAppearance) {
    // Found again from the field: a widget met when the document was read may have been
    // released and loaded anew since.
    TOmPDFDictionary* Widget = WidgetOfField(Field);
    double Rect[4] = {0, 0, 0, 0};
    if (GetWidgetRect(Widget, Rect)) {
      AEntry.FWidgetProps.BuildWidgetInRect(*this, AEntry, *Page, *Widget, Rect);
      if (FOnBuildAppearance) FOnBuildAppearance(*this, AEntry, *Widget);
      // The field was marked earlier. A widget kept in a separate object needs its own mark, or
      // its new appearance would not be written.
      if (Widget != Field) MarkChanged(Widget);
    }
  }
  // The page's Annots lists the widget; a shared or referenced array becomes the page's own.
  auto AddToAnnots = [&](TOmPDFPageInfo& APage) {
    // Does nothing if the field or the page lacks an object number, since the array could then not
    // refer to the widget or the page could not be rewritten.
    if (!FieldRef || !APage.FPageIndirect) return;
    TOmPDFDictionary* PageDict = APage.FPageObj;
    TOmPDFArray* Own = nullptr;
    if (TOmPDFObject* A = PageDict->GetItemByName("Annots")) {
      TOmPDFArray* Existing = nullptr;
      try {
        Existing = AsArray(A);
      } catch (const EOmNonCatchableError&) {
        throw;
      } catch (const EFerrotypeError&) {
        Existing = nullptr;
      }
      Own = NewArray(F);
      if (Existing)
        for (int I = 0; I < Existing->GetCount(); ++I) {
          TOmPDFObject* Item = Existing->GetItem(I);
          // Null and dangling entries are dropped rather than copied.
          auto* R = PdfCast<TOmPDFRef>(Item);
          if (!R || !AsDict(R)) continue;
          // An earlier mention of this field is left out because the widget is appended below; it
          // is therefore listed once.
          if (R->GetObjNumber() == FieldRef->GetObjNumber() && R->GetGenNumber() == FieldRef->GetGenNumber())
            continue;
          AddItem(Own, CreateReference(R->GetObjNumber(), R->GetGenNumber()));
        }
      PageDict->RemoveItemByName("Annots");
    } else {
      Own = NewArray(F);
    }
    AddItem(Own, CreateReference(FieldRef->GetObjNumber(), FieldRef->GetGenNumber()));
    PageDict->Add("Annots", Own);
    MarkChanged(PageDict);
  };
  // A preserved field already has its widget on a page. For a new one shown on all pages, the same
  // reference is added to the other pages too, so there is one field with one appearance.
  if (Page && Listed && !AEntry.FPreserveFieldInfo) {
    AddToAnnots(*Page);
    if (AEntry.FWidgetProps.FShowOnAllPages)
      for (auto& P : FPageInfos)
        if (&P != Page) AddToAnnots(P);
  }

  if (!AEntry.FEmptyField) {
    TOmPDFDictionary* Sig = NewDict(F);
    AEntry.WriteSignatureDictionary(*Sig);
    AEntry.FSigDict = Sig;
    // The signature is an object of its own because several places refer to it: V in the field, V
    // in separate widgets and, for a certification, Perms. It still holds placeholders, which
    // InsertActualSignatureInformation fills after the save.
    AEntry.FSigIndirect = CreateIndirectObject(Sig);
    Field->RemoveItemByName("V");
    Field->Add("V", CreateReference(*AEntry.FSigIndirect));
    // V is inheritable, so a widget kept apart from its field needs none (ISO 32000-1 §12.7.3.1),
    // but poppler and MuPDF read the signature from the widget's own dictionary only. A kid
    // without a partial name is another representation of the same field, so giving it the
    // same value is sound in every reading.
    if (WidgetOfField(Field) != Field)
      if (TOmPDFArray* Kids = AsArray(Field->GetItemByName("Kids")))
        for (int I = 0; I < Kids->GetCount(); ++I)
          if (TOmPDFDictionary* Widget = AsDict(Kids->GetItem(I)); Widget && !Widget->GetItemByName("T")) {
            Widget->RemoveItemByName("V");
            Widget->Add("V", CreateReference(*AEntry.FSigIndirect));
            MarkChanged(Widget);
          }
    if (AEntry.FSignatureType == stMDP) {
      TOmPDFDictionary* Perms = AsDict(Catalog->GetItemByName("Perms"));
      if (!Perms) {
        // Clears away a Perms entry that is not a dictionary before the new one is added, so that
        // the key does not appear twice.
        Catalog->RemoveItemByName("Perms");
        Perms = NewDict(F);
        Catalog->Add("Perms", Perms);
      } else {
        MarkChanged(Perms);
      }
      Perms->RemoveItemByName("DocMDP");
      Perms->Add("DocMDP", CreateReference(*AEntry.FSigIndirect));
      // Widgets of signature fields get a unique annotation name (ISO 32000-1 Table 164, NM).
      for (auto& P : FPageInfos) {
        TOmPDFArray* Annots = nullptr;
        try {
          Annots = AsArray(P.FPageObj->GetItemByName("Annots"));
        } catch (const EOmNonCatchableError&) {
          throw;
        } catch (const EFerrotypeError&) {
          continue;
        }
        for (int I = 0; Annots && I < Annots->GetCount(); ++I) {
          TOmPDFDictionary* A = nullptr;
          try {
            A = AsDict(Annots->GetItem(I));
          } catch (const EOmNonCatchableError&) {
            throw;
          } catch (const EFerrotypeError&) {
            continue;
          }
          // Skips the field being signed and widgets that already have a name. A widget is
          // recognised by its own FT, so one that inherits the type from a parent field is not
          // named here.
          if (!A || A == Field || NameOf(A, "Subtype") != "Widget" || NameOf(A, "FT") != "Sig" ||
              A->GetItemByName("NM"))
            continue;
          A->AddString("NM", NewGuid(), false, seBinary);
          MarkChanged(A);
        }
      }
    }
  }
}

// Feeds the ranges to the handler in order, as one continuous message, in blocks of at most 1 MiB,
// so memory use does not grow with the file. The stream position is restored when hashing
// succeeds.
void TOmPDFDocument::HashByteRanges(TOmPDFSecurityHandler& AHandler,
                                    const std::vector<std::pair<int64_t, int64_t>>& ARanges,
                                    TBytes& ADigest) {
  TStream& S = *FTempStream;
  const int64_t Saved = S.GetPosition();
  const int64_t Size = S.GetSize();
  int64_t Total = 0;
  for (const auto& [Start, Count] : ARanges) {
    // Ranges are checked before any byte is hashed. The length is compared with the space left
    // after Start, because adding Start and Count could overflow for huge values.
    if (Start < 0 || Count < 0 || Start > Size || Count > Size - Start)
      throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_SIGNATURE_BYTE_RANGE, "Invalid signature byte range");
    // The sum stops at the largest 64-bit value instead of wrapping round; it serves for progress
    // only.
    Total += std::min(Count, INT64_MAX - Total);
  }
  // Hashing a large file is the longest step of signing: it reports its progress, and a
  // cancel stops it.
  int64_t Done = 0;
  int Reported = -1;
  auto Report = [&]() {
    if (!FOnProgress) return;
    // Dividing Total first avoids overflowing Done * 100, and the minimum of 1 covers totals below
    // 100 bytes. The result may exceed 100: with Total 250 the divisor is 2, and the end gives
    // 125, which is reported as 100.
    const int Percent = static_cast<int>(Done / std::max<int64_t>(Total / 100, 1));
    if (Percent == Reported) return;
    Reported = Percent;
    bool Cancel = false;
    FOnProgress(*this, std::min(Percent, 100), Cancel);
    if (Cancel) throw EOmPDFError(ZQ_PDF_ERROR_INTERRUPTED_BY_USER, "Operation was interrupted by user");
  };
  AHandler.BeginHashCalculation();
  Report();
  std::vector<uint8_t> Buffer(kHashChunk);
  for (const auto& [Start, Count] : ARanges) {
    S.SetPosition(Start);
    int64_t Left = Count;
    while (Left > 0) {
      const size_t N = static_cast<size_t>(std::min<int64_t>(Left, static_cast<int64_t>(kHashChunk)));
      S.ReadBuffer(Buffer.data(), N);
      if (!AHandler.HashBlock(TByteSpan(Buffer.data(), N)))
        throw EOmPDFSignatureError(ZQ_PDF_ERROR_EMPTY_SIGNATURE, "The signed bytes could not be hashed");
      Left -= static_cast<int64_t>(N);
      Done += static_cast<int64_t>(N);
      Report();
    }
  }
  AHandler.EndHashCalculation(ADigest);
  S.SetPosition(Saved);
}

namespace {

// The position of an object in the written file: its offset inside each container up to the
// indirect object, whose offset is absolute.
int64_t AbsoluteOffset(TOmPDFObject* AObject) {
  // Example: a string 120 bytes into a dictionary that starts 8 bytes into an object at 5000 lies
  // at 5128. The offsets have to be those of the last save, and -1 means that the object has no
  // indirect object above it.
  int64_t Offset = 0;
  for (TOmPDFObject* O = AObject; O; O = O->GetParent()) {
    Offset += O->GetOffset();
    if (PdfCast<TOmPDFIndirect>(O)) return Offset;
  }
  return -1;
}

} // namespace

// Fills in the digests of the signature's references. It has to run before the byte ranges are
// hashed, because these values lie inside the signed part and changing them later would invalidate
// the signature.
void TOmPDFDocument::FillReferenceDigests(TOmPDFSignature& AEntry) {
  if (AEntry.FSignatureType != stMDP && AEntry.FSignatureType != stDocument) return;
  TOmPDFArray* Refs = AsArray(AEntry.FSigDict->GetItemByName("Reference"));
  if (!Refs || Refs->GetCount() < 1 || Refs->GetCount() > 2) return;
  // The two lists are matched by position, so the Reference array must be written in the order of
  // the signature's reference entries.
  for (int I = 0; I < Refs->GetCount() && I < AEntry.GetSigRefEntryCount(); ++I) {
    TOmPDFDictionary* R = AsDict(Refs->GetItem(I));
    if (!R) continue;
    TOmPDFSigRefEntry& Ref = AEntry.GetSigRefEntry(I);
    TBytes Digest;
    AEntry.FHandler->CalculateObjectHash(AEntry, Ref, Digest);
    if (Digest.empty()) continue;
    Ref.FDigestValue = Digest;
    auto* Value = PdfCast<TOmPDFString>(R->GetItemByName("DigestValue"));
    TOmPDFObject* Location = R->GetItemByName("DigestLocation");
    if (!Value) continue;
    const int64_t ValueAt = AbsoluteOffset(Value);
    std::string Hex = "<" + HexEncode(Digest, true) + ">";
    // A digest that does not fit in the reserved string is left out. A 20-byte digest needs 42
    // characters with its brackets; spare room is filled with spaces after the closing bracket, so
    // nothing in the file moves.
    if (static_cast<int64_t>(Hex.size()) > Value->GetSize()) continue;
    Hex.resize(static_cast<size_t>(Value->GetSize()), ' ');
    WriteAt(ValueAt, BytesOf(Hex));
    if (Location) {
      std::string Text =
          "[" + IntToStr(ValueAt) + " " + IntToStr(static_cast<int64_t>(2 * Digest.size() + 2)) + "]";
      // The padding after the placeholder may be used too, apart from the line break that ends it.
      // With 20 characters, 12 behind them and a break of 2, there is room for 30. If the text is
      // longer, the location is left as it was.
      const int64_t Room = Location->GetSize() + static_cast<int64_t>(Location->GetAfter().size()) -
                           static_cast<int64_t>(FPDFFile->GetNewLine().size());
      if (static_cast<int64_t>(Text.size()) <= Room) {
        Text.resize(static_cast<size_t>(Room), ' ');
        WriteAt(AbsoluteOffset(Location), BytesOf(Text));
      }
    }
  }
}

// Turns the saved placeholders into a signature. The order is fixed: reference digests and
// ByteRange first, since they are part of the signed bytes, then the hash, and last Contents, the
// one part the hash leaves out.
void TOmPDFDocument::InsertActualSignatureInformation(TOmPDFSignature& AEntry) {
  if (!AEntry.FHandler)
    throw EOmPDFDocumentError(ZQ_PDF_ERROR_NO_SIGNATURE_HANDLER, "Security handler is not assigned");
  FillReferenceDigests(AEntry);
  // Contents and ByteRange as written: offsets inside the dictionary, the dictionary inside its
  // object, the object in the file.
  TOmPDFDictionary& Dict = *AEntry.FSigDict;
  const int64_t A = AbsoluteOffset(AEntry.FContentsObj);
  const int64_t S = AEntry.FContentsObj->GetSize();
  const int64_t BR = AbsoluteOffset(AEntry.FByteRangeObj);
  const int64_t N = AEntry.FReservedSize;
  // Contents is a hex string of two digits per reserved byte plus two brackets, so 4096 bytes take
  // 8194 characters. Both this size and the ByteRange text are compared with the file before
  // writing, so wrong offsets end in an error and not in overwritten data.
  if (S != 2 * N + 2 || StringOf(ReadAt(BR, kByteRangePlaceholder.size())) != kByteRangePlaceholder)
    throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR,
                      "Internal error OmPDFDocument.InsertActualSignatureInformation.1");
  {
    const TBytes Written = ReadAt(A, static_cast<size_t>(S));
    if (Written.size() != static_cast<size_t>(S) || Written.front() != '<' || Written.back() != '>')
      throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR,
                        "Internal error OmPDFDocument.InsertActualSignatureInformation.2");
  }
  // The signed bytes run up to the opening bracket and continue after the closing one. With A =
  // 1000 and S = 8194, B is 9194; in a file of 10000 bytes C is 806, and the text is "[0 1000 9194
  // 806]".
  const int64_t B = A + S;
  const int64_t FileSize = FTempStream->GetSize();
  const int64_t C = FileSize - B;
  std::string Range = "[0 " + IntToStr(A) + " " + IntToStr(B) + " " + IntToStr(C) + "]";
  if (Range.size() > kByteRangePlaceholder.size())
    throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR,
                      "Internal error OmPDFDocument.InsertActualSignatureInformation.1");
  Range.resize(kByteRangePlaceholder.size(), ' ');
  WriteAt(BR, BytesOf(Range));
  AEntry.ClearByteRanges();
  AEntry.AddByteRange(0, A);
  AEntry.AddByteRange(B, C);

  TOmPDFSecurityHandler& H = *AEntry.FHandler;
  H.InitializeSigning(*FPDFFile);
  TBytes Digest;
  HashByteRanges(H, AEntry.GetByteRanges(), Digest);
  if (Digest.empty())
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_EMPTY_SIGNATURE,
                               "The handler produced no digest of the signed bytes");
  TBytes Value;
  H.SignHash(Digest, Value);
  if (Value.empty())
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_EMPTY_SIGNATURE, "The handler produced no signature value");
  // N was fixed when the file was laid out. A longer value cannot be accommodated now, as it would
  // move the bytes already hashed, so the caller has to sign again with more room.
  if (static_cast<int64_t>(Value.size()) > N)
    throw EOmPDFSignatureError(
        ZQ_PDF_ERROR_SIGNATURE_SIZE_TOO_LARGE,
        "Signature is too large to fit in the allocated window. Please consider extending the window by "
        "assigning "
        "the number of bytes to add to the TOmPDFSignature.ExtraSpace property before closing the document.");
  // Unused room becomes zero bytes, written as pairs of 00, so the hex string fills its place
  // exactly.
  Value.resize(static_cast<size_t>(N), 0);
  const std::string Hex = "<" + HexEncode(Value, true) + ">";
  if (static_cast<int64_t>(Hex.size()) != S)
    throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR,
                      "Internal error OmPDFDocument.InsertActualSignatureInformation.3");
  // These bytes lie in the gap between the two ranges, so writing them does not affect the digest
  // that was just signed.
  WriteAt(A, BytesOf(Hex));
  if (auto* Fs = dynamic_cast<TFileStream*>(FTempStream)) Fs->Flush();
  // The handler is told last, when the signature is complete in the working file.
  H.SigningCompleted(Dict);
}

} // namespace zq
