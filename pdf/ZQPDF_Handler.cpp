// The security-handler framework: the base operations, the process-wide registry of handler
// classes, and the digests of certification references (DocMDP and FieldMDP DigestValue).
#include "pdf/ZQPDF.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/ZQSharedResource.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"
#include "pdf/internal/ZQPDFDocUtils.h"

namespace zq {

// ---- handler classes ----

bool TOmPDFSecurityHandlerClass::IsSignatureFormatSupported(std::string_view ASubFilter) const {
  // Exact, case-sensitive comparison. A class that lists no formats supports none, so sub-filter
  // lookup can never select it.
  return std::find(SignatureFormats.begin(), SignatureFormats.end(), ASubFilter) != SignatureFormats.end();
}

bool TOmPDFSecurityHandlerClass::IsEncryptionFormatSupported(std::string_view ASubFilter) const {
  return std::find(EncryptionFormats.begin(), EncryptionFormats.end(), ASubFilter) != EncryptionFormats.end();
}

// ---- the base handler ----

const TOmPDFSecurityHandlerClass& TOmPDFSecurityHandler::GetHandlerClass() const {
  // Function-local static, so the returned reference stays valid for the rest of the program. A
  // subclass that does not override this reports an empty class entry with no formats.
  static const TOmPDFSecurityHandlerClass Empty;
  return Empty;
}

// These hooks do nothing, so a concrete handler overrides just the steps it needs. The ones that
// return a result report failure or emptiness instead of pretending to have worked.
void TOmPDFSecurityHandler::LoadCustomSignatureProps(TOmPDFDictionary&, TZQPDFSignatureType) {}
void TOmPDFSecurityHandler::LoadCustomDocumentInfo(TOmPDFFile&) {}
void TOmPDFSecurityHandler::SaveCustomSignatureProps(TOmPDFDictionary&) {}
void TOmPDFSecurityHandler::PreInitializeSigning(TOmPDFFile&) {}
void TOmPDFSecurityHandler::InitializeSigning(TOmPDFFile&) {}
void TOmPDFSecurityHandler::InitializeVerifying(TOmPDFFile&) {}
void TOmPDFSecurityHandler::BeginHashCalculation() {}
bool TOmPDFSecurityHandler::HashBlock(TByteSpan) { return false; }
// The output is cleared rather than left alone, so a caller that reuses its buffer cannot take an
// earlier digest for a new one. SignHash does the same with the signature.
void TOmPDFSecurityHandler::EndHashCalculation(TBytes& ADigest) { ADigest.clear(); }
void TOmPDFSecurityHandler::SignHash(TByteSpan, TBytes& ASignature) { ASignature.clear(); }
bool TOmPDFSecurityHandler::ValidateHash(TByteSpan) { return false; }
int32_t TOmPDFSecurityHandler::GetEstimatedSignatureSize(bool) { return 0; }
void TOmPDFSecurityHandler::SigningCompleted(TOmPDFDictionary&) {}
void TOmPDFSecurityHandler::Reset() {}

// FCustomName, when set, replaces the handler's own name in the written Filter entry. GetName is
// consulted when it is empty.
void TOmPDFSecurityHandler::SaveBaseSignatureProps(TOmPDFDictionary& ADictionary) {
  AddNameObjectToDictionary(&ADictionary, "Filter", FCustomName.empty() ? GetName() : FCustomName);
}

// Reads the standard entries of a signature dictionary without storing them in the handler. The
// one value kept is SubFilter, which decides how strictly Cert is looked up, and ByteRange is read
// for document signatures alone.
void TOmPDFSecurityHandler::LoadBaseSignatureProps(TOmPDFDictionary& ADictionary, TZQPDFSignatureType AType) {
  TOmPDFDictionary* D = &ADictionary;
  GetNameObjectFromDictionary(D, "Type", "Sig", false);
  GetNameObjectFromDictionary(D, "Filter", "", true);
  const std::string SubFilter = GetNameObjectFromDictionary(D, "SubFilter", "", false);
  GetStringObjectFromDictionary(D, "Contents", true);
  // PDF allows Cert to be a single string or an array of strings. The array form is tried when the
  // string form yields nothing, and the last argument is true just for adbe.x509.rsa_sha1.
  if (GetStringObjectFromDictionary(D, "Cert", false).empty())
    GetArrayObjectFromDictionary(D, "Cert", SubFilter == "adbe.x509.rsa_sha1");
  if (AType == stDocument) GetArrayObjectFromDictionary(D, "ByteRange", true);
}

// ---- registry ----

namespace {

// Lock guards Classes. Registration order matters, because both lookups return the first entry
// that matches.
struct TRegistry {
  TOmSharedResource Lock;
  std::vector<TOmPDFSecurityHandlerClass> Classes;
};

// Created on first use, so handlers may be registered from static initialisers in other
// translation units without depending on their initialisation order.
TRegistry& Registry() {
  static TRegistry R;
  return R;
}

} // namespace

void RegisterSecurityHandler(const TOmPDFSecurityHandlerClass& AClass) {
  TRegistry& R = Registry();
  // The duplicate check and the append happen under one write lock: two threads registering the
  // same name cannot both pass the check.
  TOmWriteLock Lock(R.Lock);
  for (const auto& C : R.Classes)
    if (C.Name == AClass.Name)
      throw EOmPDFError(ZQ_PDF_ERROR_SECURITY_HANDLER_ALREADY_REGISTERED,
                        "Security handler already registered");
  R.Classes.push_back(AClass);
}

// Removes the entry with this name. An unknown name is silently ignored, while registering a name
// twice throws.
void UnregisterSecurityHandler(std::string_view AName) {
  TRegistry& R = Registry();
  TOmWriteLock Lock(R.Lock);
  auto It = std::find_if(R.Classes.begin(), R.Classes.end(), [&](const auto& C) { return C.Name == AName; });
  if (It != R.Classes.end()) R.Classes.erase(It);
}

namespace {

// Takes no lock itself, so the caller must already hold the registry lock. The name alone is not
// enough: the class must also serve one of the requested roles, and with both flags false nothing
// matches.
const TOmPDFSecurityHandlerClass* FindByName(std::string_view AName, bool AEncryption, bool ASignature) {
  for (const auto& C : Registry().Classes)
    if (C.Name == AName && ((ASignature && C.SignatureHandler) || (AEncryption && C.EncryptionHandler)))
      return &C;
  return nullptr;
}

// The caller must hold the registry lock here too. Several classes may list the same sub-filter,
// and the one registered first wins.
const TOmPDFSecurityHandlerClass* FindBySubFilter(std::string_view ASubFilter, bool AEncryption,
                                                  bool ASignature) {
  for (const auto& C : Registry().Classes)
    if ((ASignature && C.IsSignatureFormatSupported(ASubFilter)) ||
        (AEncryption && C.IsEncryptionFormatSupported(ASubFilter)))
      return &C;
  return nullptr;
}

// Shared by the signature and encryption entry points; AEncryption selects one role and its
// negation the other, so exactly one role is searched.
std::unique_ptr<TOmPDFSecurityHandler> CreateHandler(std::string_view AFilter, std::string_view ASubFilter,
                                                     bool AEncryption) {
  std::function<std::unique_ptr<TOmPDFSecurityHandler>()> Factory;
  {
    // The factory is copied under the lock: the class entry may go away once it is released.
    TOmReadLock Lock(Registry().Lock);
    const TOmPDFSecurityHandlerClass* C = FindByName(AFilter, AEncryption, !AEncryption);
    // The sub-filter is a fallback for an unknown Filter name. A signature whose Filter matches no
    // class but whose SubFilter is adbe.pkcs7.detached still gets a handler if a registered class
    // lists that format.
    if (!C && !ASubFilter.empty()) C = FindBySubFilter(ASubFilter, AEncryption, !AEncryption);
    if (C) Factory = C->Create;
  }
  // An empty Factory means that no class matched or that the matching class has no Create
  // function; both end in the same error. The factory then runs with the lock released, so its
  // code may use the registry itself.
  if (!Factory) throw EOmPDFError(ZQ_PDF_ERROR_SECURITY_HANDLER_NOT_FOUND, "Security handler not found");
  return Factory();
}

} // namespace

const TOmPDFSecurityHandlerClass* FindSecurityHandlerClass(std::string_view AName, bool AEncryption,
                                                           bool ASignature) {
  TOmReadLock Lock(Registry().Lock);
  return FindByName(AName, AEncryption, ASignature);
}

const TOmPDFSecurityHandlerClass* FindSecurityHandlerClassBySubFilter(std::string_view ASubFilter,
                                                                      bool AEncryption, bool ASignature) {
  TOmReadLock Lock(Registry().Lock);
  return FindBySubFilter(ASubFilter, AEncryption, ASignature);
}

std::unique_ptr<TOmPDFSecurityHandler> GetSignatureSecurityHandler(std::string_view AFilter,
                                                                   std::string_view ASubFilter) {
  return CreateHandler(AFilter, ASubFilter, false);
}

std::unique_ptr<TOmPDFSecurityHandler> GetEncryptionSecurityHandler(std::string_view AFilter,
                                                                    std::string_view ASubFilter) {
  return CreateHandler(AFilter, ASubFilter, true);
}

} // namespace zq

// ---- reference digests ----

namespace zq {

namespace {

// Record tags of the reference digests.
constexpr uint8_t ID_NULL = 0x00;
constexpr uint8_t ID_INTEGER = 0x01;
constexpr uint8_t ID_REAL = 0x02;
constexpr uint8_t ID_BOOLEAN = 0x03;
constexpr uint8_t ID_NAME = 0x04;
constexpr uint8_t ID_STRING = 0x05;
constexpr uint8_t ID_DICTIONARY = 0x06;
constexpr uint8_t ID_ARRAY = 0x07;
constexpr uint8_t ID_STREAM = 0x08;
// ID_TRUE and ID_FALSE are payload bytes that follow ID_BOOLEAN, not tags, so sharing values with
// ID_INTEGER and ID_NULL causes no ambiguity.
constexpr uint8_t ID_TRUE = 0x01;
constexpr uint8_t ID_FALSE = 0x00;
// Written where a dictionary or array would have its element count, to mark an object that is
// already being digested further up the walk.
constexpr uint32_t ID_VISITED = 0xFFFFFFFF;

// Hostile files can nest or share objects so that a walk would never end; both are bounded.
constexpr size_t kMaxDigestDepth = 512;
// Depth alone does not bound the work: a small file can refer to the same arrays again and again,
// multiplying the visits at each level. The step count limits the total.
constexpr uint64_t kMaxDigestSteps = 20'000'000;

// Computes one reference digest over a document. Each value becomes a tagged record, and
// containers are hashed separately with their digest fed to the parent. The stack, cache and step
// counter last as long as the instance, and the cache is keyed by object address, so the document
// must not change during a calculation.
class TObjectDigest {
public:
  TObjectDigest(TOmPDFDocument& ADocument, int32_t AAlgorithm, bool AHashAnnots)
      : FDocument(ADocument), FAlgorithm(AAlgorithm), FHashAnnots(AHashAnnots) {}

  // The outer hash receives, in order, the catalog digest, the information digest, a separator,
  // the pages with their annotations, a separator, the embedded files digest and a last separator.
  // Reordering any of these changes the result for every document.
  TBytes Document() {
    TOmHashFunction M(FAlgorithm);
    TOmPDFDictionary* Catalog = FDocument.GetDocumentCatalog();
    {
      TOmHashFunction N(FAlgorithm);
      if (Catalog) {
        Entry(N, Catalog, false, false, false, "AA");
        Entry(N, Catalog, false, false, false, "Legal");
      }
      // The same byte layout PutName produces: tag, four-byte big-endian length 6, then the
      // characters. It is hashed even when there is no catalog.
      const uint8_t DocMDP[] = {ID_NAME, 0, 0, 0, 6, 'D', 'o', 'c', 'M', 'D', 'P'};
      N.Update(DocMDP, sizeof(DocMDP));
      M.Update(N.Finish());
    }
    {
      TOmHashFunction N(FAlgorithm);
      if (TOmPDFDictionary* Info = FDocument.GetDocumentInfoDictionary())
        for (const char* K : {"Title", "Author", "Keywords", "Subject"})
          Entry(N, Info, true, false, false, K);
      M.Update(N.Finish());
    }
    // The digest of empty input serves as the separator between sections.
    const TBytes Z = TOmHashFunction::Hash(FAlgorithm, nullptr, 0);
    M.Update(Z);
    // The page digest leaves out Annots, so the annotations are added straight after the page they
    // belong to.
    for (TOmPDFDictionary* Page : PageList(Catalog)) {
      Object(M, Page, false);
      PageAnnots(M, Page);
    }
    M.Update(Z);
    EmbeddedFiles(M, Catalog);
    M.Update(Z);
    return M.Finish();
  }

  // Digests the named fields in the order of ANames, so the same names in another order give
  // another digest. AComputed stays false when the form has no Fields array, which lets the caller
  // tell that case from a digest over no matching field.
  TBytes Fields(const std::vector<std::string>& ANames, bool& AComputed) {
    AComputed = false;
    TOmPDFDictionary* Form = FDocument.GetAcroForm();
    auto* FieldsArr = Form ? dynamic_cast<TOmPDFArray*>(ResolveItem(Form, "Fields")) : nullptr;
    if (!FieldsArr) return {};
    AComputed = true;
    TOmHashFunction M(FAlgorithm);
    for (const auto& Name : ANames)
      for (int I = 0; I < FieldsArr->GetCount(); ++I) {
        auto* F = PdfCast<TOmPDFDictionary>(Resolve(FieldsArr->GetItem(I)));
        auto* T = F ? PdfCast<TOmPDFString>(ResolveItem(F, "T")) : nullptr;
        if (!T) continue;
        const std::string TV = T->GetOrigStr().empty() ? T->GetStr() : T->GetOrigStr();
        // The name may match either the stored bytes or their decoded text, so a title held as
        // UTF-16 still matches.
        if (TV == Name || DecodeTextString(BytesOf(TV)) == Name) FormField(M, F);
      }
    M.Update(TOmHashFunction::Hash(FAlgorithm, nullptr, 0));
    return M.Finish();
  }

private:
  // Keeps FStack equal to the chain of objects now being digested. The depth test throws before
  // the push, and a constructor that throws runs no destructor, so pushes and pops stay balanced.
  struct TStackGuard {
    TObjectDigest& D;
    TStackGuard(TObjectDigest& AD, TOmPDFObject* AObj) : D(AD) {
      if (D.FStack.size() >= kMaxDigestDepth)
        throw EOmPDFSecurityHandlerError(ZQ_PDF_ERROR_STRUCTURE_TOO_DEEP,
                                         "Invalid document (objects nested too deeply)");
      D.FStack.push_back(AObj);
    }
    ~TStackGuard() { D.FStack.pop_back(); }
  };

  bool OnStack(TOmPDFObject* AObj) const {
    return std::find(FStack.begin(), FStack.end(), AObj) != FStack.end();
  }

  // FSteps is never reset, so the limit covers the whole calculation and not one page or field.
  void Step() {
    if (++FSteps > kMaxDigestSteps)
      throw EOmPDFSecurityHandlerError(ZQ_PDF_ERROR_STRUCTURE_TOO_DEEP,
                                       "Invalid document (too many objects to digest)");
  }

  // Big-endian, so the digest does not depend on the host: 6 is written as 00 00 00 06.
  static void Put32(TOmHashFunction& H, uint32_t AValue) {
    const TBytes B = UInt32ToBE(AValue);
    H.Update(B);
  }
  static void PutByte(TOmHashFunction& H, uint8_t AValue) { H.Update(&AValue, 1); }
  static void PutName(TOmHashFunction& H, std::string_view AName) {
    PutByte(H, ID_NAME);
    Put32(H, static_cast<uint32_t>(AName.size()));
    H.Update(AName.data(), AName.size());
  }

  // Appends the record of one object to H after resolving references. AStrip affects just a string
  // passed directly; nested values are always digested with it off.
  void Object(TOmHashFunction& H, TOmPDFObject* AObj, bool AStrip) {
    Step();
    TOmPDFObject* O = nullptr;
    // A reference that cannot be resolved counts as null instead of ending the calculation. The
    // non-catchable error is listed first so that the broader handler cannot swallow it.
    try {
      O = Resolve(AObj);
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      O = nullptr;
    }
    if (!O) {
      // A null pointer adds nothing, while an object that resolves to nothing leaves a null
      // record.
      if (AObj) PutByte(H, ID_NULL);
      return;
    }
    // Dictionaries and pages are cached; arrays and streams are walked again at each reference.
    // The stored bytes are the finished digest, so replaying them equals digesting the object
    // again.
    if (auto It = FCache.find(O); It != FCache.end()) {
      H.Update(It->second);
      return;
    }
    if (auto* D = PdfCast<TOmPDFDictionary>(O)) {
      // Pages must leave the generic path here, because Page digests selected entries and resolves
      // inherited ones.
      if (NameOf(D, "Type") == "Page") return Page(H, D);
      TOmHashFunction N(FAlgorithm);
      PutByte(N, ID_DICTIONARY);
      // The test has to come before the guard pushes D, otherwise every dictionary would find
      // itself on the stack and count as visited.
      if (!OnStack(D)) {
        TStackGuard G(*this, D);
        std::vector<std::pair<std::string, TOmPDFObject*>> Items;
        for (int I = 0; I < D->GetCount(); ++I) Items.emplace_back(D->GetName(I), D->GetItem(I));
        // Sorting by key makes the digest independent of the order in the file. The sort is
        // stable, so of duplicate keys the first in the file survives: B, A, B becomes A and the
        // first B, with a count of 2.
        std::stable_sort(Items.begin(), Items.end(), [](auto& A, auto& B) { return A.first < B.first; });
        Items.erase(
            std::unique(Items.begin(), Items.end(), [](auto& A, auto& B) { return A.first == B.first; }),
            Items.end());
        Put32(N, static_cast<uint32_t>(Items.size()));
        // The entries go into their own hash, and its digest follows the tag and count. An empty
        // dictionary is thus 06 00 00 00 00 followed by the digest of empty input.
        TOmHashFunction E(FAlgorithm);
        for (auto& [K, V] : Items) {
          PutName(E, K);
          Object(E, V, false);
        }
        N.Update(E.Finish());
      } else {
        Put32(N, ID_VISITED);
      }
      TBytes Digest = N.Finish();
      H.Update(Digest);
      // emplace does not replace an existing entry. If D was reached again from inside itself, the
      // inner call has already stored the visited digest, and later references replay that one.
      FCache.emplace(D, std::move(Digest));
      return;
    }
    // Dictionaries and streams are tested before arrays, so the cast to TOmPDFArray sees neither.
    if (auto* S = PdfCast<TOmPDFStream>(O)) return Stream(H, S);
    if (auto* A = dynamic_cast<TOmPDFArray*>(O)) {
      TOmHashFunction N(FAlgorithm);
      PutByte(N, ID_ARRAY);
      if (!OnStack(A)) {
        Put32(N, static_cast<uint32_t>(A->GetCount()));
        TStackGuard G(*this, A);
        TOmHashFunction E(FAlgorithm);
        for (int I = 0; I < A->GetCount(); ++I) Object(E, A->GetItem(I), false);
        N.Update(E.Finish());
      } else {
        Put32(N, ID_VISITED);
      }
      H.Update(N.Finish());
      return;
    }
    if (PdfCast<TOmPDFNull>(O)) return PutByte(H, ID_NULL);
    if (auto* R = PdfCast<TOmPDFReal>(O)) {
      // The tag keeps 1 and 1.0 apart when the latter is not held as an integer, but both kinds
      // contribute their integer value. Negative numbers wrap to two's complement, so -1 is FF FF
      // FF FF.
      PutByte(H, R->IsInt() ? ID_INTEGER : ID_REAL);
      return Put32(H, static_cast<uint32_t>(R->GetIntValue()));
    }
    if (auto* B = PdfCast<TOmPDFBoolean>(O)) {
      PutByte(H, ID_BOOLEAN);
      return PutByte(H, B->GetBool() ? ID_TRUE : ID_FALSE);
    }
    if (auto* N = PdfCast<TOmPDFName>(O)) return PutName(H, N->GetName());
    if (auto* S = PdfCast<TOmPDFString>(O)) {
      // The original bytes are preferred, and the current value is used when none are kept.
      std::string V = S->GetOrigStr().empty() ? S->GetStr() : S->GetOrigStr();
      if (AStrip)
        V.erase(std::remove_if(V.begin(), V.end(),
                               [](char C) { return C == 9 || C == 10 || C == 13 || C == 32; }),
                V.end());
      // An empty string leaves no record at all. With AStrip this includes a string of nothing but
      // blanks, while "My Title" is recorded as the seven characters MyTitle.
      if (V.empty()) return;
      PutByte(H, ID_STRING);
      Put32(H, static_cast<uint32_t>(V.size()));
      H.Update(V.data(), V.size());
    }
  }

  // Digests four chosen dictionary entries and the data. Other keys, apart from Resources below,
  // do not affect the result.
  void Stream(TOmHashFunction& H, TOmPDFStream* S) {
    TOmHashFunction N(FAlgorithm);
    PutByte(N, ID_STREAM);
    const bool Visited = OnStack(S);
    if (!Visited) {
      TStackGuard G(*this, S);
      TOmPDFDictionary* D = S->GetDict();
      static const char* const Keys[] = {"F", "FFilter", "Filter", "Length"};
      uint32_t Count = 0;
      // The count covers the keys present, so a stream with just Filter and Length records 2.
      for (const char* K : Keys) Count += D && D->GetItemByName(K) ? 1u : 0u;
      Put32(N, Count);
      TOmHashFunction E(FAlgorithm);
      for (const char* K : Keys)
        if (D && D->GetItemByName(K)) {
          PutName(E, K);
          Object(E, D->GetItemByName(K), false);
        }
      N.Update(E.Finish());
      // The original data is used when it is available, otherwise the current data.
      const TBytes Raw = S->GetOrigStream().empty() ? S->GetStream() : S->GetOrigStream();
      Put32(N, static_cast<uint32_t>(Raw.size()));
      N.Update(Raw);
    } else {
      Put32(N, ID_VISITED);
    }
    H.Update(N.Finish());
    // Resources goes to the caller's hash, after the stream's own digest. The stream has left the
    // stack by now, so a form that draws itself is stopped when its Resources dictionary is met a
    // second time.
    if (!Visited && S->GetDict()) Entry(H, S->GetDict(), false, false, false, "Resources");
  }

  // Finds the key in the dictionary or, with inherit, on its nearest ancestor.
  TOmPDFObject* Find(TOmPDFDictionary* ADict, std::string_view AKey, bool AInherit) {
    TOmPDFDictionary* D = ADict;
    // The bound also ends the climb when Parent links form a loop.
    for (size_t Depth = 0; D && Depth <= kMaxDigestDepth; ++Depth) {
      if (TOmPDFObject* V = D->GetItemByName(AKey)) return V;
      if (!AInherit) return nullptr;
      D = PdfCast<TOmPDFDictionary>(ResolveItem(D, "Parent"));
    }
    return nullptr;
  }

  // Without ANullIfMissing an absent key leaves no trace, so adding the entry later changes the
  // digest just as altering it would.
  void Entry(TOmHashFunction& H, TOmPDFDictionary* ADict, bool AStrip, bool ANullIfMissing, bool AInherit,
             std::string_view AKey) {
    if (TOmPDFObject* V = Find(ADict, AKey, AInherit))
      Object(H, V, AStrip);
    else if (ANullIfMissing)
      PutByte(H, ID_NULL);
  }

  // Digests the entries that determine a page's look and behaviour. Key names are not written, so
  // the fixed order and the null records for missing Resources, Contents and Rotate keep the
  // values apart.
  void Page(TOmHashFunction& H, TOmPDFDictionary* APage) {
    if (OnStack(APage)) {
      // A page reached again from inside its own digest counts as a visited dictionary.
      TOmHashFunction N(FAlgorithm);
      PutByte(N, ID_DICTIONARY);
      Put32(N, ID_VISITED);
      H.Update(N.Finish());
      return;
    }
    TStackGuard G(*this, APage);
    TOmHashFunction P(FAlgorithm);
    Entry(P, APage, false, false, true, "MediaBox");
    // Without a CropBox, own or inherited, the MediaBox is recorded a second time, matching the
    // PDF default.
    if (Find(APage, "CropBox", true))
      Entry(P, APage, false, false, true, "CropBox");
    else
      Entry(P, APage, false, false, true, "MediaBox");
    // Inherited Resources are not digested; a block of zero bytes as long as a digest stands in,
    // 20 bytes for SHA-1 or 16 for MD5. Only when no ancestor has them either is a null record
    // written.
    if (!APage->GetItemByName("Resources") && Find(APage, "Resources", true)) {
      const TBytes Zero(static_cast<size_t>(TOmHashFunction::GetDigestSizeBits(FAlgorithm) / 8), 0);
      P.Update(Zero);
    } else {
      Entry(P, APage, false, true, false, "Resources");
    }
    Entry(P, APage, false, true, false, "Contents");
    Entry(P, APage, false, true, true, "Rotate");
    Entry(P, APage, false, false, false, "AA");
    TBytes Digest = P.Finish();
    H.Update(Digest);
    FCache.emplace(APage, std::move(Digest));
  }

  // Collects the leaves of the page tree. A node with a Kids array counts as an inner node
  // whatever its Type, and a node without one is a page unless its Type is Pages, so an empty
  // Pages node adds nothing.
  std::vector<TOmPDFDictionary*> PageList(TOmPDFDictionary* ACatalog) {
    std::vector<TOmPDFDictionary*> Pages;
    auto* Root = ACatalog ? PdfCast<TOmPDFDictionary>(ResolveItem(ACatalog, "Pages")) : nullptr;
    pdfdoc::WalkTree(Root, kMaxDigestDepth, "page tree", [&](TOmPDFDictionary* ANode, size_t, auto& AKids) {
      auto* Kids = dynamic_cast<TOmPDFArray*>(ResolveItem(ANode, "Kids"));
      if (Kids && !PdfCast<TOmPDFDictionary>(Kids)) {
        for (int I = 0; I < Kids->GetCount(); ++I) AKids.push_back(Kids->GetItem(I));
      } else if (NameOf(ANode, "Type") != "Pages") {
        Pages.push_back(ANode);
      }
      return true;
    });
    return Pages;
  }

  // Climbs to the root and keeps the last non-empty T, so the topmost name wins: a widget named
  // "b" under a field named "a" gives "a".
  static std::string OldestT(TOmPDFDictionary* AAnnot) {
    std::string T;
    TOmPDFDictionary* D = AAnnot;
    for (size_t Depth = 0; D && Depth <= kMaxDigestDepth; ++Depth) {
      if (auto* S = PdfCast<TOmPDFString>(ResolveItem(D, "T")); S && !S->GetStr().empty()) T = S->GetStr();
      D = PdfCast<TOmPDFDictionary>(ResolveItem(D, "Parent"));
    }
    return T;
  }

  // Adds the page's annotations in a sorted order, so rearranging the Annots array does not alter
  // the digest unless the sort keys tie. A missing Annots is fine, but a value that is not an
  // array is an error.
  void PageAnnots(TOmHashFunction& H, TOmPDFDictionary* APage) {
    TOmPDFObject* A = APage->GetItemByName("Annots");
    if (!A) return;
    auto* Arr = dynamic_cast<TOmPDFArray*>(Resolve(A));
    auto Invalid = [] {
      throw EOmPDFSecurityHandlerError(ZQ_PDF_ERROR_INVALID_DOCUMENT_ANNOTATION,
                                       "Invalid document (Invalid annotation)");
    };
    if (!Arr || PdfCast<TOmPDFDictionary>(Arr)) Invalid();
    struct TAnnot {
      TOmPDFDictionary* D;
      std::string T, NM;
      bool HasNM;
    };
    std::vector<TAnnot> List;
    for (int I = 0; I < Arr->GetCount(); ++I) {
      TOmPDFObject* Item = Arr->GetItem(I);
      // Null and dangling entries are skipped; anything else that is not a dictionary is invalid.
      TOmPDFObject* R = nullptr;
      try {
        R = Resolve(Item);
      } catch (const EOmNonCatchableError&) {
        throw;
      } catch (const EFerrotypeError&) {
        continue;
      }
      if (!R || PdfCast<TOmPDFNull>(R)) continue;
      auto* D = PdfCast<TOmPDFDictionary>(R);
      if (!D) Invalid();
      auto* NM = PdfCast<TOmPDFString>(ResolveItem(D, "NM"));
      List.push_back({D, OldestT(D), NM ? NM->GetStr() : std::string(), NM != nullptr});
    }
    // Orders by topmost field name, then entries with NM before those without, then by NM. With
    // equal names, the entries none, "2", "1" come out as "1", "2", none. Full ties keep their
    // order in the file.
    std::stable_sort(List.begin(), List.end(), [](const TAnnot& X, const TAnnot& Y) {
      if (X.T != Y.T) return X.T < Y.T;
      if (X.HasNM != Y.HasNM) return X.HasNM;
      return X.NM < Y.NM;
    });
    for (auto& Item : List) {
      // Widgets are digested as form fields regardless of FHashAnnots, which governs the other
      // annotations.
      if (NameOf(Item.D, "Subtype") == "Widget")
        FormField(H, Item.D);
      else if (FHashAnnots)
        Annotation(H, Item.D);
    }
  }

  // Digests what defines a field, taking most attributes from the nearest ancestor that has them.
  // The field's value is normally left out, so that filling in a form does not change the digest.
  void FormField(TOmHashFunction& H, TOmPDFDictionary* AField) {
    Step();
    TOmHashFunction F(FAlgorithm);
    if (auto* T = PdfCast<TOmPDFString>(Resolve(Find(AField, "T", true)))) Object(F, T, false);
    if (auto* FT = PdfCast<TOmPDFName>(Resolve(Find(AField, "FT", true)))) Object(F, FT, false);
    if (TOmPDFObject* DV = Find(AField, "DV", true))
      Object(F, DV, false);
    else
      PutByte(F, ID_NULL);
    // The value counts only if the field has no Lock of its own and its own V is a dictionary
    // whose P is 1. A missing P reads as 2 and so leaves the value out.
    if (!AField->GetItemByName("Lock")) {
      auto* OwnV = PdfCast<TOmPDFDictionary>(ResolveItem(AField, "V"));
      if (OwnV && GetIntObjectFromDictionary(OwnV, "P", 2, false) == 1) {
        if (TOmPDFObject* V = Find(AField, "V", true))
          Object(F, V, false);
        else if (TOmPDFObject* AS = Find(AField, "AS", true))
          Object(F, AS, false);
        else
          PutByte(F, ID_NULL);
      }
    }
    if (auto* A = PdfCast<TOmPDFDictionary>(Resolve(Find(AField, "A", true)))) Action(F, A);
    auto* Ff = PdfCast<TOmPDFReal>(Resolve(Find(AField, "Ff", true)));
    PutByte(F, ID_INTEGER);
    // Clears the lowest bit, which PDF defines as ReadOnly, so making a field read-only keeps the
    // digest: flags 3 and 2 both record 2. A missing Ff records 0.
    Put32(F, static_cast<uint32_t>((Ff ? Ff->GetIntValue() : 0) & ~1));
    auto* Fl = PdfCast<TOmPDFReal>(ResolveItem(AField, "F"));
    PutByte(F, ID_INTEGER);
    // Keeps the low seven bits of the annotation flags, so 132 records 4. F is read from the field
    // itself and is not inherited.
    Put32(F, static_cast<uint32_t>((Fl ? Fl->GetIntValue() : 0) & 127));
    if (auto* Lock = PdfCast<TOmPDFDictionary>(ResolveItem(AField, "Lock"))) Object(F, Lock, false);
    H.Update(F.Finish());
  }

  void Annotation(TOmHashFunction& H, TOmPDFDictionary* AAnnot) {
    if (OnStack(AAnnot)) return;
    // With the annotation on the stack, an entry that refers back to it ends in a visited marker
    // instead of another descent.
    TStackGuard G(*this, AAnnot);
    TOmHashFunction N(FAlgorithm);
    Entry(N, AAnnot, false, false, false, "T");
    if (AAnnot->GetItemByName("F")) {
      Entry(N, AAnnot, false, false, false, "F");
    } else {
      // A missing F is recorded as the integer 0, the default, so it digests like an explicit
      // zero.
      PutByte(N, ID_INTEGER);
      Put32(N, 0);
    }
    for (const char* K : {"A", "AA"})
      if (auto* A = PdfCast<TOmPDFDictionary>(ResolveItem(AAnnot, K))) Action(N, A);
    for (const char* K : {"Dest", "QuadPoints", "Inklist", "Name", "FS", "Sound", "AP"})
      Entry(N, AAnnot, false, false, false, K);
    H.Update(N.Finish());
  }

  // Digests the values of a fixed list of action keys, without the names. The list order is
  // therefore part of the result.
  void Action(TOmHashFunction& H, TOmPDFDictionary* AAction) {
    TOmHashFunction N(FAlgorithm);
    for (const char* K : {"S", "D", "F", "NewWindow", "O", "P", "B", "Base", "Sound", "Vol", "Annot", "T",
                          "H", "N", "JS", "URI"})
      Entry(N, AAction, false, false, false, K);
    H.Update(N.Finish());
  }

  // Digests the embedded file name tree as one sorted list, so splitting the same names over
  // different nodes gives the same result. Without such files the hash receives the digest of
  // empty input.
  void EmbeddedFiles(TOmHashFunction& H, TOmPDFDictionary* ACatalog) {
    TOmHashFunction X(FAlgorithm);
    auto* Names = ACatalog ? PdfCast<TOmPDFDictionary>(ResolveItem(ACatalog, "Names")) : nullptr;
    auto* Tree = Names ? PdfCast<TOmPDFDictionary>(ResolveItem(Names, "EmbeddedFiles")) : nullptr;
    std::vector<std::pair<std::string, std::pair<TOmPDFString*, TOmPDFDictionary*>>> Pairs;
    pdfdoc::WalkTree(Tree, kMaxDigestDepth, "name tree", [&](TOmPDFDictionary* ANode, size_t, auto& AKids) {
      if (auto* N = dynamic_cast<TOmPDFArray*>(ResolveItem(ANode, "Names")))
        for (int I = 0; I + 1 < N->GetCount(); I += 2)
          if (auto* K = PdfCast<TOmPDFString>(Resolve(N->GetItem(I))))
            Pairs.push_back({K->GetStr(), {K, PdfCast<TOmPDFDictionary>(Resolve(N->GetItem(I + 1)))}});
      if (auto* Kids = dynamic_cast<TOmPDFArray*>(ResolveItem(ANode, "Kids")))
        for (int I = 0; I < Kids->GetCount(); ++I) AKids.push_back(Kids->GetItem(I));
      return true;
    });
    std::stable_sort(Pairs.begin(), Pairs.end(), [](auto& A, auto& B) { return A.first < B.first; });
    for (auto& [Key, KV] : Pairs) {
      // A pair whose value is not a dictionary is left out entirely, key included.
      if (!KV.second) continue;
      TOmHashFunction N(FAlgorithm);
      Object(N, KV.first, false);
      Object(N, KV.second, false);
      X.Update(N.Finish());
    }
    H.Update(X.Finish());
  }

  static std::string NameOf(TOmPDFDictionary* ADict, std::string_view AKey) {
    auto* N = PdfCast<TOmPDFName>(ResolveItem(ADict, AKey));
    return N ? N->GetName() : std::string();
  }

  TOmPDFDocument& FDocument;
  int32_t FAlgorithm;
  bool FHashAnnots;
  std::vector<TOmPDFObject*> FStack;
  std::unordered_map<TOmPDFObject*, TBytes> FCache;
  uint64_t FSteps = 0;
};

} // namespace

// Computes the digest for one signature reference entry. MD5 and SHA-1 are accepted; any other
// method throws before the document is looked at.
void TOmPDFSecurityHandler::CalculateObjectHash(TOmPDFSignature&, TOmPDFSigRefEntry& AEntry,
                                                TBytes& ADigest) {
  int32_t Algorithm = 0;
  if (AEntry.FDigestMethod == dmMD5)
    Algorithm = ZQ_ALGORITHM_DGST_MD5;
  else if (AEntry.FDigestMethod == dmSHA1)
    Algorithm = ZQ_ALGORITHM_DGST_SHA1;
  else
    throw EOmPDFSecurityHandlerError(ZQ_PDF_ERROR_UNSUPPORTED_DIGEST_ALGORITHM,
                                     "Unsupported digest algorithm");
  if (!FDocument)
    throw EOmPDFSecurityHandlerError(ZQ_PDF_ERROR_DOCUMENT_NOT_AVAILABLE, "Document not available");
  if (AEntry.FTransformMethod == tmDocMDP) {
    // P 3 is the DocMDP level that permits annotation changes, so annotations other than widgets
    // are left out for it.
    FHashAnnots = AEntry.FP != 3;
    ADigest = TObjectDigest(*FDocument, Algorithm, FHashAnnots).Document();
  } else if (AEntry.FTransformMethod == tmFieldMDP) {
    bool Computed = false;
    TBytes D = TObjectDigest(*FDocument, Algorithm, FHashAnnots).Fields(AEntry.FFields, Computed);
    // When the document has no field list, ADigest keeps whatever the caller passed in.
    if (Computed) ADigest = std::move(D);
  }
}

} // namespace zq
