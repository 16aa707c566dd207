// The writing side: incremental updates after the untouched original bytes and full rewrites
// (ISO 32000-1 §7.5.4, §7.5.6, §7.5.8).
#include "pdf/ZQPDFCore.h"

#include <algorithm>
#include <unordered_map>

#include "common/ZQStrUtils.h"
#include "pdf/internal/ZQPDFParser.h"

namespace zq {

namespace {

constexpr int64_t kMaxClassicOffset = 9999999999LL; // ten digits

// Fills the digits from the right into a fixed template, because every table line must be exactly
// 20 bytes for readers to find an entry by multiplication. Offset 1234 with generation 0 becomes
// "0000001234 00000 n". The digit loop would silently drop an eleventh digit, so the range check
// has to come first. A generation outside five digits is clamped instead of refused.
std::string InUseLine(int64_t AOffset, int32_t AGen) {
  if (AOffset > kMaxClassicOffset || AOffset < 0)
    throw EOmPDFError(ZQ_PDF_ERROR_LIMIT_EXCEEDED,
                      "Offset too large for a cross-reference table; a cross-reference stream is needed");
  char Line[21] = "0000000000 00000 n\r\n";
  for (int I = 9; I >= 0 && AOffset > 0; --I, AOffset /= 10) Line[I] = static_cast<char>('0' + AOffset % 10);
  int64_t G = std::clamp<int64_t>(AGen, 0, 99999);
  for (int I = 15; I >= 11 && G > 0; --I, G /= 10) Line[I] = static_cast<char>('0' + G % 10);
  return std::string(Line, 20);
}

// The link to the next free object is written as 0, so free entries point back to object 0 and
// form no longer chain.
std::string FreeLine(int32_t AGen) { return Format("0000000000 %05d f\r\n", AGen); }

// Generation 65535 marks a number that is not to be used again. The line serves as entry 0 and
// also as the filler for unused numbers in a full table.
constexpr std::string_view kFreeHead = "0000000000 65535 f\r\n";

// Smallest width from 1 to 8 that holds the value: 0 and 255 need 1 byte, 256 needs 2. The test N
// < 8 comes first because shifting a 64-bit value by 64 is undefined.
int BytesNeeded(uint64_t AValue) {
  int N = 1;
  while (N < 8 && (AValue >> (8 * N)) != 0) ++N;
  return N;
}

// Most significant byte first, as cross-reference streams require: 0x1234 at width 3 gives 00 12
// 34. A width below BytesNeeded would cut off the high bytes.
void PutBE(TBytes& AOut, uint64_t AValue, int AWidth) {
  for (int I = AWidth - 1; I >= 0; --I) AOut.push_back(static_cast<uint8_t>(AValue >> (8 * I)));
}

TOmPDFReal* NewInt(TOmPDFFile& AFile, int64_t AValue) {
  auto* N = AFile.New<TOmPDFReal>();
  N->SetIntValue(AValue);
  return N;
}

} // namespace

TStream* TOmPDFFile::CreateTemporaryStream() {
  TStream* S = nullptr;
  bool FreeOnClose = true;
  // The handler may supply its own stream and decide through FreeOnClose who deletes it. If it
  // leaves S null, a memory stream owned by this object is used, whatever the handler set the flag
  // to.
  if (fOnCreateTemporaryStream) fOnCreateTemporaryStream(*this, S, FreeOnClose);
  if (!S) {
    S = new TMemoryStream();
    FreeOnClose = true;
  }
  // The previous temporary stream is deleted only if this object owns it. The pointer and its
  // ownership flag must change together, or a later delete would hit a stream that belongs to the
  // handler.
  if (FFreeTempStream) delete FTempStream;
  FTempStream = S;
  FFreeTempStream = FreeOnClose;
  return S;
}

// The line break is added only when the object carries no trailing bytes of its own, so objects
// that kept their original ending do not gain an extra one.
void TOmPDFFile::WriteIndirect(TStream& AStream, TOmPDFIndirect& AObj) {
  AObj.Write(AStream, true);
  if (AObj.GetAfter().empty()) AStream.WriteString(FNewLine);
}

// Writes a classic table and its trailer in one of two layouts: subsections holding just the
// listed entries for an update, or one table for the whole document when ASingleSection is set.
// AList is reordered in place. ANoTail leaves out startxref, for a section that another one will
// point to. Offsets lose FWriteShift as they are written, so entries themselves hold plain stream
// positions.
void TOmPDFFile::WriteXrefTable(TStream& AStream, std::vector<TOmPDFXrefEntry*>& AList, bool ANoTail,
                                bool ASingleSection) {
  int64_t X = AStream.GetPosition();
  AStream.WriteString("xref\r\n");
  bool Wrote = false;
  if (!ASingleSection) {
    std::stable_sort(AList.begin(), AList.end(), XrefSortByGen);
    size_t I = 0;
    while (I < AList.size()) {
      // A run grows while neighbours in the sorted list have consecutive object numbers. Objects
      // 4, 5 and 9 give the subsections "4 2" and "9 1".
      size_t J = I + 1;
      while (J < AList.size() && AList[J]->ObjN == AList[J - 1]->ObjN + 1) ++J;
      int32_t First = AList[I]->ObjN;
      std::string Lines;
      int64_t Count = static_cast<int64_t>(J - I);
      // A run that starts at object 1 is widened to take in object 0, the head of the free list.
      // Objects 1 to 3 are thus written as "0 4" with the free head in front.
      if (First == 1) {
        First = 0;
        ++Count;
        Lines += kFreeHead;
      }
      for (size_t K = I; K < J; ++K)
        Lines += AList[K]->Ofs != 0 ? InUseLine(AList[K]->Ofs - FWriteShift, AList[K]->GenN)
                                    : FreeLine(AList[K]->GenN);
      AStream.WriteString(Format("%d %d\r\n", First, Count));
      AStream.WriteString(Lines);
      Wrote = true;
      I = J;
    }
  } else {
    // Sorting by number puts entries for the same object side by side, which the loop below relies
    // on to keep just the one with the highest generation. Numbers of 0 or less are dropped, since
    // entry 0 is written separately.
    std::stable_sort(AList.begin(), AList.end(), XrefSortByObj);
    std::vector<TOmPDFXrefEntry*> Best;
    for (auto* E : AList) {
      if (E->ObjN <= 0) continue;
      if (!Best.empty() && Best.back()->ObjN == E->ObjN) {
        if (E->GenN > Best.back()->GenN) Best.back() = E;
      } else {
        Best.push_back(E);
      }
    }
    int32_t Max = Best.empty() ? 0 : Best.back()->ObjN;
    std::string Lines(kFreeHead);
    // A full table costs 20 bytes per number up to Max, so it is used only while the gaps stay
    // modest. With 10 objects the limit is 2 * 10 + 1024 = 1044; a highest number of 1045 switches
    // to separate runs.
    if (static_cast<int64_t>(Max) <= 2 * static_cast<int64_t>(Best.size()) + 1024) {
      Lines.reserve(static_cast<size_t>(Max + 1) * 20);
      size_t K = 0;
      for (int32_t N = 1; N <= Max; ++N) {
        if (K < Best.size() && Best[K]->ObjN == N) {
          Lines += InUseLine(Best[K]->Ofs - FWriteShift, Best[K]->GenN);
          ++K;
        } else {
          // Gaps must be filled, because the position of a line within the subsection is what
          // gives it its object number.
          Lines += kFreeHead;
        }
      }
      AStream.WriteString(Format("0 %d\r\n", static_cast<int64_t>(Max) + 1));
      AStream.WriteString(Lines);
    } else {
      // Object numbers far apart: one subsection per run instead of millions of free lines.
      AStream.WriteString("0 1\r\n");
      AStream.WriteString(Lines);
      size_t I = 0;
      while (I < Best.size()) {
        size_t J = I + 1;
        while (J < Best.size() && Best[J]->ObjN == Best[J - 1]->ObjN + 1) ++J;
        std::string Run = Format("%d %d\r\n", Best[I]->ObjN, static_cast<int64_t>(J - I));
        for (size_t K = I; K < J; ++K) Run += InUseLine(Best[K]->Ofs - FWriteShift, Best[K]->GenN);
        AStream.WriteString(Run);
        I = J;
      }
    }
    Wrote = true;
    // The offsets a hybrid XRefStm names are stale after a rewrite.
    if (fTrailer) fTrailer->RemoveItemByName("XRefStm");
  }
  // A table needs at least one subsection header even with no entries. The hybrid save relies on
  // this when it writes a section that consists of little more than a trailer.
  if (!Wrote) AStream.WriteString("0 0\r\n");
  AStream.WriteString("trailer\r\n");
  if (fTrailer) AStream.WriteBuffer(fTrailer->GetData());
  if (!ANoTail) AStream.WriteString(Format("\r\nstartxref\r\n%d\r\n%%%%EOF", X - FWriteShift));
  AStream.WriteString("\r\n");
}

// Writes the entries as a cross-reference stream, which is itself a numbered object and lists
// itself. Returns the number it took, so that the hybrid save can mark it in the classic table.
// AList is sorted in place but gains no entry for the stream.
int32_t TOmPDFFile::WriteXrefStream(TStream& AStream, std::vector<TOmPDFXrefEntry*>& AList, bool ANoTail) {
  TOmPDFStream* S = CreateStream(*this);
  TOmPDFDictionary* D = S->GetDict();
  D->SetAfter(BytesOf(FNewLine));
  std::string SavedNewLine = FNewLine;
  FNewLine.clear();
  auto* Index = New<TOmPDFArray>();
  Index->SetBetween(BytesOf(" "));

  // P is recorded in the stream's own entry and again after startxref, so nothing may be written
  // to AStream between here and the object header further down.
  int64_t P = AStream.GetPosition();
  std::stable_sort(AList.begin(), AList.end(), XrefSortByObj);
  struct TRec {
    uint8_t Type;
    uint64_t F2, F3;
  };
  std::vector<TRec> Recs;
  int64_t M = 0;
  // Each entry gets its own Index pair with a count of 1, so numbers need not be consecutive:
  // objects 4 and 9 give "4 1 9 1". Records must be added in the same order as the pairs, because
  // a reader matches them by position.
  for (auto* E : AList) {
    Index->Add(NewInt(*this, E->ObjN));
    Index->Add(NewInt(*this, 1));
    if (E->FEntryType == etObjStream)
      Recs.push_back({2, static_cast<uint64_t>(E->FStreamObj), static_cast<uint64_t>(E->FStreamIndex)});
    else if (E->Ofs != 0)
      Recs.push_back({1, static_cast<uint64_t>(E->Ofs - FWriteShift), static_cast<uint64_t>(E->GenN)});
    else
      Recs.push_back({0, 0, static_cast<uint64_t>(E->GenN)});
    M = std::max<int64_t>(M, E->ObjN);
  }
  S->SetCR2(BytesOf(SavedNewLine));
  if (fTrailer) {
    // These keys describe an earlier stream's layout or are set anew below. Copying them would
    // make readers decode the new data with old widths or filters.
    static const std::string_view kSkip[] = {"Size", "Index", "W", "Length", "DecodeParms", "Filter", "Type"};
    for (int I = 0; I < fTrailer->GetCount(); ++I) {
      const std::string& Name = fTrailer->GetName(I);
      if (std::find(std::begin(kSkip), std::end(kSkip), Name) != std::end(kSkip)) continue;
      D->Add(Name, fTrailer->GetItem(I));
    }
    // The new number must lie above the trailer's Size as well as the listed entries, or it could
    // collide with an object that this update does not touch. With highest entry 12 and Size 40, M
    // becomes 39, the stream is object 40 and the new Size is 41.
    if (auto* Sz = PdfCast<TOmPDFReal>(fTrailer->GetItemByName("Size")))
      M = std::max<int64_t>(M, Sz->GetInt64Value() - 1);
  }
  if (M + 1 > INT32_MAX) throw EOmPDFError(ZQ_PDF_ERROR_LIMIT_EXCEEDED, "Object number out of range");
  Index->Add(NewInt(*this, M + 1));
  Index->Add(NewInt(*this, 1));
  Recs.push_back({1, static_cast<uint64_t>(P - FWriteShift), 0});
  // The object header, endobj and startxref lines below need the real line break again.
  FNewLine = SavedNewLine;

  // Field widths sized to the largest value (ISO 32000-1 §7.5.8.2).
  uint64_t Max2 = 0, Max3 = 0;
  for (auto& R : Recs) {
    Max2 = std::max(Max2, R.F2);
    Max3 = std::max(Max3, R.F3);
  }
  // One width per column serves all records. If the largest offset is 70000 and the largest third
  // field is 0, the widths are 1, 3 and 1, so each record takes 5 bytes.
  int W2 = BytesNeeded(Max2), W3 = BytesNeeded(Max3);
  TBytes Data;
  Data.reserve(Recs.size() * static_cast<size_t>(1 + W2 + W3));
  for (auto& R : Recs) {
    Data.push_back(R.Type);
    PutBE(Data, R.F2, W2);
    PutBE(Data, R.F3, W3);
  }
  S->SetStream(Data);
  Index->SetRender(true);
  D->Add("Index", Index);
  auto* W = New<TOmPDFArray>();
  W->SetBetween(BytesOf(" "));
  for (int V : {1, W2, W3}) W->Add(NewInt(*this, V));
  W->SetRender(true);
  D->Add("W", W);
  auto* Type = New<TOmPDFName>();
  Type->SetName("XRef");
  D->Add("Type", Type);
  D->Add("Size", NewInt(*this, M + 2));
  D->SetRender(true);

  AStream.WriteString(Format("%d 0 obj", M + 1) + FNewLine);
  S->SetAfter(BytesOf(FNewLine));
  S->Write(AStream, true);
  AStream.WriteString("endobj" + FNewLine);
  if (!ANoTail)
    AStream.WriteString("startxref" + FNewLine + IntToStr(P - FWriteShift) + FNewLine + "%%EOF\r\n");
  return static_cast<int32_t>(M + 1);
}

void TOmPDFFile::Save() {
  Progress(0);
  InvalidateInput();
  // An incremental save keeps the bytes in front of the header, and recorded offsets count from
  // the header: with FHeaderOffset 100, an object at position 5100 is recorded as 5000. A rewrite
  // starts at position 0 and needs no shift.
  FWriteShift = fAssembleType == atReassemble ? 0 : FHeaderOffset;
  if (fAssembleType == atReassemble)
    SaveReassemble();
  else
    SaveIncremental();
  FWriteShift = 0;
  InvalidateInput();
}

// Appends the touched objects first and the cross-reference section after them, since the section
// needs the offsets at which the objects landed. The trailer's Prev then links back to the
// previous section.
void TOmPDFFile::SaveIncremental() {
  TStream& Out = *fStream;
  int64_t Size = Out.GetSize();
  Out.Seek(Size, TSeekOrigin::soBeginning);
  uint8_t Last = 0;
  if (Size > 0) {
    Out.Seek(Size - 1, TSeekOrigin::soBeginning);
    Out.ReadBuffer(&Last, 1);
    Out.Seek(Size, TSeekOrigin::soBeginning);
  }
  // The existing data may end directly after %%EOF without a line break, and the first new object
  // must not run into that line.
  if (Last != '\r' && Last != '\n') Out.WriteString("\r");
  Out.WriteString(FNewLine);

  // One entry per object: marking an object twice must not write it twice.
  std::vector<TOmPDFXrefEntry*> Unique;
  std::unordered_map<uint64_t, size_t> Seen;
  for (auto* E : fTouched) {
    // The generation fills the upper 32 bits and the object number the lower ones, so 7 0 and 7 1
    // stay separate. For a repeated key the later entry replaces the earlier one but keeps its
    // place in the order.
    uint64_t Key =
        (static_cast<uint64_t>(static_cast<uint32_t>(E->GenN)) << 32) | static_cast<uint32_t>(E->ObjN);
    auto [It, New] = Seen.emplace(Key, Unique.size());
    if (New)
      Unique.push_back(E);
    else
      Unique[It->second] = E;
  }

  std::vector<TOmPDFXrefEntry*> List;
  for (size_t I = 0; I < Unique.size(); ++I) {
    TOmPDFXrefEntry* E = Unique[I];
    TOmPDFRef* R = fRoot->Find(E->ObjN, E->GenN);
    if (!R)
      throw EOmPDFError(ZQ_PDF_ERROR_INVALID_OBJECT_OR_GENERATION_NUMBER,
                        "Invalid object or generation number");
    // Offset 0 marks a freed object: no body is written and the entry is only listed as free.
    // Otherwise the entry is updated in place with its new position, taken before the object is
    // written.
    if (E->Ofs != 0) {
      TOmPDFIndirect* Obj = R->GetObj();
      if (!Obj)
        throw EOmPDFError(ZQ_PDF_ERROR_INVALID_OBJECT_OR_GENERATION_NUMBER,
                          "Invalid object or generation number");
      E->ObjN = Obj->GetObjNumber();
      E->GenN = Obj->GetGenNumber();
      E->Ofs = Out.GetPosition();
      WriteIndirect(Out, *Obj);
    }
    List.push_back(E);
    if (FOnProgress) Progress(static_cast<int>((I + 1) * 100 / Unique.size()));
  }

  if (fTrailer) {
    auto* Prev = NewInt(*this, fLastXrefPos);
    Prev->SetBetween(BytesOf(" "));
    fTrailer->SetItemByName("Prev", Prev);
    fTrailer->Refresh();
  }
  // A hybrid document has classic tables whose trailer also names a cross-reference stream. It
  // gets both kinds of section again, so that readers of either kind see the update.
  bool Hybrid = !FXRefStreamsUsed && fTrailer &&
                (FXRefStreamObj || PdfCast<TOmPDFReal>(fTrailer->GetItemByName("XRefStm")));
  if (FXRefStreamsUsed) {
    WriteXrefStream(Out, List, false);
  } else if (Hybrid) {
    // The old XRefStm must go before the stream is built, because WriteXrefStream copies the
    // remaining trailer entries. Three sections follow: the stream at P1, a table at P2 whose Prev
    // still leads to the older sections, and an empty table with the final startxref, which names
    // P1 as XRefStm and P2 as Prev.
    fTrailer->RemoveItemByName("XRefStm");
    int64_t P1 = Out.GetPosition();
    int32_t X = WriteXrefStream(Out, List, true);
    fTrailer->SetItemByName("Size", NewInt(*this, static_cast<int64_t>(X) + 1));
    int64_t P2 = Out.GetPosition();
    // The table lists the stream's own number as free. The entry is added only after the stream is
    // written, or the stream would list itself both as in use and as free.
    auto* Free = NewEntry();
    Free->ObjN = X;
    Free->GenN = 65535;
    Free->Ofs = 0;
    fTouched.push_back(Free);
    List.push_back(Free);
    WriteXrefTable(Out, List, true, false);
    fTrailer->SetItemByName("XRefStm", NewInt(*this, P1 - FWriteShift));
    // Prev may change only after the table at P2 has been written with the older link; set
    // earlier, that table would point to itself and the chain to older sections would be lost.
    auto* Prev = NewInt(*this, P2 - FWriteShift);
    fTrailer->SetItemByName("Prev", Prev);
    fTrailer->Refresh();
    std::vector<TOmPDFXrefEntry*> Empty;
    WriteXrefTable(Out, Empty, false, false);
  } else {
    WriteXrefTable(Out, List, false, false);
  }
  if (auto* F = dynamic_cast<TFileStream*>(&Out)) F->Flush();
  Progress(100);
}

// Writes each readable object as a plain one and adds an entry for it. A false result means that
// reading an object caused the cross-reference table to be rebuilt: output and entries are then
// incomplete, and the caller must discard both and start again.
bool TOmPDFFile::WriteAllObjects(TStream& AOut, std::vector<TOmPDFXrefEntry*>& AEntries, bool ARelease) {
  const bool WasRebuilt = FXRefRebuilded;
  fRoot->MakeAll();
  std::vector<TOmPDFRef*> Refs = fRoot->Sorted();
  AEntries.reserve(Refs.size());
  // Object streams whose members are all written as plain objects are left out (a classic table
  // cannot point into them, so they would only hold second copies); Pending counts each stream's
  // members not written yet. Streams are written, if at all, after every plain object.
  std::unordered_map<int32_t, int64_t> Pending;
  for (TOmPDFRef* R : Refs)
    if (TOmPDFXrefEntry* X = FXrefs->FindEntry(R->fObjN, R->fGenN); X && X->FEntryType == etObjStream)
      ++Pending[X->FStreamObj];
  std::vector<TOmPDFRef*> ObjectStreams;
  auto WriteOne = [&](TOmPDFRef* ARef) -> bool {
    TOmPDFIndirect* Obj = nullptr;
    try {
      // An object that exists but cannot be read fails the rewrite: dropping it would lose data.
      Obj = ARef->GetObj();
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      // The error is swallowed only if this very read set off the rebuild; the check below then
      // ends the pass. Any other failure goes to the caller.
      if (WasRebuilt || !FXRefRebuilded) throw;
    }
    if (!WasRebuilt && FXRefRebuilded) return false;
    if (!Obj) return true;
    // Cross-reference streams describe the source's layout, which the new table replaces.
    if (auto* S = PdfCast<TOmPDFStream>(Obj->GetObj());
        S && S->GetDict() && GetNameObjectFromDictionary(S->GetDict(), "Type", "", false) == "XRef") {
      if (ARelease) ReleaseWritten(*ARef, *Obj);
      return true;
    }
    auto* E = NewEntry();
    E->ObjN = Obj->GetObjNumber();
    E->GenN = Obj->GetGenNumber();
    E->Ofs = AOut.GetPosition();
    WriteIndirect(AOut, *Obj);
    AEntries.push_back(E);
    // With members 5, 6 and 7 in object stream 20, the count falls from 3 to 0 and stream 20 is
    // left out. A member that yields no object is not counted down, so the stream is still
    // written.
    if (Obj->FCompressed) --Pending[Obj->FStreamObjNumber];
    if (ARelease) {
      ReleaseWritten(*ARef, *Obj);
    } else {
      // The written text is regenerated on demand; holding it for every object would double the
      // memory a rewrite needs.
      TBytes().swap(Obj->FData);
      Obj->FStale = true;
      if (auto* C = dynamic_cast<TOmPDFCpxObj*>(Obj->GetObj()); C && !PdfCast<TOmPDFStream>(C)) {
        TBytes().swap(C->FData);
        C->FStale = true;
      }
    }
    return true;
  };
  for (size_t I = 0; I < Refs.size(); ++I) {
    // Object streams have generation 0. They wait until the end because their counts are final
    // only once all the other objects have been handled.
    if (Refs[I]->fGenN == 0 && Pending.count(Refs[I]->fObjN)) {
      ObjectStreams.push_back(Refs[I]);
      continue;
    }
    if (!WriteOne(Refs[I])) return false;
    if (FOnProgress) Progress(static_cast<int>((I + 1) * 100 / Refs.size()));
  }
  for (TOmPDFRef* R : ObjectStreams)
    if (Pending[R->fObjN] > 0 && !WriteOne(R)) return false;
  return true;
}

void TOmPDFFile::SaveReassemble() {
  // The result is built in a temporary stream because objects are still being loaded from the
  // source while it grows.
  TStream& Out = *CreateTemporaryStream();
  Out.SetSize(0);
  Out.Seek(0, TSeekOrigin::soBeginning);
  if (fVersion > 0) {
    // The minor version may be stored as tens or as units: 170 and 107 both give 1.7, and 200
    // gives 2.0.
    int Minor = fVersion % 100;
    if (Minor % 10 == 0) Minor /= 10;
    Out.WriteString(Format("%%PDF-%d.%d", fVersion / 100, Minor) + FNewLine);
  } else {
    Out.WriteString(std::string(FXRefStreamsUsed ? "%PDF-1.5" : "%PDF-1.4") + FNewLine);
  }
  // Four bytes above 127 in a comment tell transfer tools that the data is binary.
  Out.WriteString("%\xE2\xE3\xCF\xD3" + FNewLine);
  const int64_t BodyStart = Out.GetPosition();
  // Objects are freed once written only when the source stays as it is, so that a reference
  // followed later can load them again.
  const bool Release = FKeepReassembledInTemporary;
  std::vector<TOmPDFXrefEntry*> Entries;
  // A table that has to be rebuilt while the objects are written changes what is written: the
  // pass starts again from the rebuilt table (that happens at most once).
  for (bool Again = true; Again;) {
    Again = false;
    const bool WasRebuilt = FXRefRebuilded;
    // Cuts off what an abandoned pass wrote, while the header before BodyStart stays.
    Out.SetSize(BodyStart);
    Out.Seek(BodyStart, TSeekOrigin::soBeginning);
    Entries.clear();
    // A rewrite without the document catalog would be no document at all.
    bool HasCatalog = false;
    // Resolving the catalog can itself set off a rebuild, so it is checked in the same way as the
    // object pass.
    try {
      HasCatalog = fTrailer && PdfCast<TOmPDFDictionary>(ResolveItem(fTrailer, "Root"));
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      if (WasRebuilt || !FXRefRebuilded) throw;
    }
    if (!WasRebuilt && FXRefRebuilded) {
      Again = true;
      continue;
    }
    if (!HasCatalog) throw EOmPDFParseError(ZQ_PDF_ERROR_BAD_TRAILER, "Bad document trailer");
    Again = !WriteAllObjects(Out, Entries, Release) && !WasRebuilt;
  }
  if (fTrailer) {
    // A rewrite has one section: links to earlier sections and the entries that described a
    // cross-reference stream would point at data that is not there.
    bool FromStream = GetNameObjectFromDictionary(fTrailer, "Type", "", false) == "XRef";
    fTrailer->RemoveItemByName("Prev");
    if (FromStream)
      for (const char* Key : {"Type", "W", "Index", "Filter", "DecodeParms", "Length"})
        fTrailer->RemoveItemByName(Key);
    int32_t Max = 0;
    for (auto* E : Entries) Max = std::max(Max, E->ObjN);
    // Size is one more than the highest number written, so 57 gives 58. It has to be set before
    // WriteXrefTable, which writes the trailer together with the table.
    fTrailer->SetItemByName("Size", NewInt(*this, static_cast<int64_t>(Max) + 1));
    if (FromStream) fTrailer->SetBefore(BytesOf(FNewLine));
  }
  WriteXrefTable(Out, Entries, false, true);
  Out.SetSize(Out.GetPosition());
  if (auto* F = dynamic_cast<TFileStream*>(&Out)) F->Flush();
  Progress(100);
  // The source stays untouched and the finished rewrite remains in FTempStream.
  if (FKeepReassembledInTemporary) return;
  // The source is overwritten only at this point, so an error while objects are being written
  // comes before the first change made here.
  fStream->SetSize(Out.GetSize());
  fStream->Seek(0, TSeekOrigin::soBeginning);
  Out.Seek(0, TSeekOrigin::soBeginning);
  fStream->CopyFrom(Out, Out.GetSize());
  if (FFreeTempStream) delete FTempStream;
  // Clearing the pointer and the flag keeps the next CreateTemporaryStream from deleting the same
  // stream again.
  FTempStream = nullptr;
  FFreeTempStream = false;
}

} // namespace zq
