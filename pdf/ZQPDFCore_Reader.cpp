// The file's reading side: header, cross-reference sections (classic, stream, hybrid), the Prev
// chain, object streams, lazy loading and the rebuild of damaged cross-reference data
// (ISO 32000-1 §7.5).
#include "pdf/ZQPDFCore.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/ZQStrUtils.h"
#include "pdf/ZQPDFUtils.h"
#include "pdf/ZQZlib.h"
#include "pdf/internal/ZQPDFParser.h"

namespace zq {

namespace {

// Marks an object as being loaded for the lifetime of the guard.
class TLoadingGuard {
public:
  TLoadingGuard(std::unordered_set<uint64_t>& ASet, uint64_t AKey) : FSet(ASet), FKey(AKey) {
    // insert reports false when the key is already in the set, which means the same object is
    // being loaded further up the call chain. That guard stays inactive, and LoadObjByRef answers
    // null instead of recursing.
    FActive = FSet.insert(AKey).second;
  }
  ~TLoadingGuard() {
    // An inactive guard must leave the key alone: it belongs to the outer guard, and erasing it
    // here would let a third load of the same object through.
    if (FActive) FSet.erase(FKey);
  }
  bool Active() const noexcept { return FActive; }

private:
  std::unordered_set<uint64_t>& FSet;
  uint64_t FKey;
  bool FActive;
};

// Packs the generation into the high 32 bits and the object number into the low 32. Going through
// uint32_t stops a negative number from sign-extending into the other half. Object 5, generation 1
// gives 0x100000005.
uint64_t ObjKey(int32_t AObj, int32_t AGen) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(AGen)) << 32) | static_cast<uint32_t>(AObj);
}

// Saturates instead of wrapping, so an oversized number from the file cannot turn into some other
// object's number: 3000000000 becomes 2147483647.
int32_t ClampInt32(int64_t AValue) {
  return static_cast<int32_t>(std::clamp<int64_t>(AValue, INT32_MIN, INT32_MAX));
}

// Lines of a byte range, split at CR, LF or CR LF; each with the ending it had.
struct TLine {
  // Both views point into the text given to SplitLines, so a TLine is valid only while that buffer
  // lives and is not resized.
  std::string_view Text;
  std::string_view Ending;
};

// The lengths of Text and Ending over the lines add up to the input length, and FindEOFLine relies
// on this to compute file offsets. "a\r\nb" gives {"a", "\r\n"} and {"b", ""}; an unterminated
// last line has an empty Ending.
std::vector<TLine> SplitLines(std::string_view AText) {
  std::vector<TLine> Lines;
  // Sized for a classic table's 20-byte lines, so a long table is not copied as it grows.
  Lines.reserve(AText.size() / 20 + 1);
  size_t I = 0;
  while (I < AText.size()) {
    size_t J = I;
    while (J < AText.size() && AText[J] != '\r' && AText[J] != '\n') ++J;
    size_t E = J;
    if (E < AText.size()) {
      // CR LF is taken as one ending. Split in two, it would yield an extra empty line and hide
      // the two-byte ending that ParseClassicTable checks.
      if (AText[E] == '\r' && E + 1 < AText.size() && AText[E + 1] == '\n')
        E += 2;
      else
        ++E;
    }
    Lines.push_back({AText.substr(I, J - I), AText.substr(J, E - J)});
    I = E;
  }
  return Lines;
}

} // namespace

// ---- TOmPDFXRefs ----

uint64_t TOmPDFXRefs::KeyOf(int32_t AObj, int32_t AGen) noexcept { return ObjKey(AObj, AGen); }

// Sorting is put off until a caller needs positions or ordered iteration. AddEntry clears FSorted
// when an append is not in order, and the is_sorted test spares the sort when the list turns out
// to be in order anyway.
void TOmPDFXRefs::EnsureSorted() {
  if (FSorted) return;
  if (!std::is_sorted(FEntries.begin(), FEntries.end(), XrefSortByGen))
    std::stable_sort(FEntries.begin(), FEntries.end(), XrefSortByGen);
  FSorted = true;
}

// An empty dense slot does not prove that the entry is absent. Index sends a generation 0 object
// to FIndex while its number is past the bound of that moment, and FDense may grow over that
// number later, so the search goes on in the map.
TOmPDFXrefEntry* TOmPDFXRefs::Lookup(int32_t AObjNumber, int32_t AGenNumber) const {
  if (AGenNumber == 0 && AObjNumber >= 0 && static_cast<size_t>(AObjNumber) < FDense.size())
    if (TOmPDFXrefEntry* E = FDense[static_cast<size_t>(AObjNumber)]) return E;
  if (FIndex.empty()) return nullptr;
  auto It = FIndex.find(KeyOf(AObjNumber, AGenNumber));
  return It == FIndex.end() ? nullptr : It->second;
}

void TOmPDFXRefs::Index(TOmPDFXrefEntry* AEntry) {
  // A negative number becomes a huge value here, which is why the ObjN >= 0 test has to stand
  // beside the comparison with Bound.
  const auto N = static_cast<size_t>(AEntry->ObjN);
  // The dense list never grows far past the entries it holds, whatever numbers a file uses.
  const size_t Bound = 4 * FEntries.size() + 1024;
  if (AEntry->GenN == 0 && AEntry->ObjN >= 0 && N < Bound) {
    // Doubling keeps the cost of growth low, and Bound caps it. AddEntry appends to FEntries
    // before it calls Index, so the first entry gives a Bound of 1028: object 10 resizes the list
    // to 11 slots, while object 5000 goes to the hash map.
    if (N >= FDense.size()) FDense.resize(std::min(Bound, std::max(N + 1, FDense.size() * 2)), nullptr);
    FDense[N] = AEntry;
    return;
  }
  FIndex.emplace(KeyOf(AEntry->ObjN, AEntry->GenN), AEntry);
}

void TOmPDFXRefs::Unindex(const TOmPDFXrefEntry& AEntry) {
  const auto N = static_cast<size_t>(AEntry.ObjN);
  // The pointer comparison tells which of the two indexes holds this entry. A slot that is empty
  // or holds something else means the entry was filed in FIndex.
  if (AEntry.GenN == 0 && AEntry.ObjN >= 0 && N < FDense.size() && FDense[N] == &AEntry) {
    FDense[N] = nullptr;
    return;
  }
  FIndex.erase(KeyOf(AEntry.ObjN, AEntry.GenN));
}

// Returns the entry to fill in, or null when the number is taken and AReplace is false. The
// section chain is read newest first and passes false, so the newest entry stays; the rebuild scan
// runs from the start of the file and passes true, so the last copy wins.
TOmPDFXrefEntry* TOmPDFXRefs::AddEntry(int32_t AObjNumber, int32_t AGenNumber, bool AReplace,
                                       bool ARaiseIfExists, bool& ANew) {
  if (TOmPDFXrefEntry* Existing = Lookup(AObjNumber, AGenNumber)) {
    ANew = false;
    if (ARaiseIfExists)
      throw EOmPDFError(ZQ_PDF_ERROR_OBJECT_ALREADY_EXISTS,
                        Format("Object [%d, %d] already exists", AObjNumber, AGenNumber));
    return AReplace ? Existing : nullptr;
  }
  auto* E = FOwner->NewEntry();
  E->ObjN = AObjNumber;
  E->GenN = AGenNumber;
  // Appending in ascending order keeps FSorted true, so a table that lists its objects in order
  // needs no sort.
  if (!FEntries.empty() && !XrefSortByGen(FEntries.back(), E)) FSorted = false;
  FEntries.push_back(E);
  Index(E);
  ANew = true;
  return E;
}

// Returns the entry's position in sorted order, or -1 when the number exists and AReplace is
// false. The position may be out of date after the next add or remove.
int TOmPDFXRefs::AddXRef(int32_t AObjNumber, int32_t AGenNumber, bool AReplace, bool ARaiseIfExists,
                         int64_t AOffset) {
  bool New;
  TOmPDFXrefEntry* E = AddEntry(AObjNumber, AGenNumber, AReplace, ARaiseIfExists, New);
  if (!E) return -1;
  E->Ofs = AOffset;
  E->FEntryType = etGeneric;
  return Find(AObjNumber, AGenNumber);
}

int TOmPDFXRefs::AddXRef(int32_t AObjNumber, int32_t AGenNumber, bool AReplace, bool ARaiseIfExists,
                         int32_t AStreamObj, int32_t AStreamIndex) {
  bool New;
  TOmPDFXrefEntry* E = AddEntry(AObjNumber, AGenNumber, AReplace, ARaiseIfExists, New);
  if (!E) return -1;
  E->Ofs = 0;
  E->FEntryType = etObjStream;
  E->FStreamObj = AStreamObj;
  E->FStreamIndex = AStreamIndex;
  return Find(AObjNumber, AGenNumber);
}

// The index lookup comes first, so a miss costs no sort. The binary search then finds the position
// of an entry known to exist, which relies on AddEntry allowing one entry per number and
// generation.
int TOmPDFXRefs::Find(int32_t AObjNumber, int32_t AGenNumber) {
  TOmPDFXrefEntry* E = Lookup(AObjNumber, AGenNumber);
  if (!E) return -1;
  EnsureSorted();
  auto Pos = std::lower_bound(FEntries.begin(), FEntries.end(), E, XrefSortByGen);
  return static_cast<int>(Pos - FEntries.begin());
}

TOmPDFXrefEntry* TOmPDFXRefs::FindEntry(int32_t AObjNumber, int32_t AGenNumber) const {
  return Lookup(AObjNumber, AGenNumber);
}

// AIndex counts in sorted order, as returned by Find, so the list has to be sorted before it is
// used. The entry leaves the list and the indexes, but its memory stays in the file's
// FOwnedEntries.
void TOmPDFXRefs::RemoveXRef(int AIndex) {
  EnsureSorted();
  if (AIndex < 0 || AIndex >= GetCount()) return;
  TOmPDFXrefEntry* E = FEntries[static_cast<size_t>(AIndex)];
  Unindex(*E);
  FEntries.erase(FEntries.begin() + AIndex);
}

// The entries belong to the file and are not freed here. An empty list counts as sorted, so that
// appends in order keep the flag.
void TOmPDFXRefs::Clear() {
  FEntries.clear();
  FDense.clear();
  FIndex.clear();
  FSorted = true;
}

// A negative or too large index makes at() throw std::out_of_range.
TOmPDFXrefEntry* TOmPDFXRefs::GetXRef(int AIndex) {
  EnsureSorted();
  return FEntries.at(static_cast<size_t>(AIndex));
}

// The result is the live list, not a copy: adding or removing entries while iterating over it
// invalidates the iteration.
const std::vector<TOmPDFXrefEntry*>& TOmPDFXRefs::Entries() {
  EnsureSorted();
  return FEntries;
}

// ---- TOmPDFFile: life cycle ----

TOmPDFFile::TOmPDFFile(TStream* AStream) : fStream(AStream) {
  FXrefs = std::make_unique<TOmPDFXRefs>(*this);
  fRoot = New<TOmPDFRefSortedArray>();
  fRoot->SetAfter({});
}

TOmPDFFile::~TOmPDFFile() {
  // This has to come before the owned objects are destroyed, because fRoot is one of them and
  // Clear still calls into it. Passing false also avoids making a new root list that would be
  // thrown away at once.
  Clear(false);
  DestroyOwnedObjects();
}

void TOmPDFFile::DiscardRecent(TOmPDFObject* A, TOmPDFObject* B) {
  for (TOmPDFObject* Obj : {A, B})
    if (Obj) DestroyOwned(Obj);
}

void TOmPDFFile::DestroyOwned(TOmPDFObject* AObject) {
  // Objects not created by New (or lost from the list) are left alone rather than freed twice.
  uint32_t K = AObject->FOwnIndex;
  if (K >= FOwnedObjects.size() || FOwnedObjects[K].get() != AObject) return;
  // The slot is emptied, not erased from the vector, so the FOwnIndex of the other objects stays
  // right. The slot number goes to FFreeSlots to be used again.
  FOwnedObjects[K].reset();
  FFreeSlots.push_back(K);
}

void TOmPDFFile::DiscardMade(const TMadeLog& ALog) {
  // Newest first; a slot freed during the parse and used again is logged twice, and its
  // current object goes once.
  for (auto It = ALog.rbegin(); It != ALog.rend(); ++It) {
    auto [K, Obj] = *It;
    // Obj may already have been freed, so it is compared as an address and not dereferenced. A
    // slot that now holds another object is left alone.
    if (K >= FOwnedObjects.size() || FOwnedObjects[K].get() != Obj) continue;
    FOwnedObjects[K].reset();
    FFreeSlots.push_back(K);
  }
}

// Frees an object and what it contains with an explicit stack, so deeply nested input cannot
// exhaust the call stack. The caller must have dropped its own pointers into the tree.
void TOmPDFFile::DestroyTree(TOmPDFObject* AObject) {
  // The stack's memory is kept for the next tree: a rebuild destroys one per object it scans.
  std::vector<TOmPDFObject*> Stack = std::move(FDestroyStack);
  Stack.assign(1, AObject);
  while (!Stack.empty()) {
    TOmPDFObject* Obj = Stack.back();
    Stack.pop_back();
    if (!Obj) continue;
    // A child is followed when its FParent is this object. One that has been given to another
    // parent survives, which RebuildXRef uses to keep a dictionary alive as a trailer.
    auto Child = [&](TOmPDFObject* C) {
      if (C && C->FParent == Obj) Stack.push_back(C);
    };
    if (auto* A = dynamic_cast<TOmPDFArray*>(Obj))
      for (auto& I : A->flist) Child(I.Obj);
    else if (auto* S = PdfCast<TOmPDFStream>(Obj))
      Child(S->fDict);
    else if (auto* Ind = PdfCast<TOmPDFIndirect>(Obj))
      Child(Ind->fObj);
    DestroyOwned(Obj);
  }
  FDestroyStack = std::move(Stack);
}

// Frees the content of an object that has been written, to save memory, and leaves it able to load
// again. A compressed object is first taken out of its object stream's FObjs, since
// LoadObjFromObjStream would otherwise return the emptied shell.
void TOmPDFFile::ReleaseWritten(TOmPDFRef& ARef, TOmPDFIndirect& AObj) {
  if (AObj.FCompressed) {
    // The object stream must not hand out the freed member again; it parses it anew instead.
    TOmPDFRef* SRef = fRoot->Find(AObj.FStreamObjNumber, 0);
    TOmPDFIndirect* SInd = SRef && SRef->fLoaded ? SRef->fObj : nullptr;
    if (auto* S = SInd && !SInd->FReleased ? PdfCast<TOmPDFStream>(SInd->fObj) : nullptr) {
      auto K = static_cast<size_t>(AObj.FStreamObjIndex);
      // The slot is cleared when it still holds this very object. A member parsed again since then
      // is a different object and stays.
      if (K < S->FObjs.size() && S->FObjs[K] == &AObj) S->FObjs[K] = nullptr;
    }
  }
  // The shell stays, so references that still point at it see it released and load again.
  TOmPDFObject* Content = AObj.fObj;
  AObj.fObj = nullptr;
  AObj.FReleased = true;
  // Swapping with an empty temporary gives the buffer's memory back, whereas clear() would usually
  // keep the capacity.
  TBytes().swap(AObj.FData);
  AObj.FStale = true;
  DestroyTree(Content);
  if (ARef.fObj == &AObj) {
    ARef.fObj = nullptr;
    // With fLoaded false, LoadObject takes its loading branch for this number instead of handing
    // out a null link.
    ARef.fLoaded = false;
  }
}

// FEntries, FDense and FIndex keep this address, so FOwnedEntries must be a container that does
// not move its elements when it grows.
TOmPDFXrefEntry* TOmPDFFile::NewEntry() { return &FOwnedEntries.emplace_back(*this); }

// This destroys fRoot and the cross-reference entries too. Pointers to objects of this file are
// dangling afterwards, so Clear builds a new FXrefs and fRoot right after the call.
void TOmPDFFile::DestroyOwnedObjects() {
  FOwnedObjects.clear();
  FFreeSlots.clear();
  FOwnedEntries.clear();
}

// Wraps the indirect object in a new top-level reference that is already linked to it, so a lookup
// by number finds it without reading the file.
void TOmPDFFile::Add(TOmPDFObject* AObject) {
  auto* Ind = PdfCast<TOmPDFIndirect>(AObject);
  if (!Ind) throw EOmPDFTypeError(ZQ_PDF_ERROR_INDIRECT_OBJECT_EXPECTED, "Only indirect objects allowed");
  auto* R = New<TOmPDFRef>();
  R->SetNumbers(Ind->GetObjNumber(), Ind->GetGenNumber());
  R->SetObjLink(Ind);
  fRoot->Add(R);
}

// Brings the file back to its empty state. With ADestroyOwnedObjects false, objects already made
// stay in memory until the destructor runs or a later call passes true; the input stream is kept
// either way.
void TOmPDFFile::Clear(bool ADestroyOwnedObjects) {
  fRoot->Clear();
  fTrailer = nullptr;
  fTouched.clear();
  FXrefs->Clear();
  fAssembleType = atAppendChanges;
  FPromptReassemble = FXRefRebuilded = FXRefStreamsUsed = FHybrid = false;
  FContainsObjectStreams = FSkipObjLoadingFromObjStream = false;
  FXRefStreamObj = nullptr;
  FNewLine = "\n";
  // The temporary stream is deleted only if this object owns it. Clearing pointer and flag
  // afterwards keeps a second Clear, such as the one in the destructor, from deleting it twice.
  if (FFreeTempStream) delete FTempStream;
  FTempStream = nullptr;
  FFreeTempStream = false;
  fVersion = 0;
  fLastXrefPos = 0;
  FOnDecryptStream = nullptr;
  FLoading.clear();
  InvalidateInput();
  if (ADestroyOwnedObjects) {
    DestroyOwnedObjects();
    FXrefs = std::make_unique<TOmPDFXRefs>(*this);
    fRoot = New<TOmPDFRefSortedArray>();
    fRoot->SetAfter({});
  }
}

// The reader is created on first use, so constructing a file does not touch the stream.
TOmPDFFile::TInput& TOmPDFFile::Input() {
  if (!FInput) FInput = std::make_unique<TInput>(fStream);
  return *FInput;
}

void TOmPDFFile::InvalidateInput() {
  // Nothing needs doing when there is no reader yet: Input() will build one on the current
  // fStream.
  if (FInput) FInput->Reset(fStream);
}

int64_t TOmPDFFile::StreamSize() { return Input().Size(); }

void TOmPDFFile::SetStream(TStream* AStream) {
  fStream = AStream;
  // Without the reset the reader would go on serving the previous stream. Objects already loaded
  // are not dropped.
  InvalidateInput();
}

void TOmPDFFile::SetVersion(int32_t AValue) {
  // Changing the version asks for a full rewrite. ReadDocumentVersion assigns fVersion directly,
  // so reading a file does not raise the flag by itself.
  if (AValue != fVersion) FPromptReassemble = true;
  fVersion = AValue;
}

// The callback can set Cancel, which ends the operation with an exception. Callers must therefore
// be in a state that can be unwound at each call.
void TOmPDFFile::Progress(int APercent) {
  if (!FOnProgress) return;
  bool Cancel = false;
  FOnProgress(*this, APercent, Cancel);
  if (Cancel) throw EOmPDFError(ZQ_PDF_ERROR_INTERRUPTED_BY_USER, "Operation was interrupted by user");
}

// Encrypt may be a direct dictionary or a reference. The reference is loaded to see whether it
// leads to an object; one that gives null or fails with an EOmPDFError counts as no encryption.
bool TOmPDFFile::IsEncrypted() {
  if (!fTrailer) return false;
  TOmPDFObject* E = fTrailer->GetItemByName("Encrypt");
  if (PdfCast<TOmPDFDictionary>(E)) return true;
  if (auto* R = PdfCast<TOmPDFRef>(E)) {
    try {
      return R->GetObj() != nullptr;
    } catch (const EOmPDFError&) {
      return false;
    }
  }
  return false;
}

// Parses one value from memory instead of the file. RebuildXRef uses it to turn text it has
// composed into trailer objects, and what it makes can be linked into the document like parsed
// objects.
TOmPDFObject* TOmPDFFile::ParseValue(TByteSpan AText) {
  TSpanStream Span(AText);
  TInput In(&Span);
  TOmPDFParser P(*this, In, true);
  return P.ReadValue();
}

TOmPDFRef* TOmPDFFile::FindObj(int32_t AObjNumber, int32_t AGenNumber) const {
  return fRoot->Find(AObjNumber, AGenNumber);
}

// Finds the lowest positive offset among the uncompressed entries. Entries missing from fRoot,
// such as those VerifyRefObjs discarded, do not count.
TOmPDFRef* TOmPDFFile::FirstObjectInFile() const {
  const TOmPDFXrefEntry* First = nullptr;
  for (const TOmPDFXrefEntry* E : FXrefs->Entries())
    if (E->FEntryType == etGeneric && E->Ofs > 0 && (!First || E->Ofs < First->Ofs) &&
        fRoot->Contains(E->ObjN, E->GenN))
      First = E;
  return First ? fRoot->Find(First->ObjN, First->GenN) : nullptr;
}

TOmPDFXrefEntry* TOmPDFFile::GetXRefEntry(int32_t AObjNumber, int32_t AGenNumber) const {
  return FXrefs->FindEntry(AObjNumber, AGenNumber);
}

// Accepts a reference, an indirect object or the content itself, reduces it to the content pointer
// and compares by identity. Unloaded references are skipped, so the search does not load anything;
// -1 means not found or nothing to look for.
int TOmPDFFile::GetRootObjectIndex(TOmPDFObject* AObject) const {
  TOmPDFObject* Content = AObject;
  if (auto* R = PdfCast<TOmPDFRef>(AObject))
    Content = R->GetLoaded() && R->GetObj() ? R->GetObj()->GetObj() : nullptr;
  else if (auto* I = PdfCast<TOmPDFIndirect>(AObject))
    Content = I->GetObj();
  if (!Content) return -1;
  fRoot->MakeAll();
  for (int I = 0; I < fRoot->GetCount(); ++I) {
    auto* R = static_cast<TOmPDFRef*>(fRoot->GetItem(I));
    if (R->GetLoaded() && R->GetObj() && R->GetObj()->GetObj() == Content) return I;
  }
  return -1;
}

// Returns 0 for an empty table. RebuildXRef adds one to the result to form the trailer's Size.
int32_t TOmPDFFile::GetLastObjectNum() {
  int32_t Max = 0;
  for (auto* E : FXrefs->Entries()) Max = std::max(Max, E->ObjN);
  return Max;
}

// ---- header and the end of the file ----

void TOmPDFFile::ReadDocumentVersion() {
  TInput& In = Input();
  uint8_t Head[64];
  // Leading white space is skipped below and a header found after it is accepted as it is;
  // FHeaderOffset is left unchanged in that case.
  size_t N = In.ReadAt(0, Head, sizeof Head);
  std::string_view Text(reinterpret_cast<const char*>(Head), N);
  size_t Start = 0;
  while (Start < Text.size() && cndSps(static_cast<uint8_t>(Text[Start]))) ++Start;
  if (Text.substr(Start, 5) != "%PDF-") {
    // Bytes before the header: offsets in the file count from the header (ISO 32000-1 Annex H.3,
    // implementation note 13), and the file counts as damaged.
    uint8_t Wide[1024];
    size_t M = In.ReadAt(0, Wide, sizeof Wide);
    std::string_view W(reinterpret_cast<const char*>(Wide), M);
    size_t H = W.find("%PDF-");
    if (H != std::string_view::npos && H > 0) {
      // With 10 stray bytes in front, "%PDF-" is found at 10, and an offset of 500 written in the
      // file means byte 510. This must be known before cross-reference data is read.
      FHeaderOffset = static_cast<int64_t>(H);
      FPromptReassemble = true;
      // Reading again from the header makes sure the version text is complete, since the header
      // may lie beyond the first 64 bytes.
      N = In.ReadAt(FHeaderOffset, Head, sizeof Head);
      Text = std::string_view(reinterpret_cast<const char*>(Head), N);
      Start = 0;
    }
  }
  if (Text.substr(Start, 5) != "%PDF-") {
    fVersion = 0;
    FPromptReassemble = true;
    return;
  }
  size_t I = Start + 5;
  size_t E = I;
  while (E < Text.size() && !cndSpsDelims(static_cast<uint8_t>(Text[E]))) ++E;
  std::string_view V = Text.substr(I, E - I);
  size_t Dot = V.find('.');
  // Without a dot, Dot is npos, so substr(0, Dot) takes the whole text as the major number and
  // Minor stays 0.
  auto Major = TryStrToInt(V.substr(0, Dot));
  std::optional<int64_t> Minor = 0;
  if (Dot != std::string_view::npos) {
    Minor = TryStrToInt(V.substr(Dot + 1));
    // A one-digit minor number counts as tenths, so that the result is major * 100 plus two
    // digits: "1.7" gives 7, then 70, and a version of 170.
    if (Minor && *Minor < 10) *Minor *= 10;
  }
  // The range of 0 to 99 keeps the minor part from spilling into the major part of the combined
  // value.
  if (!Major || !Minor || *Major < 0 || *Major > 99 || *Minor < 0 || *Minor > 99) {
    fVersion = 0;
    FPromptReassemble = true;
    return;
  }
  fVersion = static_cast<int32_t>(*Major * 100 + *Minor);
  // ISO 32000-1 §7.5.2 recommends, but does not require, the binary comment line that follows;
  // its absence is not damage.
}

// Finds the last "%%EOF" (or "%%EO", "%%") line before ALastPosition. AEofLineStart/AAfterEof are
// set; returns false when there is none.
static bool FindEOFLine(TOmPDFFile::TInput& AIn, int64_t ALastPosition, int64_t& AEofLineStart,
                        int64_t& AAfterEof, std::string* AStartXrefLine) {
  // The search starts with the last 1024 bytes and widens to 8192, 65536 and so on, reading the
  // whole tail again each time. Files that end normally cost one small read.
  int64_t Window = 1024;
  for (;;) {
    int64_t From = std::max<int64_t>(0, ALastPosition - Window);
    std::string Buf(static_cast<size_t>(ALastPosition - From), '\0');
    // The read may return fewer bytes than asked for. Without the trim, the leftover zero bytes
    // would be split into lines as if they were in the file.
    Buf.resize(AIn.ReadAt(From, reinterpret_cast<uint8_t*>(Buf.data()), Buf.size()));
    auto Lines = SplitLines(Buf);
    // The first line may be cut by the window; it is only trusted at the start of the file.
    size_t FirstUsable = From == 0 ? 0 : 1;
    int64_t Pos = From;
    std::vector<int64_t> Starts;
    for (auto& L : Lines) {
      Starts.push_back(Pos);
      Pos += static_cast<int64_t>(L.Text.size() + L.Ending.size());
    }
    // Runs from the last line down to FirstUsable inclusive. The comparison comes before the
    // decrement, so an empty list ends the loop at once.
    for (size_t K = Lines.size(); K-- > FirstUsable;) {
      std::string_view T = Trim(Lines[K].Text);
      // Text directly after "%%EOF" is accepted only on a line without an ending, which can only
      // be the last line of the buffer. Elsewhere the marker must stand alone.
      if (T == "%%EOF" || T == "%%EO" || T == "%%" ||
          (T.size() > 5 && T.substr(0, 5) == "%%EOF" && Lines[K].Ending.empty())) {
        AEofLineStart = Starts[K];
        // The position includes the line's own ending: "%%EOF\r\n" at offset 1000 gives 1007, the
        // first byte after it.
        AAfterEof = Starts[K] + static_cast<int64_t>(Lines[K].Text.size() + Lines[K].Ending.size());
        if (AStartXrefLine) {
          AStartXrefLine->clear();
          // Walks back over blank lines to the nearest line with text, which in a regular file is
          // the number below "startxref".
          for (size_t J = K; J-- > FirstUsable;) {
            std::string_view P = Trim(Lines[J].Text);
            if (P.empty()) continue;
            *AStartXrefLine = std::string(P);
            break;
          }
        }
        return true;
      }
    }
    // From is 0 once the window covers the range from the start of the file, so there is nothing
    // left to widen.
    if (From == 0) return false;
    Window *= 8;
  }
}

int64_t TOmPDFFile::SearchForEOFOffset(TStream* AStream, int64_t ALastPosition) {
  (void)AStream;
  int64_t LineStart, After;
  if (FindEOFLine(Input(), ALastPosition, LineStart, After, nullptr)) return After;
  // With no end marker the whole file counts as the body, and RebuildXRef then scans it in one go.
  return StreamSize();
}

bool TOmPDFFile::FindStartXref(int64_t& AOffset) {
  int64_t LineStart, After;
  std::string Line;
  if (!FindEOFLine(Input(), StreamSize(), LineStart, After, &Line)) return false;
  auto V = TryStrToInt(Trim(Line));
  if (!V) {
    // Handles the keyword and the number on one line: for "startxref 1234" the whole line is not a
    // number, so the part after the last blank is tried.
    size_t Sp = Line.find_last_of(" \t");
    if (Sp != std::string::npos) V = TryStrToInt(Trim(std::string_view(Line).substr(Sp + 1)));
  }
  if (!V) return false;
  // The offset is given as written in the file. ReadCrossRefs adds the header shift before using
  // it.
  AOffset = *V;
  return true;
}

// ---- cross-reference sections ----

namespace {

// One row of a classic table, held back until the rows of a hybrid file's stream have been merged
// in. InUse is false for "f" rows, the ones such a stream may override.
struct TLocalEntry {
  int32_t ObjN;
  int32_t GenN;
  int64_t Ofs;
  bool InStream;
  int32_t StreamObj;
  int32_t StreamIndex;
  bool InUse;
};

} // namespace

// Rows go into Local first and reach FXrefs only at the end. A table that proves broken while its
// rows are being read therefore adds nothing; ABroken makes ReadCrossRefs rebuild.
void TOmPDFFile::ParseClassicTable(TOmPDFXRef& ASection, bool& ABroken) {
  // Classic table lines (ISO 32000-1 §7.5.4): "nnnnnnnnnn ggggg n" + a two-byte ending: SP CR,
  // SP LF or CR LF.
  std::string_view Text(reinterpret_cast<const char*>(ASection.FData.data()), ASection.FData.size());
  if (Text.substr(0, 4) != "xref") {
    ABroken = true;
    return;
  }
  auto Lines = SplitLines(Text.substr(4));
  std::vector<TLocalEntry> Local;
  Local.reserve(Lines.size());
  bool Irregular = false;
  size_t K = 0;
  while (K < Lines.size()) {
    std::string_view Line = Trim(Lines[K].Text);
    ++K;
    if (Line.empty()) continue;
    if (Line.find("trailer") != std::string_view::npos) break;
    size_t Sp = Line.find(' ');
    if (Sp == std::string_view::npos) {
      ABroken = true;
      return;
    }
    auto First = TryStrToInt(Trim(Line.substr(0, Sp)));
    auto Count = TryStrToInt(Trim(Line.substr(Sp + 1)));
    // Limiting Count to INT32_MAX - First guarantees that First plus the row index fits the
    // int32_t object numbers below.
    if (!First || !Count || *First < 0 || *Count < 0 || *First > INT32_MAX || *Count > INT32_MAX - *First) {
      ABroken = true;
      return;
    }
    int64_t Num = *First;
    // Blank lines are passed over without using up an object number. A count larger than the rows
    // present ends with the data.
    for (int64_t C = 0; C < *Count && K < Lines.size();) {
      std::string_view Raw = Lines[K].Text;
      std::string_view Ending = Lines[K].Ending;
      ++K;
      std::string_view T = Trim(Raw);
      if (T.empty()) continue;
      // A row is 10 digits, a space, 5 digits, a space and one letter: 18 characters once trimmed.
      // The fixed positions used below depend on this length.
      if (T.size() != 18)
        throw EOmPDFError(ZQ_PDF_ERROR_BAD_CROSS_REFERENCE_ENTRY, "Bad cross-reference entry");
      bool Conformant = (Raw.size() == 18 && Ending == "\r\n") ||
                        (Raw.size() == 19 && Raw[18] == ' ' && (Ending == "\r" || Ending == "\n"));
      // The row is readable, so it is still used. The wrong line ending only marks the file for a
      // full rewrite.
      if (!Conformant) Irregular = true;
      char Type = T[17];
      // For "0000000017 00000 n" the offset comes from positions 0 to 9, the generation from 11 to
      // 15 and the type from 17, giving 17, 0 and 'n'.
      auto Ofs = TryStrToInt(T.substr(0, 10));
      auto Gen = TryStrToInt(T.substr(11, 5));
      if (!Ofs || !Gen || *Ofs < 0 || *Gen < 0) {
        // A damaged entry: rebuild rather than drop what newer sections gave.
        ABroken = true;
        return;
      }
      if (Type == 'n')
        Local.push_back({static_cast<int32_t>(Num), static_cast<int32_t>(*Gen), *Ofs, false, 0, 0, true});
      else if (Type == 'f')
        Local.push_back({static_cast<int32_t>(Num), static_cast<int32_t>(*Gen), 0, false, 0, 0, false});
      // The number advances for a row of unknown type as well, so the following rows keep their
      // object numbers.
      ++Num;
      ++C;
    }
  }
  if (Irregular) FPromptReassemble = true;

  // Hybrid file (ISO 32000-1 §7.5.8.4): the XRefStm stream's entries count for every object the
  // table does not list in use.
  std::vector<TOmPDFXrefEntry> StreamEntries;
  // The extra stream is read into StreamEntries and not into FXrefs, because its rows have to be
  // weighed against this table's own free rows first.
  if (auto* XS = PdfCast<TOmPDFReal>(ASection.GetTrailer()->GetItemByName("XRefStm")); XS && XS->IsInt64()) {
    try {
      int64_t At = 0;
      if (!ShiftByHeader(XS->GetInt64Value(), At))
        ABroken = true;
      else
        ReadCrossRefStream(At, &StreamEntries);
    } catch (const EOmPDFError&) {
      ABroken = true;
    }
  }
  if (!StreamEntries.empty()) {
    std::unordered_map<int32_t, size_t> ByNumber;
    // emplace keeps the first row when a number is listed twice, so merging looks at that one.
    for (size_t I = 0; I < Local.size(); ++I) ByNumber.emplace(Local[I].ObjN, I);
    for (auto& E : StreamEntries) {
      TLocalEntry L{E.ObjN, E.GenN, E.Ofs, E.FEntryType == etObjStream, E.FStreamObj, E.FStreamIndex, true};
      auto It = ByNumber.find(E.ObjN);
      if (It == ByNumber.end()) {
        ByNumber.emplace(E.ObjN, Local.size());
        Local.push_back(L);
      } else if (!Local[It->second].InUse) {
        // The number is free in the table but described by the stream, which is how a hybrid file
        // hides compressed objects from older readers. The stream's row takes its place.
        Local[It->second] = L;
      }
    }
  }
  for (auto& L : Local) {
    if (L.InStream) {
      FXrefs->AddXRef(L.ObjN, 0, false, false, L.StreamObj, L.StreamIndex);
      FContainsObjectStreams = true;
    } else {
      bool New;
      int64_t At = 0;
      // Offsets from the table and from the hybrid stream both arrive here unshifted, so the
      // header shift is applied once for both. An offset of 0 passes through as 0, and
      // LoadObjDirect loads nothing for it.
      if (L.Ofs > 0 && !ShiftByHeader(L.Ofs, At)) {
        ABroken = true;
        continue;
      }
      // New is false and the pointer null when a newer section already gave this object, and its
      // offset then stays untouched.
      if (auto* E = FXrefs->AddEntry(L.ObjN, L.GenN, false, false, New); E && New) E->Ofs = At;
    }
  }
}

// Reads "n g obj" with a stream at AOffset and returns it as a section, or null when something
// else stands there. With AInto null the entries go straight to FXrefs; otherwise they are
// collected for the caller.
TOmPDFXRef* TOmPDFFile::ReadCrossRefStream(int64_t AOffset, std::vector<TOmPDFXrefEntry>* AInto) {
  TInput& In = Input();
  if (AOffset < 0 || AOffset >= In.Size()) return nullptr;
  int64_t Saved = In.Pos();
  In.Seek(AOffset);
  TOmPDFParser P(*this, In);
  TOmPDFObject* A = P.Read1Obj();
  TOmPDFObject* B = TOmPDFParser::IsIntNumber(A) ? P.Read1Obj() : nullptr;
  TOmPDFObject* C = TOmPDFParser::IsIntNumber(B) ? P.Read1Obj() : nullptr;
  auto* Ind = PdfCast<TOmPDFIndirect>(C);
  if (!Ind || !PdfCast<TOmPDFStream>(Ind->GetObj())) {
    In.Seek(Saved);
    return nullptr;
  }
  // The parser delivers the two integers and the indirect object separately, so the numbers have
  // to be copied into the object here.
  Ind->fObjN = ClampInt32(static_cast<TOmPDFReal*>(A)->GetInt64Value());
  Ind->fGenN = ClampInt32(static_cast<TOmPDFReal*>(B)->GetInt64Value());
  auto* X = New<TOmPDFXRef>();
  X->FOrigOffset = AOffset;
  try {
    ProcessCrossRefStream(*Ind, *X, AInto);
  } catch (const EOmPDFError& E) {
    In.Seek(Saved);
    // These two errors keep their own code, so callers can tell a failed or oversized
    // decompression from a malformed stream. Other EOmPDFErrors are wrapped below.
    if (E.GetErrorCode() == ZQ_PDF_ERROR_DECOMPRESSION_FAILED ||
        E.GetErrorCode() == ZQ_PDF_ERROR_LIMIT_EXCEEDED)
      throw;
    throw EOmPDFError(ZQ_PDF_ERROR_INVALID_CROSS_REFERENCE_STREAM,
                      Format("Invalid cross-reference stream: %s", E.what()));
  }
  In.Seek(Saved);
  return X;
}

void TOmPDFFile::ProcessCrossRefStream(TOmPDFIndirect& AObj, TOmPDFXRef& ASection,
                                       std::vector<TOmPDFXrefEntry>* AInto) {
  auto* S = static_cast<TOmPDFStream*>(AObj.GetObj());
  TOmPDFDictionary* Dict = S->GetDict();
  std::string Filter = GetNameObjectFromDictionary(Dict, "Filter", "", false);
  // A filter may also be given as an array. One with a single name is treated like the plain name;
  // a longer one leaves Filter empty and is refused below.
  if (Filter.empty())
    if (auto* FA = dynamic_cast<TOmPDFArray*>(Dict->GetItemByName("Filter")); FA && FA->GetCount() == 1)
      if (auto* N = PdfCast<TOmPDFName>(FA->GetItem(0))) Filter = N->GetName();
  if (!Filter.empty() && !IsFlateDecodeName(Filter))
    throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_ENCODING_FILTER, "Unsupported encoding filter");
  if (Dict->GetItemByName("Filter") && Filter.empty())
    throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_ENCODING_FILTER, "Unsupported encoding filter");
  TBytes Data = DecodeStreamContent(*S, true);

  // The section now uses the stream's dictionary as its trailer. RebuildXRef has to hand the
  // dictionary back to the stream when it drops the section.
  ASection.SetTrailer(Dict);
  ASection.FStreamUsed = true;
  ASection.FStream = S;

  auto* SizeObj = PdfCast<TOmPDFReal>(Dict->GetItemByName("Size"));
  // Size is required even when Index is present, although only the default range uses its value.
  if (!SizeObj) throw EOmPDFSilentError(ZQ_PDF_ERROR_SILENT_ERROR, "");
  int64_t Size = SizeObj->GetInt64Value();
  auto* Index = dynamic_cast<TOmPDFArray*>(Dict->GetItemByName("Index"));
  std::vector<int64_t> Pairs;
  if (Index) {
    if (Index->GetCount() % 2 != 0)
      throw EOmPDFError(ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_INDEX, "Invalid index");
    for (int I = 0; I < Index->GetCount(); ++I) {
      auto* N = PdfCast<TOmPDFReal>(Index->GetItem(I));
      if (!N) throw EOmPDFError(ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_INDEX, "Invalid index");
      Pairs.push_back(N->GetInt64Value());
    }
  } else {
    // Without Index the stream covers the objects from 0 to Size - 1. The default is also added to
    // the dictionary, so later users of it find an explicit Index.
    Pairs = {0, Size};
    auto* A = New<TOmPDFArray>();
    A->SetBetween(BytesOf(" "));
    for (int64_t V : Pairs) {
      auto* N = New<TOmPDFReal>();
      N->SetIntValue(V);
      N->SetAfter({});
      A->Add(N);
    }
    A->SetRender(true);
    Dict->Add("Index", A);
  }
  auto* W = dynamic_cast<TOmPDFArray*>(Dict->GetItemByName("W"));
  if (!W || W->GetCount() != 3)
    throw EOmPDFError(ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_W_ENTRY,
                      "Invalid W entry in a cross-reference stream");
  int64_t Wd[3];
  for (int I = 0; I < 3; ++I) {
    auto* N = PdfCast<TOmPDFReal>(W->GetItem(I));
    if (!N || N->GetInt64Value() < 0)
      throw EOmPDFError(ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_W_ENTRY,
                        "Invalid W entry in a cross-reference stream");
    Wd[I] = N->GetInt64Value();
  }
  // Type and third field may take up to 4 bytes, the middle field up to 8, so that a value fits
  // the uint64_t it is read into.
  for (int I = 0; I < 3; ++I)
    if (Wd[I] > (I == 1 ? 8 : 4))
      throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_CROSS_REFERENCE_FIELD_SIZE,
                        Format("Unsupported field size: %d", Wd[I]));
  const size_t Row = static_cast<size_t>(Wd[0] + Wd[1] + Wd[2]);
  // ISO 32000-1 §7.5.8.2: every entry has the same width; a zero-width row could claim any count.
  if (Row == 0)
    throw EOmPDFError(ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_W_ENTRY,
                      "Invalid W entry in a cross-reference stream");
  TByteReader R(Data);
  for (size_t P = 0; P + 1 < Pairs.size(); P += 2) {
    int64_t First = Pairs[P], Count = Pairs[P + 1];
    if (First < 0 || Count < 0 || First > INT32_MAX || Count > INT32_MAX - First)
      throw EOmPDFError(ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_INDEX, "Invalid index");
    // Checked before the loop so that a huge Count fails at once. Dividing avoids the overflow
    // that Count * Row could cause: with W [1 2 1] a row is 4 bytes, and 40 remaining bytes allow
    // at most 10 entries.
    if (static_cast<uint64_t>(Count) > R.GetRemaining() / Row)
      throw EOmPDFError(ZQ_PDF_ERROR_INVALID_CROSS_REFERENCE_STREAM_DATA,
                        "Invalid cross-reference stream data");
    for (int64_t K = 0; K < Count; ++K) {
      // A field of width 0 is not read and keeps its default: type 1, an uncompressed object, with
      // the other two fields 0.
      uint64_t F[3] = {1, 0, 0};
      for (int I = 0; I < 3; ++I)
        if (Wd[I] > 0 && !R.ReadBE(static_cast<size_t>(Wd[I]), F[I]))
          throw EOmPDFError(ZQ_PDF_ERROR_INVALID_CROSS_REFERENCE_STREAM_DATA,
                            "Invalid cross-reference stream data");
      auto Num = static_cast<int32_t>(First + K);
      TOmPDFXrefEntry E(*this);
      E.ObjN = Num;
      if (F[0] == 0) {
        E.GenN = 0;
        E.Ofs = 0;
      } else if (F[0] == 1) {
        if (F[1] > static_cast<uint64_t>(INT64_MAX - FHeaderOffset)) continue;
        // Collected entries stay unshifted because ParseClassicTable shifts them itself; shifting
        // here too would count the header offset twice. With a header at 10, a direct entry of 500
        // becomes 510.
        E.Ofs = static_cast<int64_t>(F[1]) + (AInto ? 0 : FHeaderOffset);
        E.GenN = static_cast<int32_t>(std::min<uint64_t>(F[2], INT32_MAX));
      } else if (F[0] == 2) {
        // Numbers that do not fit int32_t drop this entry only. Its bytes have been consumed, so
        // the next row is still aligned.
        if (F[1] > static_cast<uint64_t>(INT32_MAX) || F[2] > static_cast<uint64_t>(INT32_MAX)) continue;
        E.FEntryType = etObjStream;
        E.FStreamObj = static_cast<int32_t>(F[1]);
        E.FStreamIndex = static_cast<int32_t>(F[2]);
        FContainsObjectStreams = true;
      } else {
        continue;
      }
      if (AInto) {
        AInto->push_back(E);
      } else if (E.FEntryType == etObjStream) {
        bool New;
        // AReplace is false, so an object already described by a newer section yields null here
        // and keeps its entry.
        if (auto* X = FXrefs->AddEntry(E.ObjN, 0, false, false, New)) {
          X->Ofs = 0;
          X->FEntryType = etObjStream;
          X->FStreamObj = E.FStreamObj;
          X->FStreamIndex = E.FStreamIndex;
        }
      } else {
        bool New;
        if (auto* X = FXrefs->AddEntry(E.ObjN, E.GenN, false, false, New); X && New) X->Ofs = E.Ofs;
      }
    }
  }
}

// Follows the sections from the newest to the oldest through Prev. Entries are added without
// replacing, so this order is what makes the newest version of an object win; reading in another
// order would bring old versions back.
void TOmPDFFile::ReadSectionChain(int64_t AOffset, bool& ABroken) {
  TInput& In = Input();
  std::unordered_set<int64_t> Visited;
  bool FirstSection = true;
  int64_t Offset = AOffset;
  try {
    while (Offset >= 0) {
      // Prev offsets come from the file and may form a loop. Meeting an offset twice stops the
      // walk.
      if (!Visited.insert(Offset).second)
        throw EOmPDFError(ZQ_PDF_ERROR_CYCLE_CROSS_REFERENCE, "Cycle previous cross-reference");
      // An offset outside the file is a broken chain, not the end of it.
      if (Offset >= In.Size())
        throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_VERSION, "Unsupported document version");
      In.Seek(Offset);
      TOmPDFParser P(*this, In);
      TOmPDFObject* Obj = P.Read1Obj();
      TOmPDFXRef* Section = PdfCast<TOmPDFXRef>(Obj);
      // A classic section is parsed as one TOmPDFXRef object. An integer instead is the start of
      // "n g obj", so the same offset is read again as a cross-reference stream.
      if (TOmPDFParser::IsIntNumber(Obj)) {
        if (FirstSection) FXRefStreamsUsed = true;
        Section = ReadCrossRefStream(Offset, nullptr);
        if (Section && FirstSection) FXRefStreamObj = Section->GetStreamObj()->GetParent();
      }
      if (!Section) throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_VERSION, "Unsupported document version");
      // The first section is the newest, and its trailer becomes the document's trailer. Older
      // ones supply entries and their Prev.
      if (!fTrailer) fTrailer = Section->GetTrailer();
      TOmPDFObject* PrevObj = Section->GetTrailer()->GetItemByName("Prev");
      auto* Prev = PdfCast<TOmPDFReal>(PrevObj);
      if (!Section->GetStreamUsed()) {
        if (FirstSection && Section->GetTrailer()->GetItemByName("XRefStm")) FHybrid = true;
        // Stream sections are skipped here because ReadCrossRefStream has already added their
        // entries.
        ParseClassicTable(*Section, ABroken);
      }
      FirstSection = false;
      if (PrevObj && (!Prev || !Prev->IsInt64())) {
        // A Prev that is not an offset: the chain is broken, not ended.
        ABroken = true;
        return;
      }
      // A missing Prev or a Prev of 0 ends the chain normally.
      if (!Prev || Prev->GetInt64Value() == 0) return;
      if (!ShiftByHeader(Prev->GetInt64Value(), Offset) || Offset < 0)
        throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_VERSION, "Unsupported document version");
    }
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    // Entries gathered so far stay in FXrefs for the moment; ReadCrossRefs sees the flag and
    // RebuildXRef clears them.
    ABroken = true;
  }
}

void TOmPDFFile::ReadCrossRefs() {
  int64_t Offset = 0;
  // Without a usable startxref nothing is read and fTrailer stays unset here. Load then finds no
  // Root reference and starts the rebuild.
  if (!FindStartXref(Offset)) return;
  fLastXrefPos = Offset;
  bool Broken = false;
  int64_t At = 0;
  if (ShiftByHeader(Offset, At))
    ReadSectionChain(At, Broken);
  else
    Broken = true;
  if (Broken || FXrefs->GetCount() == 0) RebuildXRef();
}

// ---- rebuilding ----

void TOmPDFFile::RebuildXRef() {
  // A rebuild parses objects, and parsing may load others, which can ask for a rebuild in turn.
  // That inner request must not clear the table that is being filled.
  if (FRebuilding) return;
  FRebuilding = true;
  struct TReset {
    bool& F;
    // The destructor also runs when the scan throws, so the flag cannot stay set and block later
    // rebuilds.
    ~TReset() { F = false; }
  } Reset{FRebuilding};

  FXrefs->Clear();
  FXRefStreamsUsed = false;
  FXRefStreamObj = nullptr;
  TInput& In = Input();
  int64_t Size = In.Size();
  int64_t EofEnd = SearchForEOFOffset(fStream, Size);
  TOmPDFDictionary* LastClassicTrailer = nullptr;
  TOmPDFDictionary* LastStreamTrailer = nullptr;
  // The objects holding the trailers found last; everything else the scan reads is given back
  // as soon as it has been looked at, so a rebuild holds no copy of the file as objects.
  TOmPDFObject* ClassicHolder = nullptr;
  TOmPDFObject* StreamHolder = nullptr;
  std::vector<TOmPDFObject*> Kept; // the cross-reference stream that gave the trailer
  // Frees a scanned object unless it is still needed: as the holder of a candidate trailer, or as
  // the stream that supplied fTrailer.
  auto Give = [&](TOmPDFObject* AObj) {
    if (!AObj || AObj == ClassicHolder || AObj == StreamHolder ||
        std::find(Kept.begin(), Kept.end(), AObj) != Kept.end())
      return;
    // DestroyTree does not descend from a section into its trailer, so the trailer is destroyed
    // separately, and first, while X can still be read.
    if (auto* X = PdfCast<TOmPDFXRef>(AObj); X && X->GetTrailer()) DestroyTree(X->GetTrailer());
    DestroyTree(AObj);
  };
  auto Hold = [&](TOmPDFObject*& AHolder, TOmPDFObject* AObj) {
    // The holder is changed before Give is called; otherwise Give would still find the old object
    // protected and keep it.
    TOmPDFObject* Old = std::exchange(AHolder, AObj);
    if (Old != AObj) Give(Old);
  };

  // What the scan saw last, by kind; "n g obj" is two integers and an indirect object.
  enum class TSeen { None, Int, Indirect, Comment, Other };
  struct TItem {
    TSeen Kind = TSeen::None;
    int64_t Value = 0;
    int64_t Pos = 0;
    bool Stream = false;
    bool Catalog = false;
    int32_t ObjN = 0, GenN = 0;
  };
  // The last object found whose dictionary says /Type /Catalog: the document's root when no
  // trailer names one (a trailer cut short, misplaced or unreadable).
  int32_t CatalogN = 0, CatalogG = 0;

  // Walks a byte range token by token, keeping the last three items. Two integers followed by an
  // indirect object become an entry. With AStopOnError the scan ends at the first bytes it cannot
  // parse.
  auto Scan = [&](int64_t AFrom, int64_t ATo, bool AStopOnError) {
    In.Seek(AFrom);
    TItem Last[3];
    // The last stream object read, kept while it is the last item: "startxref" after it makes
    // it a cross-reference stream.
    TOmPDFIndirect* LastStream = nullptr;
    auto Forget = [&] {
      Last[0] = Last[1] = Last[2] = TItem{};
      Give(std::exchange(LastStream, nullptr));
    };
    auto TakeXRefStream = [&]() {
      if (Last[2].Kind != TSeen::Indirect || !Last[2].Stream || !LastStream) return;
      int Idx = FXrefs->Find(Last[2].ObjN, Last[2].GenN);
      if (Idx >= 0) FXrefs->RemoveXRef(Idx);
      if (Last[0].Kind != TSeen::Int || Last[1].Kind != TSeen::Int) return;
      // The stream's numbers are taken from the two integers read before it, in the same way as in
      // ReadCrossRefStream.
      LastStream->fObjN = ClampInt32(Last[0].Value);
      LastStream->fGenN = ClampInt32(Last[1].Value);
      // Without a Size it is not a usable cross-reference stream: known without an exception.
      if (auto* S = PdfCast<TOmPDFStream>(LastStream->GetObj());
          !S || !PdfCast<TOmPDFReal>(S->GetDict()->GetItemByName("Size")))
        return;
      auto* X = New<TOmPDFXRef>();
      X->FOrigOffset = Last[0].Pos;
      // Processing the stream may move the reader, for example by loading objects it refers to.
      // The scan has to resume where it was.
      int64_t Resume = In.Pos();
      bool Keep = false;
      try {
        ProcessCrossRefStream(*LastStream, *X, nullptr);
        FXRefStreamsUsed = true;
        if (!fTrailer) {
          fTrailer = X->GetTrailer();
          Keep = true;
        }
      } catch (const EOmNonCatchableError&) {
        throw;
      } catch (const EFerrotypeError&) {
      }
      In.Seek(Resume);
      if (Keep) {
        // fTrailer now points into this stream's dictionary, so both objects are protected before
        // Forget passes the stream to Give.
        Kept.insert(Kept.end(), {X, LastStream});
      } else {
        // The section took the stream's dictionary for its trailer: it goes back to the stream,
        // which is given back with it.
        if (auto* S = PdfCast<TOmPDFStream>(LastStream->GetObj())) S->GetDict()->SetParent(S);
        DestroyOwned(X);
      }
    };
    TMadeLog Made;
    while (In.Pos() < ATo) {
      TOmPDFParser P(*this, In);
      P.SkipSpaces();
      int64_t Start = In.Pos();
      // Something that starts at or past the limit belongs to the next range, even if the white
      // space before it lies in this one.
      if (Start >= ATo) break;
      // Bytes that cannot begin an object, a table or a trailer are stepped over without
      // parsing: garbage costs one pass and makes nothing.
      if (P.SkipStrayToken()) {
        if (AStopOnError) return;
        // The keyword confirms that the stream just read is cross-reference data, so it is
        // examined before Forget gives it back.
        if (P.LastKeyword() == "startxref") TakeXRefStream();
        Forget();
        continue;
      }
      // Plain integers, the commonest token of a damaged file ("n g obj"), are read without
      // making an object.
      if (int64_t Value = 0; P.TryReadPlainInteger(Value)) {
        // With another item following, the stream can no longer be the one right before
        // "startxref", so it is freed.
        Give(std::exchange(LastStream, nullptr));
        Last[0] = Last[1];
        Last[1] = Last[2];
        Last[2] = TItem{};
        Last[2].Pos = Start;
        Last[2].Kind = TSeen::Int;
        Last[2].Value = Value;
        continue;
      }
      Made.clear();
      // The parser records what it makes, so a parse that fails halfway can be undone by
      // DiscardMade, including objects not yet attached to a parent.
      P.LogObjects(&Made);
      int Error = 0;
      TOmPDFObject* Obj = P.TryRead1Obj(Error);
      if (Error) {
        DiscardMade(Made);
        if (AStopOnError) return;
        // Go on after what failed, from where the tokenizer stopped, so that hostile nesting
        // or garbage costs one pass, not one pass per byte.
        In.Seek(std::max(Start + 1, In.Pos()));
        Forget();
        continue;
      }
      if (!Obj) break;
      TItem Item;
      Item.Pos = Start;
      Item.Kind = TSeen::Other;
      if (TOmPDFParser::IsIntNumber(Obj)) {
        Item.Kind = TSeen::Int;
        Item.Value = static_cast<TOmPDFReal*>(Obj)->GetInt64Value();
      } else if (PdfCast<TOmPDFComment>(Obj)) {
        Item.Kind = TSeen::Comment;
      } else if (auto* Ind = PdfCast<TOmPDFIndirect>(Obj)) {
        Item.Kind = TSeen::Indirect;
        Item.ObjN = Ind->fObjN;
        Item.GenN = Ind->fGenN;
        if (auto* D = PdfCast<TOmPDFDictionary>(Ind->GetObj()))
          Item.Catalog = GetNameObjectFromDictionary(D, "Type", "", false) == "Catalog";
        if (auto* S = PdfCast<TOmPDFStream>(Ind->GetObj())) {
          Item.Stream = true;
          // A cross-reference stream's dictionary is a trailer even when its entries are unusable.
          if (S->GetDict()->GetItemByName("Root") &&
              GetNameObjectFromDictionary(S->GetDict(), "Type", "", false) == "XRef") {
            LastStreamTrailer = S->GetDict();
            Hold(StreamHolder, Obj);
          }
        }
      } else if (auto* X = PdfCast<TOmPDFXRef>(Obj);
                 X && X->GetTrailer() && X->GetTrailer()->GetItemByName("Root")) {
        // Each later trailer with a Root replaces the earlier one, so the last in the file
        // remains.
        LastClassicTrailer = X->GetTrailer();
        Hold(ClassicHolder, Obj);
      }
      Give(std::exchange(LastStream, nullptr));
      // A stream is held until the next item shows whether "startxref" follows. Other objects are
      // freed now; Item keeps the few facts still needed about them.
      if (Item.Stream)
        LastStream = static_cast<TOmPDFIndirect*>(Obj);
      else
        Give(Obj);
      Last[0] = Last[1];
      Last[1] = Last[2];
      Last[2] = Item;
      if (Last[0].Kind == TSeen::Int && Last[1].Kind == TSeen::Int && Last[2].Kind == TSeen::Indirect) {
        auto N = Last[0].Value;
        auto G = Last[1].Value;
        // Object 0 is reserved for the free list and generations end at 65535, so other values are
        // not a genuine object header.
        if (N > 0 && N <= INT32_MAX && G >= 0 && G <= 65535) {
          bool New;
          if (auto* E =
                  FXrefs->AddEntry(static_cast<int32_t>(N), static_cast<int32_t>(G), true, false, New)) {
            // The entry points at the object number, not at the "obj" keyword, as LoadObjDirect
            // reads the two integers from there. For "12 0 obj" at byte 340 the offset is 340.
            E->Ofs = Last[0].Pos;
            E->FEntryType = etGeneric;
          }
          if (Last[2].Catalog) {
            CatalogN = static_cast<int32_t>(N);
            CatalogG = static_cast<int32_t>(G);
          }
        }
      }
    }
    Give(std::exchange(LastStream, nullptr));
  };
  // The body is scanned past damage. What follows the last end marker is scanned separately and
  // strictly, so that objects appended there are found but trailing garbage ends the scan.
  Scan(0, EofEnd, false);
  if (EofEnd < Size) Scan(EofEnd, Size, true);
  // A trailer that already has a Root is kept; next comes the last classic trailer, then the last
  // stream dictionary.
  if (LastClassicTrailer && (!fTrailer || !fTrailer->GetItemByName("Root"))) fTrailer = LastClassicTrailer;
  if (LastStreamTrailer && (!fTrailer || !fTrailer->GetItemByName("Root"))) fTrailer = LastStreamTrailer;
  // ISO 32000-1 §7.5.5: the trailer's Root is the catalog. Without a trailer that names it, the
  // catalog found among the objects stands in, and the rewrite gives the file a sound trailer.
  if (!HasRootReference() && CatalogN > 0) {
    const std::string Root = Format("%d %d R", CatalogN, CatalogG);
    if (!fTrailer) {
      // With 12 as the highest object number and the catalog at 3 0, the text is "<< /Size 13
      // /Root 3 0 R >>".
      fTrailer = PdfCast<TOmPDFDictionary>(
          ParseValue(BytesOf(Format("<< /Size %d /Root ", GetLastObjectNum() + 1) + Root + " >>")));
    } else {
      fTrailer->SetItemByName("Root", ParseValue(BytesOf(Root)));
    }
  }
  FPromptReassemble = true;
  // Records that the rebuild has been done, so Load and LoadObjByRef do not start another one for
  // the same damage.
  FXRefRebuilded = true;
  // The list is filled already when a lazy load caused the rebuild, and it must then be made again
  // from the new entries. During the first reading it is still empty, and Load fills it
  // afterwards.
  if (fRoot->Size() > 0) {
    fRoot->Clear();
    ReadRootObjs();
  }
}

// ---- top-level references ----

bool TOmPDFFile::HasRootReference() const {
  // Tests only that Root is a reference. The catalog is not loaded, so it may still turn out to be
  // missing.
  return fTrailer && PdfCast<TOmPDFRef>(fTrailer->GetItemByName("Root"));
}

// Fills the top-level list in two passes: uncompressed objects first, then compressed ones whose
// number is not listed yet. VerifyRefObjs runs in between, so wrongly numbered entries are gone
// before the second pass looks.
void TOmPDFFile::ReadRootObjs() {
  if (!HasRootReference()) throw EOmPDFParseError(ZQ_PDF_ERROR_BAD_TRAILER, "Bad document trailer");
  Progress(0);
  const auto& Entries = FXrefs->Entries();
  int64_t Size = StreamSize();
  const size_t Count = Entries.size();
  std::vector<std::pair<int32_t, int32_t>> Numbers;
  Numbers.reserve(Count);
  for (size_t I = 0; I < Count; ++I) {
    TOmPDFXrefEntry* E = Entries[I];
    // Free entries have offset 0 and are left out, as are offsets past the end of the file.
    if (E->FEntryType == etGeneric && E->Ofs > 0 && E->Ofs < Size) Numbers.emplace_back(E->ObjN, E->GenN);
    // The first pass reports 0 to 49 and the second 50 to 99: entry 50 of 200 gives 12 here and 62
    // below.
    if (FOnProgress) Progress(static_cast<int>(I * 50 / std::max<size_t>(Count, 1)));
  }
  fRoot->AddPending(std::move(Numbers));
  VerifyRefObjs();
  // The vector was moved from, so its content is unspecified until clear() makes it empty for the
  // second pass.
  Numbers.clear();
  for (size_t I = 0; I < Count; ++I) {
    TOmPDFXrefEntry* E = Entries[I];
    if (E->FEntryType == etObjStream && !fRoot->Contains(E->ObjN, E->GenN))
      Numbers.emplace_back(E->ObjN, E->GenN);
    if (FOnProgress) Progress(static_cast<int>(50 + I * 50 / std::max<size_t>(Count, 1)));
  }
  fRoot->AddPending(std::move(Numbers));
  Progress(100);
}

// Two entries with the same offset cannot both be right. Only such entries are compared with the
// file, so a regular table costs a sort and no reads.
void TOmPDFFile::VerifyRefObjs() {
  std::vector<TOmPDFXrefEntry*> Generic;
  for (auto* E : FXrefs->Entries())
    if (E->FEntryType == etGeneric && E->Ofs > 0) Generic.push_back(E);
  std::stable_sort(Generic.begin(), Generic.end(), XrefSortByOfs);
  TInput& In = Input();
  int64_t Size = In.Size();
  for (size_t I = 0; I < Generic.size(); ++I) {
    TOmPDFXrefEntry* E = Generic[I];
    // Equal offsets are neighbours after the sort, so looking at the entry before and the one
    // after is enough.
    bool Shared =
        (I > 0 && Generic[I - 1]->Ofs == E->Ofs) || (I + 1 < Generic.size() && Generic[I + 1]->Ofs == E->Ofs);
    if (!Shared || E->Ofs >= Size) continue;
    In.Seek(E->Ofs);
    TOmPDFParser P(*this, In);
    std::string A = P.ReadToken(), B = P.ReadToken();
    auto N = TryStrToInt(A), G = TryStrToInt(B);
    if (!N || !G) throw EOmPDFParseError(ZQ_PDF_ERROR_INDIRECT_OBJECT_EXPECTED, "Indirect object expected");
    // If 7 0 and 9 0 both claim offset 1200 and the file has "7 0 obj" there, 9 0 is dropped from
    // the top-level list. Its entry in FXrefs stays.
    if (*N != E->ObjN || *G != E->GenN) fRoot->Discard(E->ObjN, E->GenN);
  }
}

// For a file whose main section is a classic table, finds the object that XRefStm points to by
// matching its offset against the entries. It needs the top-level list, so Load calls it last.
void TOmPDFFile::ExtractXRefStmObject() {
  if (!fTrailer || FXRefStreamsUsed) return;
  auto* XS = PdfCast<TOmPDFReal>(fTrailer->GetItemByName("XRefStm"));
  if (!XS || XS->GetInt64Value() < 1) return;
  int64_t Ofs = 0;
  if (!ShiftByHeader(XS->GetInt64Value(), Ofs)) return;
  for (auto* E : FXrefs->Entries())
    if (E->FEntryType == etGeneric && E->Ofs == Ofs) {
      if (TOmPDFRef* R = fRoot->Find(E->ObjN, E->GenN)) {
        try {
          FXRefStreamObj = R->GetObj();
        } catch (const EOmPDFError&) {
          // The stream object is optional information here, so failing to load it does not make
          // the whole file unreadable.
          FXRefStreamObj = nullptr;
        }
      }
      return;
    }
}

// ---- loading objects ----

TOmPDFIndirect* TOmPDFFile::LoadObjDirect(int32_t AObjNumber, int32_t AGenNumber) {
  TOmPDFXrefEntry* E = FXrefs->FindEntry(AObjNumber, AGenNumber);
  if (!E) return nullptr;
  if (E->FEntryType == etObjStream) {
    if (FSkipObjLoadingFromObjStream) return nullptr;
    return LoadObjFromObjStream(AObjNumber, E->FStreamObj, E->FStreamIndex);
  }
  TInput& In = Input();
  // Covers free entries, whose offset is 0, and offsets outside the file. Both mean that there is
  // no such object and are not treated as an error.
  if (E->Ofs <= 0 || E->Ofs >= In.Size()) return nullptr;
  // A load can happen in the middle of another parse on the same reader, for instance to resolve a
  // stream's Length. The outer parse needs its position back.
  int64_t Saved = In.Pos();
  In.Seek(E->Ofs);
  TOmPDFParser P(*this, In);
  TOmPDFObject* A = P.Read1Obj();
  TOmPDFObject* B = TOmPDFParser::IsIntNumber(A) ? P.Read1Obj() : nullptr;
  if (!TOmPDFParser::IsIntNumber(A) || !TOmPDFParser::IsIntNumber(B))
    throw EOmPDFParseError(ZQ_PDF_ERROR_INDIRECT_OBJECT_EXPECTED, "Indirect object expected");
  int64_t N = static_cast<TOmPDFReal*>(A)->GetInt64Value(), G = static_cast<TOmPDFReal*>(B)->GetInt64Value();
  // The two integers have served their purpose once N and G are copied, and freeing them keeps
  // many loads from piling up small objects.
  DiscardRecent(A, B);
  // A wrong number shows that the table does not match the file. The parse error makes
  // LoadObjByRef rebuild the table and try once more.
  if (N != AObjNumber || G != AGenNumber)
    throw EOmPDFParseError(ZQ_PDF_ERROR_XREF_TABLE_ERROR_INDIRECT_EXPECTED,
                           Format("Possible error in Xref table: indirect expected %d:%d, got %d:%d",
                                  AObjNumber, AGenNumber, N, G));
  auto* Ind = PdfCast<TOmPDFIndirect>(P.Read1Obj());
  if (!Ind) throw EOmPDFParseError(ZQ_PDF_ERROR_INDIRECT_OBJECT_EXPECTED, "Indirect object expected");
  Ind->fObjN = AObjNumber;
  Ind->fGenN = AGenNumber;
  Ind->FOrigOffset = E->Ofs;
  In.Seek(Saved);
  return Ind;
}

TOmPDFIndirect* TOmPDFFile::LoadObjFromObjStream(int32_t AObjNumber, int32_t AStreamObj, int32_t AIndex) {
  // The container is looked up in generation 0. Going through its top-level reference shares one
  // loaded stream among its members, so it is decoded and parsed once.
  TOmPDFRef* SRef = fRoot->Find(AStreamObj, 0);
  TOmPDFIndirect* SInd = SRef ? SRef->GetObj() : LoadObjByRef(fStream, AStreamObj, 0);
  auto* S = SInd ? PdfCast<TOmPDFStream>(SInd->GetObj()) : nullptr;
  if (!S) return nullptr;
  if (!S->FObjStmParsed) {
    // ISO 32000-1 §7.5.7: /Type /ObjStm, N pairs "number offset", objects from First on.
    TOmPDFDictionary* D = S->GetDict();
    // A stream that the cross-reference data names as an object stream but that is typed
    // otherwise is still read as one when N and First say how (as careful readers do); the
    // deviation makes the file one to rewrite.
    if (GetNameObjectFromDictionary(D, "Type", "", true) != "ObjStm") FPromptReassemble = true;
    int64_t N = GetIntObjectFromDictionary(D, "N", 0, true);
    int64_t First = GetIntObjectFromDictionary(D, "First", 0, true);
    S->FObjStreamNumber = AStreamObj;
    // An earlier attempt may have failed halfway and left partial lists; without clearing, the new
    // pairs would be appended to them.
    S->FObjNumbers.clear();
    S->FObjOffsets.clear();
    S->FObjs.clear();
    S->FDecompressed = DecodeStreamContent(*S, false);
    S->FDecompressedValid = true;
    const TBytes& Data = S->FDecompressed;
    // A pair takes at least four characters with its separators, and the last may lack one. The 11
    // bytes "1 0 2 3 4 5" hold three pairs, and 11 / 4 + 1 is 3. This rejects absurd counts before
    // the loop.
    if (N < 0 || First < 0 || First > static_cast<int64_t>(Data.size()) ||
        N > static_cast<int64_t>(Data.size() / 4 + 1))
      throw EOmPDFError(ZQ_PDF_ERROR_INVALID_OBJECT_STREAM, "Invalid object stream");
    TSpanStream Span(Data);
    TInput In(&Span);
    TOmPDFParser P(*this, In, true);
    for (int64_t K = 0; K < N; ++K) {
      TOmPDFObject* A = P.Read1Obj();
      TOmPDFObject* B = P.Read1Obj();
      if (!TOmPDFParser::IsIntNumber(A) || !TOmPDFParser::IsIntNumber(B))
        throw EOmPDFError(ZQ_PDF_ERROR_INVALID_OBJECT_STREAM, "Invalid object stream");
      S->FObjNumbers.push_back(ClampInt32(static_cast<TOmPDFReal*>(A)->GetInt64Value()));
      S->FObjOffsets.push_back(static_cast<TOmPDFReal*>(B)->GetInt64Value());
      DiscardRecent(A, B);
    }
    S->FObjFirst = First;
    // Members are parsed after the whole header has been read, because they move the same reader.
    // Unusable members are stored as null, so that FObjs keeps the same positions as FObjNumbers.
    for (size_t K = 0; K < S->FObjNumbers.size(); ++K) S->FObjs.push_back(ParseObjStmMember(*S, K, P, In));
    // Only a complete parse counts: a failed one is tried (and fails) again, never read as empty.
    S->FObjStmParsed = true;
  }
  // The index from the cross-reference entry is tried first, but the object number must match too.
  // Otherwise the loop below searches by number.
  if (AIndex >= 0 && static_cast<size_t>(AIndex) < S->FObjs.size() && S->FObjs[static_cast<size_t>(AIndex)] &&
      S->FObjs[static_cast<size_t>(AIndex)]->fObjN == AObjNumber)
    return S->FObjs[static_cast<size_t>(AIndex)];
  for (auto* Ind : S->FObjs)
    if (Ind && Ind->fObjN == AObjNumber) return Ind;
  // A member a full rewrite has written and freed is parsed again on its own.
  for (size_t K = 0; K < S->FObjs.size(); ++K)
    if (!S->FObjs[K] && S->FObjNumbers[K] == AObjNumber) {
      // The decoded bytes may have been dropped since the first parse, in which case the stream is
      // decoded again before its offsets are used.
      if (!S->FDecompressedValid) {
        S->FDecompressed = DecodeStreamContent(*S, false);
        S->FDecompressedValid = true;
      }
      TSpanStream Span(S->FDecompressed);
      TInput In(&Span);
      TOmPDFParser P(*this, In, true);
      S->FObjs[K] = ParseObjStmMember(*S, K, P, In);
      if (S->FObjs[K]) return S->FObjs[K];
    }
  return nullptr;
}

TOmPDFIndirect* TOmPDFFile::ParseObjStmMember(TOmPDFStream& AStream, size_t AIndex, TOmPDFParser& AParser,
                                              TInput& AIn) {
  int64_t Offset = AStream.FObjOffsets[AIndex];
  // Offsets in the header count from First: with First at 20, an offset of 15 means byte 35 of the
  // decoded data.
  int64_t At = AStream.FObjFirst + Offset;
  if (Offset < 0 || At >= static_cast<int64_t>(AStream.FDecompressed.size())) return nullptr;
  TOmPDFObject* Obj = nullptr;
  AIn.Seek(At);
  try {
    Obj = AParser.ReadValue();
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    // A damaged member gives null and does not spoil the others in the same stream.
    return nullptr;
  }
  // A stray closing token, a nested indirect object or a cross-reference section is not a value
  // that an object stream can hold.
  if (!Obj || PdfCast<TPDFEndA>(Obj) || PdfCast<TPDFEndD>(Obj) || PdfCast<TPDFEndObj>(Obj) ||
      PdfCast<TOmPDFIndirect>(Obj) || PdfCast<TOmPDFXRef>(Obj))
    return nullptr;
  if (Obj->sp_after.empty()) Obj->sp_after = BytesOf(FNewLine);
  auto* Ind = New<TOmPDFIndirect>();
  Ind->fObjN = AStream.FObjNumbers[AIndex];
  // Objects in an object stream have generation 0 by definition, so the header does not state one.
  Ind->fGenN = 0;
  Ind->FCompressed = true;
  // Stream number and index let ReleaseWritten find the slot in FObjs that has to be cleared when
  // this object is freed.
  Ind->FStreamObjNumber = AStream.FObjStreamNumber;
  Ind->FStreamObjIndex = static_cast<int32_t>(AIndex);
  Ind->fObj = Obj;
  Obj->FParent = Ind;
  Ind->FStale = true;
  return Ind;
}

TOmPDFIndirect* TOmPDFFile::LoadObjByRef(TStream* AStream, int32_t AObjNumber, int32_t AGenNumber) {
  (void)AStream;
  // A stream whose Length refers to the object being loaded (or an object stream inside itself)
  // would recurse without end: such a reference loads nothing.
  // Each load may start another (a Length held in a later object, an object stream whose Length
  // lies in another object stream): past a bound, the inner one loads nothing and a Length falls
  // back to the search for "endstream", so hostile chains cannot exhaust the stack.
  if (FLoading.size() >= static_cast<size_t>(std::max(FLimits.MaxNestedLoads, 1))) return nullptr;
  // The guard marks the object until this function returns, so the mark also covers the rebuild
  // and the second attempt.
  TLoadingGuard Guard(FLoading, ObjKey(AObjNumber, AGenNumber));
  if (!Guard.Active()) return nullptr;
  try {
    return LoadObjDirect(AObjNumber, AGenNumber);
  } catch (const EOmPDFParseError&) {
    // A table that has been rebuilt, or is being rebuilt, cannot be improved by another pass, so
    // the error goes to the caller.
    if (FXRefRebuilded || FRebuilding) throw;
  } catch (const EOmPDFSilentError&) {
    if (FXRefRebuilded || FRebuilding) throw;
  }
  RebuildXRef();
  // The second attempt lies outside the try block: if it fails with the rebuilt table, the error
  // is final.
  return LoadObjDirect(AObjNumber, AGenNumber);
}

// Links a reference to its object. The object hangs on the top-level reference with the same
// numbers, so other references to it share one instance; null means that nothing could be loaded.
TOmPDFIndirect* TOmPDFFile::LoadObject(TOmPDFRef& ARef) {
  int32_t N = ARef.GetObjNumber(), G = ARef.GetGenNumber();
  TOmPDFRef* Top = fRoot->Find(N, G);
  TOmPDFIndirect* Obj = nullptr;
  // A released shell counts as not loaded, so its content is read again from the file.
  if (Top && Top->GetLoaded() && !(Top->fObj && Top->fObj->FReleased)) {
    Obj = Top->fObj;
  } else {
    Obj = LoadObjByRef(fStream, N, G);
    // The rebuild may have replaced the top-level list.
    Top = fRoot->Find(N, G);
    if (Obj) {
      if (!Top) throw EOmPDFTypeError(ZQ_PDF_ERROR_INTERNAL_ERROR, "Internal error");
      if (Obj->GetObj()) Obj->GetObj()->SetParent(Obj);
      Obj->SetParent(Top);
      Top->SetObjLink(Obj);
    } else if (Top && Top != &ARef) {
      for (auto* E : fTouched)
        if (E->ObjN == N && E->GenN == G && Top->GetLoaded()) {
          Obj = Top->fObj;
          break;
        }
    }
  }
  // ARef may be some reference inside the document and not the top-level one, so it gets its own
  // link to the shared object.
  if (Obj) ARef.SetObjLink(Obj);
  return Obj;
}

// The order matters: the header gives the shift for the offsets, the cross-reference data gives
// entries and trailer, and the top-level list is built from those. Most objects are parsed later,
// when a reference asks for them.
void TOmPDFFile::Load() {
  InvalidateInput();
  FPromptReassemble = FXRefStreamsUsed = FContainsObjectStreams = FSkipObjLoadingFromObjStream = false;
  FHybrid = false;
  FHeaderOffset = 0;
  ReadDocumentVersion();
  ReadCrossRefs();
  // A trailer without a Root reference is as good as none: the objects tell where the catalog is.
  if (!HasRootReference() && !FXRefRebuilded) RebuildXRef();
  ReadRootObjs();
  ExtractXRefStmObject();
}

} // namespace zq
