// Signature entries: the signature dictionary with its placeholders, the certification and lock
// references, the field lock, and the checks of a signature read from the file
// (ISO 32000-1 §12.8.1, Tables 252 to 254, and §12.7.4.5 for the lock).
#include "pdf/ZQPDF.h"

#include <algorithm>
#include <cstring>

#include "common/ZQStrUtils.h"
#include "pdf/internal/ZQPDFDocUtils.h"

namespace zq {

using namespace pdfdoc;

namespace {

// The spaces after each zero leave room to write larger numbers over them later without changing
// the length of the array or moving the bytes that follow it.
constexpr std::string_view kByteRangePlaceholder = "[0          0          0          0          ]";

// Returns null for fmaUnknown, and the callers then leave the Action entry out instead of writing
// an invented name.
const char* ActionName(TZQPDFFieldMDPAction AAction) {
  switch (AAction) {
  case fmaAll:
    return "All";
  case fmaInclude:
    return "Include";
  case fmaExclude:
    return "Exclude";
  default:
    return nullptr;
  }
}

// An empty list adds no Fields key at all, so the dictionary never carries an empty array.
void AddFieldNames(TOmPDFDictionary& ADict, const std::vector<std::string>& ANames) {
  if (ANames.empty()) return;
  TOmPDFArray* A = NewArray(ADict.GetFile());
  for (const auto& N : ANames) AddStringObjectToArray(A, EncodeTextString(N), seBinary);
  CompactItems(A);
  ADict.Add("Fields", A);
}

} // namespace

namespace pdfdoc {

// Serves any dictionary with Action, Fields and P; LoadFromDictionary passes it the
// TransformParams. All three outputs are overwritten, so nothing from an earlier read survives
// when a key is missing.
void ReadFieldLock(TOmPDFDictionary& ADict, TZQPDFFieldMDPAction& AAction, std::vector<std::string>& AFields,
                   int32_t& AP) {
  // PDF 2.0's P: the changes the document allows once the field is signed (ISO 32000-2 Table 236).
  auto* P = PdfCast<TOmPDFReal>(ResolveItem(&ADict, "P"));
  // Zero means that P is absent, and the writers below emit the lock's P only when it is above
  // zero. A present value is forced into range: 7 becomes 3 and -1 becomes 1.
  AP = P ? std::clamp(P->GetIntValue(), 1, 3) : 0;
  const std::string A = GetNameObjectFromDictionary(&ADict, "Action", "", false);
  AAction = A == "All" ? fmaAll : A == "Include" ? fmaInclude : A == "Exclude" ? fmaExclude : fmaUnknown;
  AFields.clear();
  auto* Fields = dynamic_cast<TOmPDFArray*>(ResolveItem(&ADict, "Fields"));
  // A missing Fields array ends the loop at once. Elements may be references, so each is resolved
  // first, and those that are not strings are skipped.
  for (int I = 0; Fields && I < Fields->GetCount(); ++I)
    if (auto* S = PdfCast<TOmPDFString>(Resolve(Fields->GetItem(I))))
      AFields.push_back(DecodeTextString(BytesOf(S->GetStr())));
}

} // namespace pdfdoc

// ---- references ----

TOmPDFDictionary* TOmPDFSigRefEntry::CreateDict(TOmPDFDocument& ADocument) {
  // The dictionary is built for WriteSignatureDictionary, which puts it in the Reference array.
  // The transform method decides which parameters are written; the digest entries and Data follow
  // for every method.
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFDictionary* D = NewDict(F);
  D->AddName("Type", "SigRef", false);
  switch (FTransformMethod) {
  case tmDocMDP: {
    D->AddName("TransformMethod", "DocMDP", false);
    TOmPDFDictionary* P = NewDict(F);
    P->AddName("Type", "TransformParams", false);
    P->AddInt("P", false, FP);
    // WriteSignatureDictionary leaves FV unset on the entries it makes, so they get the fallback
    // version name.
    P->AddName("V", FV.empty() ? "1.2" : FV, false);
    D->Add("TransformParams", P);
    break;
  }
  case tmFieldMDP: {
    D->AddName("TransformMethod", "FieldMDP", false);
    TOmPDFDictionary* P = NewDict(F);
    P->AddName("Type", "TransformParams", false);
    P->AddName("V", FV.empty() ? "1.2" : FV, false);
    if (const char* A = ActionName(FAction)) P->AddName("Action", A, false);
    AddFieldNames(*P, FFields);
    if (FLockP > 0) P->AddInt("P", false, FLockP);
    // The field lock parameters become an indirect object of their own and are linked by
    // reference, while the DocMDP parameters above stay inline.
    TOmPDFIndirect* PObj = ADocument.CreateIndirectObject(P);
    D->Add("TransformParams", ADocument.CreateReference(*PObj));
    break;
  }
  case tmUR:
    D->AddName("TransformMethod", "UR", false);
    break;
  case tmUR3:
    D->AddName("TransformMethod", "UR3", false);
    break;
  default:
    D->AddName("TransformMethod", "Identity", false);
    break;
  }
  // Room for the real location and value, written once the update's offsets are known.
  TOmPDFObject* Location = F.ParseValue(BytesOf("[0 0]"));
  // The padding after the array gives longer numbers space to grow: with the five characters of
  // "[0 0]" there are 25 to fill before the line end.
  Location->SetAfter(BytesOf(std::string(20, ' ') + F.GetNewLine()));
  D->Add("DigestLocation", Location);
  // As many spaces as the digest has hex digits: the placeholder holds the digest as hex text.
  const size_t DigestSize = FDigestMethod == dmMD5 ? 32 : 40;
  D->AddString("DigestValue", std::string(DigestSize, ' '), false, seHexadecimal);
  D->AddName("DigestMethod", FDigestMethod == dmMD5 ? "MD5" : "SHA1", false);
  if (FData)
    if (TOmPDFIndirect* I = [&]() -> TOmPDFIndirect* {
          // A reference can only point at an indirect object, so the search starts at FData itself
          // and climbs through its parents to the nearest one that is.
          for (TOmPDFObject* O = FData; O; O = O->GetParent())
            if (auto* Ind = PdfCast<TOmPDFIndirect>(O)) return Ind;
          return nullptr;
        }())
      D->Add("Data", ADocument.CreateReference(*I));
  // Without FData, or when no indirect object encloses it, the reference covers the document
  // catalog through the trailer's Root. If Root is not a reference, Data is left out.
  if (!D->GetItemByName("Data"))
    if (auto* Root = PdfCast<TOmPDFRef>(F.GetTrailer() ? F.GetTrailer()->GetItemByName("Root") : nullptr))
      D->Add("Data", ADocument.CreateReference(Root->GetObjNumber(), Root->GetGenNumber()));
  return D;
}

// Without TransformParams, FP, FV and the lock fields keep the values they had before the call.
void TOmPDFSigRefEntry::LoadFromDictionary(TOmPDFDictionary& ADictionary) {
  const std::string Method = GetNameObjectFromDictionary(&ADictionary, "TransformMethod", "", false);
  FTransformMethod = Method == "DocMDP"     ? tmDocMDP
                     : Method == "FieldMDP" ? tmFieldMDP
                     : Method == "UR"       ? tmUR
                     : Method == "UR3"      ? tmUR3
                     : Method == "Identity" ? tmIdentity
                                            : tmUnknown;
  const std::string Digest = GetNameObjectFromDictionary(&ADictionary, "DigestMethod", "", false);
  FDigestMethod = Digest == "MD5" ? dmMD5 : Digest == "SHA1" ? dmSHA1 : dmUnknown;
  FDigestValue = GetStringObjectFromDictionary(&ADictionary, "DigestValue", false);
  // This points into the document's object tree, which is why DetachObjects has to clear it.
  FData = ResolveItem(&ADictionary, "Data");
  if (auto* P = PdfCast<TOmPDFDictionary>(ResolveItem(&ADictionary, "TransformParams"))) {
    FP = GetIntObjectFromDictionary(P, "P", 2, false);
    FV = GetNameObjectFromDictionary(P, "V", "", false);
    // P is read twice with different rules: without the key FP becomes 2 while FLockP becomes 0,
    // so only FLockP shows whether the file had the entry.
    pdfdoc::ReadFieldLock(*P, FAction, FFields, FLockP);
  }
}

// ---- the entry ----

TOmPDFSignature::TOmPDFSignature(TOmPDFDocument& AOwner) : FOwner(&AOwner) {}

TOmPDFSignature::~TOmPDFSignature() = default;

// Drops the pointers into the document's object tree but keeps the plain values, such as the
// names, the byte ranges and the reference entries. CheckSignedVersion throws afterwards, because
// it needs FContentsObj.
void TOmPDFSignature::DetachObjects() noexcept {
  FObject = nullptr;
  FObjectIndirect = nullptr;
  FFieldObject = nullptr;
  FSigDict = nullptr;
  FSigIndirect = nullptr;
  FContentsObj = nullptr;
  FByteRangeObj = nullptr;
  FExplicitElement = nullptr;
  for (auto& R : FSigRefEntries) R->FData = nullptr;
}

// Null is accepted and removes the handler; Validate then throws until another is set. A real
// handler is given the owning document straight away.
void TOmPDFSignature::SetHandler(TOmPDFSecurityHandler* AValue) {
  FHandler = AValue;
  if (FHandler) FHandler->SetDocument(FOwner);
}

// Counted in signature bytes, not hex digits, and added to the handler's estimate when the
// dictionary is written.
void TOmPDFSignature::SetExtraSpace(int32_t AValue) {
  if (AValue < 0)
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_EXTRA_SPACE,
                               "The extra space of a signature cannot be negative");
  FExtraSpace = AValue;
}

// Each entry has its own allocation, so the returned reference survives later additions. It ends
// when the entry is deleted or when WriteSignatureDictionary rebuilds the list.
TOmPDFSigRefEntry& TOmPDFSignature::AddEntry() {
  FSigRefEntries.push_back(std::make_unique<TOmPDFSigRefEntry>());
  return *FSigRefEntries.back();
}

void TOmPDFSignature::DeleteEntry(int AIndex) {
  // Called only for its range check, which throws before the erase can use a bad index.
  GetSigRefEntry(AIndex);
  FSigRefEntries.erase(FSigRefEntries.begin() + AIndex);
}

TOmPDFSigRefEntry& TOmPDFSignature::GetSigRefEntry(int AIndex) {
  if (AIndex < 0 || AIndex >= GetSigRefEntryCount())
    throw EOmPDFError(ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS, Format("Index out of bounds (%d)", AIndex));
  return *FSigRefEntries[static_cast<size_t>(AIndex)];
}

// A handler must be set before this call. It fills the dictionary first; then come the
// placeholders for Contents and ByteRange, the descriptive texts and the references. The two
// placeholder objects are remembered in members so that they can be found again later.
void TOmPDFSignature::WriteSignatureDictionary(TOmPDFDictionary& ADict) {
  TOmPDFDocument& Doc = *FOwner;
  TOmPDFFile& F = Doc.GetPDFFile();
  FHandler->SaveCustomSignatureProps(ADict);
  FHandler->SaveBaseSignatureProps(ADict);
  // The handler may have written a Type of its own, which is kept.
  if (!ADict.GetItemByName("Type")) ADict.AddName("Type", "Sig", false);

  const int32_t Estimate = FHandler->GetEstimatedSignatureSize(false);
  if (Estimate <= 0)
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_EMPTY_SIGNATURE,
                               "The handler reserved no room for the signature");
  // With an estimate of 8000 and an extra space of 200, 8200 zero bytes are reserved. In
  // hexadecimal they take 16400 digits between the angle brackets.
  FReservedSize = Estimate + FExtraSpace;
  auto* Contents = F.New<TOmPDFString>();
  Contents->SetEncoding(seHexadecimal);
  Contents->SetStr(std::string(static_cast<size_t>(FReservedSize), '\0'));
  ADict.Add("Contents", Contents);
  FContentsObj = Contents;

  auto* Range = F.New<TOmPDFArray>();
  // The text is set as raw data because building the array from number objects would lose the
  // padding.
  Range->SetData(BytesOf(kByteRangePlaceholder));
  Range->SetAfter(BytesOf("\r\n"));
  ADict.Add("ByteRange", Range);
  FByteRangeObj = Range;

  const TPDFStringEncoding Enc = FUseHexEncoding ? seHexadecimal : seBinary;
  auto AddText = [&](std::string_view AKey, const std::string& AValue) {
    if (!AValue.empty()) AddStringObjectToDictionary(&ADict, AKey, EncodeTextString(AValue), Enc);
  };
  if (!FAuthorName.empty())
    AddText("Name", FAuthorName);
  else if (!FOptions.Contains(psoSuppressEmptyAuthorName))
    AddText("Name", "Not specified");
  // An unset signing time is the moment of signing.
  if (FSigningTime == 0) FSigningTime = Doc.Now();
  // The time was stored in the member above, so the signature object reports the same moment that
  // goes into the file.
  ADict.AddString("M", EncodePDFDate(Doc.GetAssemblyOptions().Contains(aoAdjustTimesToUTC), FSigningTime),
                  false, seBinary);
  AddText("Location", FLocation);
  AddText("Reason", FReason);
  AddText("ContactInfo", FContactInfo);

  // Entries from a loaded file or an earlier write are dropped, otherwise the Reference array
  // would hold them alongside the new ones.
  FSigRefEntries.clear();
  if (FSignatureType == stMDP) {
    if (FExplicitElementSignature) {
      TOmPDFSigRefEntry& R = AddEntry();
      R.FTransformMethod = tmFieldMDP;
      R.FDigestMethod = FMDPHashAlgorithm;
      R.FAction = fmaAll;
      // Data will point at the chosen element. The certification branch below leaves FData null,
      // so its entries refer to the catalog.
      R.FData = FExplicitElement;
    } else {
      TOmPDFSigRefEntry& D = AddEntry();
      D.FTransformMethod = tmDocMDP;
      D.FDigestMethod = FMDPHashAlgorithm;
      // The widest permission wins: comments give 3 even when form filling is not listed, form
      // filling alone gives 2, and neither gives 1.
      D.FP = FAllowedChanges.Contains(sacComment) ? 3 : FAllowedChanges.Contains(sacFillInForms) ? 2 : 1;
      TOmPDFSigRefEntry& L = AddEntry();
      L.FTransformMethod = tmFieldMDP;
      L.FDigestMethod = FMDPHashAlgorithm;
      // With no lock requested, a certification still locks one field, its own signature field.
      if (FLockAction == fmaUnknown) {
        L.FAction = fmaInclude;
        L.FFields = {FSignatureName};
      } else {
        L.FAction = FLockAction;
        L.FFields = FLockFields;
        L.FLockP = FLockP;
      }
    }
  } else if (FSignatureType == stDocument && FLockAction != fmaUnknown) {
    // An ordinary document signature gets a reference only when a lock was asked for, and then
    // just the field lock without a DocMDP entry.
    TOmPDFSigRefEntry& L = AddEntry();
    L.FTransformMethod = tmFieldMDP;
    L.FDigestMethod = FMDPHashAlgorithm;
    L.FData = FExplicitElement;
    L.FAction = FLockAction;
    L.FFields = FLockFields;
    L.FLockP = FLockP;
  }
  if (!FSigRefEntries.empty()) {
    TOmPDFArray* Refs = NewArray(F);
    for (auto& R : FSigRefEntries) Refs->Add(R->CreateDict(Doc));
    CompactItems(Refs);
    ADict.Add("Reference", Refs);
  }
  if (!FCustomData.empty())
    AddStringObjectToDictionary(&ADict, Doc.GetSignatureCustomDataName(), FCustomData, FCustomDataEncoding);
}

// Applies the same case split as WriteSignatureDictionary, so the choice of locked fields has to
// be changed in both. Returns null when the signature locks nothing, and the caller has to attach
// the dictionary otherwise.
TOmPDFDictionary* TOmPDFSignature::BuildLockDictionary() {
  TOmPDFFile& F = FOwner->GetPDFFile();
  TOmPDFDictionary* D = nullptr;
  if (FSignatureType == stMDP) {
    D = NewDict(F);
    if (FExplicitElementSignature) {
      D->AddName("Action", "All", false);
      D->AddInt("P", false, 1);
    } else if (FLockAction == fmaUnknown) {
      D->AddName("Action", "Include", false);
      AddFieldNames(*D, {FSignatureName});
    } else {
      if (const char* A = ActionName(FLockAction)) D->AddName("Action", A, false);
      AddFieldNames(*D, FLockFields);
    }
  } else if (FSignatureType == stDocument && FLockAction != fmaUnknown) {
    D = NewDict(F);
    if (const char* A = ActionName(FLockAction)) D->AddName("Action", A, false);
    AddFieldNames(*D, FLockFields);
    if (FLockP > 0) D->AddInt("P", false, FLockP);
  }
  if (D) D->AddName("Type", "SigFieldLock", false);
  return D;
}

// ---- checks of a read signature ----

bool TOmPDFSignature::Validate(bool AMDPLiberalMode) {
  // Cleared first, so that the exceptions for a missing handler or document do not leave the
  // result of an earlier call behind.
  FValid = false;
  if (!FHandler)
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_NO_SECURITY_HANDLER, "No security handler available");
  // Relies on the order of the enum: types from stObject on are not hashed over byte ranges here,
  // and for them the result stays false.
  if (FSignatureType < stObject) {
    if (!FOwner->GetOpened() || !FOwner->GetStream())
      throw EOmPDFSignatureError(ZQ_PDF_ERROR_DOCUMENT_NOT_AVAILABLE, "Document not available");
    // The handler must be prepared before HashByteRanges, which works through it.
    FHandler->InitializeVerifying(FOwner->GetPDFFile());
    TBytes Digest;
    FOwner->HashByteRanges(*FHandler, FByteRanges, Digest);
    // An empty digest counts as a failure and never reaches the handler's check.
    FValid = !Digest.empty() && FHandler->ValidateHash(Digest);
  }
  if (FValid && FSignatureType == stMDP) {
    if (FSigRefEntries.empty())
      throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_SIGNATURE_REFERENCE, "Invalid signature reference");
    if (!FOwner->DocumentSupportsMDP())
      throw EOmPDFSignatureError(ZQ_PDF_ERROR_UNSUPPORTED_DOCUMENT_FORMAT, "Unsupported document format");
    // Liberal mode skips only the digests of the single references; the byte range hash, the
    // presence of references and the document's support for MDP are still required.
    if (!AMDPLiberalMode)
      for (auto& R : FSigRefEntries) {
        // References written without a digest (DigestValue is optional since PDF 1.5) are not checked.
        if (R->FDigestValue.empty()) continue;
        if (R->FDigestMethod == dmUnknown)
          throw EOmPDFSignatureError(ZQ_PDF_ERROR_UNSUPPORTED_DIGEST_ALGORITHM,
                                     "Unsupported digest algorithm");
        // The loaded value is compared as bytes, hence 16 and 20 here against the 32 and 40 digits
        // in CreateDict. A wrong length is reported as an error, not as a mismatch.
        if (R->FDigestValue.size() != (R->FDigestMethod == dmMD5 ? 16u : 20u))
          throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_DIGEST, "Invalid digest");
        TBytes Computed;
        FHandler->CalculateObjectHash(*this, *R, Computed);
        R->FValid = EqualBytes(Computed, R->FDigestValue);
        // A mismatch does not end the loop, so the following references still get their own
        // result.
        if (!R->FValid) FValid = false;
      }
  }
  return FValid;
}

void TOmPDFSignature::CheckContentsIsTheGap(int64_t AGapStart, int64_t AGapEnd) {
  // The bytes left out of the signature must be exactly this dictionary's own Contents token,
  // a hex string: else the gap can hide other objects (a second dictionary with the same value
  // as a literal string, a new cross-reference section) behind unchanged signed bytes. A value
  // that is indirect, literal, or read from an object stream has no such token in the file.
  auto* Dict = PdfCast<TOmPDFDictionary>(FObject);
  // The item is taken without resolving it, so an indirect Contents shows up as a reference and
  // fails the identity test below.
  TOmPDFObject* Item = Dict ? Dict->GetItemByName("Contents") : nullptr;
  if (!Item || Item != FContentsObj || FContentsObj->GetEncoding() != seHexadecimal)
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_SIGNATURE_CONTENTS,
                               "Invalid signature contents: not a direct hexadecimal string");
  const TOmPDFIndirect* Holder = nullptr;
  // Finds the nearest enclosing indirect object, which tells whether the dictionary came from an
  // object stream, where offsets are not positions in the file.
  for (TOmPDFObject* O = FObject; O && !Holder; O = O->GetParent()) Holder = PdfCast<TOmPDFIndirect>(O);
  auto Fail = [] {
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_BYTE_RANGE_NOT_ENTIRE_DOCUMENT,
                               "The byte range's gap is not the signature's Contents");
  };
  if (!Holder || Holder->GetCompressed() || FContentsObj->GetOrigOffset() != AGapStart) Fail();
  // The token starts at the gap; with nothing but hex digits and white space inside, its
  // closing ">" is the gap's last byte.
  constexpr int64_t kChunk = 64 * 1024;
  // Reading in pieces keeps memory use small however large the gap is. A short read fails the
  // check.
  for (int64_t At = AGapStart; At < AGapEnd; At += kChunk) {
    const size_t Count = static_cast<size_t>(std::min(kChunk, AGapEnd - At));
    const TBytes Part = FOwner->ReadAt(At, Count);
    if (Part.size() != Count) Fail();
    for (size_t I = 0; I < Count; ++I) {
      const int64_t Pos = At + static_cast<int64_t>(I);
      const uint8_t B = Part[I];
      // AGapEnd is exclusive. For a gap from 100 to 106 holding "<30 8>", byte 100 must be "<",
      // byte 105 must be ">", and the four between must be hex digits or white space. An earlier
      // ">" fails, as the string would end there.
      const bool Ok = Pos == AGapStart ? B == '<' : Pos == AGapEnd - 1 ? B == '>' : ishex(B) || cndSps(B);
      if (!Ok) Fail();
    }
  }
}

// Checks the shape of the ranges, then the gap, then the end of the revision. The outputs receive
// the gap's bounds only after everything has passed; any failure throws. No hash is computed here,
// that is left to Validate.
void TOmPDFSignature::CheckSignedVersion(int64_t& AContentsStart, int64_t& AContentsEnd) {
  if (!FOwner->GetOpened())
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_DOCUMENT_NOT_OPENED, "Document is not opened");
  if (!FContentsObj)
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_SIGNATURE_CONTENTS, "Invalid signature contents");
  if (FByteRanges.size() != 2)
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_INVALID_SIGNATURE_BYTE_RANGE, "Invalid signature byte range");
  const int64_t Size = FOwner->GetStream()->GetSize();
  const auto [S1, C1] = FByteRanges[0];
  const auto [S2, C2] = FByteRanges[1];
  auto Fail = [] {
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_BYTE_RANGE_NOT_ENTIRE_DOCUMENT,
                               "Byte range does not cover the entire document");
  };
  // The gap needs at least two bytes for "<>". S2 is compared with Size before the subtraction,
  // and the sum S2 + C2 is not formed until it is known to fit. With a size of 1000, ranges 0/300
  // and 500/500 pass, while 500/501 fails.
  if (S1 != 0 || C1 < 0 || S2 < C1 + 2 || C2 < 0 || S2 > Size || C2 > Size - S2) Fail();
  CheckContentsIsTheGap(C1, S2);
  // A revision ends with its end-of-file marker (ISO 32000-1 §7.5.5).
  const int64_t End = S2 + C2;
  if (End < Size) {
    // Looks at no more than the last 64 bytes of the revision and never reaches back into the gap.
    const int64_t From = std::max<int64_t>(S2, End - 64);
    const std::string Tail = StringOf(FOwner->ReadAt(From, static_cast<size_t>(End - From)));
    const size_t Mark = Tail.rfind("%%EOF");
    // The 5 is the length of the marker, after which only white space may follow up to the end of
    // the revision.
    if (Mark == std::string::npos || Tail.find_first_not_of("\r\n \t\f", Mark + 5) != std::string::npos)
      Fail();
  }
  AContentsStart = C1;
  AContentsEnd = S2;
}

// Copies everything from the start to the end of the second range, the gap included, so the result
// is the complete signed revision. The check comes first, so nothing is written when it fails. The
// source position is put back after the copy.
void TOmPDFSignature::GetSignedVersion(TStream& AStream) {
  int64_t A = 0, B = 0;
  CheckSignedVersion(A, B);
  TStream& S = *FOwner->GetStream();
  const int64_t Saved = S.GetPosition();
  S.SetPosition(0);
  AStream.CopyFrom(S, FByteRanges[1].first + FByteRanges[1].second);
  S.SetPosition(Saved);
}

bool TOmPDFSignature::CoversSignedRevision() { return SignedRevisionProblem().empty(); }

// An empty text means that no problem was found. Only signature errors become text; other
// exceptions, such as those from reading the stream, pass through to the caller.
std::string TOmPDFSignature::SignedRevisionProblem() {
  try {
    int64_t A = 0, B = 0;
    CheckSignedVersion(A, B);
    return {};
  } catch (const EOmPDFSignatureError& E) {
    return E.what();
  }
}

// Stricter than CoversSignedRevision, which accepts later updates after the signed part. Here the
// revision must also be the last one in the file.
bool TOmPDFSignature::IsDocumentSigned() {
  if (!CoversSignedRevision()) return false;
  const int64_t End = FByteRanges[1].first + FByteRanges[1].second;
  const int64_t Size = FOwner->GetStream()->GetSize();
  if (End == Size) return true;
  // Only line ends may follow the signed revision.
  const std::string Rest =
      StringOf(FOwner->ReadAt(End, static_cast<size_t>(std::min<int64_t>(Size - End, 8))));
  // With the revision ending at 1000, a file of 1002 bytes ending in a CR LF pair passes, while
  // one of 1009 bytes fails whatever follows, since only eight bytes are read and allowed.
  return Size - End <= 8 && Rest.find_first_not_of("\r\n") == std::string::npos;
}

} // namespace zq
