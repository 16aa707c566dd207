#pragma once

// The PDF engine's object model, the tolerant file reader and the writer (incremental update and
// full rewrite). Every object belongs to one TOmPDFFile, which owns and destroys it; containers
// hold plain links.

#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/ZQStreams.h"
#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmPDFError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmPDFParseError, EOmPDFError);
ZQ_DECLARE_ERROR(EOmPDFTypeError, EOmPDFError);
ZQ_DECLARE_ERROR(EOmPDFSilentError, EOmPDFError);
ZQ_DECLARE_ERROR(EOmPDFDocumentError, EOmPDFError);
ZQ_DECLARE_ERROR(EOmPDFSignatureError, EOmPDFError);
ZQ_DECLARE_ERROR(EOmPDFSecurityHandlerError, EOmPDFError);
ZQ_DECLARE_ERROR(EOmPDFPublicKeySecurityHandlerError, EOmPDFSecurityHandlerError);

constexpr int ZQ_PDF_ERROR_BASE = 0xB0000;
constexpr int ZQ_PDF_ERROR_INTERNAL_ERROR = 0xB0001;
constexpr int ZQ_PDF_ERROR_CLONE_OBJECT_FAILED = 0xB0001;
constexpr int ZQ_PDF_ERROR_INVALID_STREAM_DATA = 0xB0002;
constexpr int ZQ_PDF_ERROR_INVALID_STREAM_DICTIONARY = 0xB0003;
constexpr int ZQ_PDF_ERROR_INVALID_REFERENCE = 0xB0004;
constexpr int ZQ_PDF_ERROR_INVALID_REFERENCE_TABLE = 0xB0005;
constexpr int ZQ_PDF_ERROR_INTERRUPTED_BY_USER = 0xB0005;
constexpr int ZQ_PDF_ERROR_INVALID_INDIRECT_OBJECT = 0xB0006;
constexpr int ZQ_PDF_ERROR_SILENT_ERROR = 0xB0006;
constexpr int ZQ_PDF_ERROR_INVALID_OBJECT_STREAM = 0xB0007;
constexpr int ZQ_PDF_ERROR_INVALID_OBJECT_OR_GENERATION_NUMBER = 0xB0008;
constexpr int ZQ_PDF_ERROR_INVALID_ROOT_OBJECT_LIST_ITEM_TYPE = 0xB0009;
constexpr int ZQ_PDF_ERROR_INVALID_CROSS_REFERENCE_STREAM = 0xB000A;
constexpr int ZQ_PDF_ERROR_INVALID_CROSS_REFERENCE_STREAM_DATA = 0xB000B;
constexpr int ZQ_PDF_ERROR_INDIRECT_OBJECT_EXPECTED = 0xB000C;
constexpr int ZQ_PDF_ERROR_BAD_OBJECT = 0xB000D;
constexpr int ZQ_PDF_ERROR_BAD_TRAILER = 0xB000E;
constexpr int ZQ_PDF_ERROR_UNEXPECTED_EOF = 0xB000F;
constexpr int ZQ_PDF_ERROR_UNEXPECTED_CHARACTER = 0xB0010;
constexpr int ZQ_PDF_ERROR_ILLEGAL_STRING = 0xB0011;
constexpr int ZQ_PDF_ERROR_ILLEGAL_STREAM_DICTIONARY = 0xB0012;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_VERSION = 0xB0013;
constexpr int ZQ_PDF_ERROR_BAD_CROSS_REFERENCE_ENTRY = 0xB0014;
constexpr int ZQ_PDF_ERROR_CYCLE_CROSS_REFERENCE = 0xB0015;
constexpr int ZQ_PDF_ERROR_XREF_TABLE_ERROR_INDIRECT_EXPECTED = 0xB0016;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_CROSS_REFERENCE_FIELD_SIZE = 0xB0017;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_ENCODING_FILTER = 0xB0018;
constexpr int ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_INDEX = 0xB0019;
constexpr int ZQ_PDF_ERROR_CROSS_REFERENCE_STREAM_INVALID_W_ENTRY = 0xB001A;
constexpr int ZQ_PDF_ERROR_OBJECT_ALREADY_EXISTS = 0xB001B;
constexpr int ZQ_PDF_ERROR_DECOMPRESSION_FAILED = 0xB001C;
constexpr int ZQ_PDF_ERROR_INVALID_PNG_DATA = 0xB001D;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_PNG_PREDICTOR = 0xB001E;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_PREDICTOR_ALGORITHM = 0xB001F;
// Hostile-input limits (nesting too deep, decoded data over the cap) and files too large for a
// classic cross-reference table.
constexpr int ZQ_PDF_ERROR_LIMIT_EXCEEDED = 0xB0020;

class TOmPDFFile;
class TOmPDFIndirect;
class TOmPDFParser;
class TOmPDFDictionary;

// ---- character classes (ISO 32000-1 §7.2.2) ----
namespace internal {
struct TPDFCharClasses {
  uint8_t Cls[256]{}; // bit 0: white-space, bit 1: delimiter
  constexpr TPDFCharClasses() {
    for (int B : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20}) Cls[B] = 1;
    for (char C : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) Cls[static_cast<uint8_t>(C)] = 2;
  }
};
inline constexpr TPDFCharClasses kPDFCharClasses;
} // namespace internal
inline bool cndSps(uint8_t AByte) noexcept { return internal::kPDFCharClasses.Cls[AByte] & 1; }
inline bool cndDelim(uint8_t AByte) noexcept { return internal::kPDFCharClasses.Cls[AByte] & 2; }
inline bool cndSpsDelims(uint8_t AByte) noexcept { return internal::kPDFCharClasses.Cls[AByte] != 0; }
inline bool cndNsps(uint8_t AByte) noexcept { return !cndSpsDelims(AByte); }
inline bool isdigit_(uint8_t AByte) noexcept { return AByte >= '0' && AByte <= '9'; }
bool ishex(uint8_t AByte) noexcept;

// Whitespace kept around objects: nearly always a few bytes, held without a heap block.
class TSpace {
public:
  TSpace() = default;
  TSpace(TByteSpan AValue) : FText(reinterpret_cast<const char*>(AValue.data()), AValue.size()) {}
  TSpace(const TBytes& AValue) : TSpace(TByteSpan(AValue)) {}
  TSpace(std::string_view AValue) : FText(AValue) {}
  const uint8_t* begin() const noexcept { return reinterpret_cast<const uint8_t*>(FText.data()); }
  const uint8_t* end() const noexcept { return begin() + FText.size(); }
  size_t size() const noexcept { return FText.size(); }
  bool empty() const noexcept { return FText.empty(); }
  void clear() noexcept { FText.clear(); }
  void push_back(uint8_t AByte) { FText.push_back(static_cast<char>(AByte)); }
  void append(const uint8_t* AData, size_t ACount) {
    FText.append(reinterpret_cast<const char*>(AData), ACount);
  }
  template <class It> void assign(It AFirst, It ALast) { FText.assign(AFirst, ALast); }
  uint8_t operator[](size_t AIndex) const noexcept { return static_cast<uint8_t>(FText[AIndex]); }
  TBytes Bytes() const { return TBytes(begin(), end()); }

private:
  std::string FText;
};

enum class TPDFKind : uint8_t {
  Other,
  Boolean,
  Null,
  Real,
  String,
  Comment,
  Name,
  Ref,
  EndA,
  EndD,
  EndObj,
  Dictionary,
  Stream,
  Indirect,
  XRef,
};

// Base of every PDF value.
class TOmPDFObject {
public:
  explicit TOmPDFObject(TOmPDFFile& AOwner);
  virtual ~TOmPDFObject() = default;
  TOmPDFObject(const TOmPDFObject&) = delete;
  TOmPDFObject& operator=(const TOmPDFObject&) = delete;

  virtual const TBytes& GetData();
  virtual void SetData(TByteSpan AData);
  // Regenerates the data from the object's state; nothing for the simple types.
  virtual void Refresh() {}
  // A deep copy belonging to the same file.
  virtual TOmPDFObject* CreateCopy();
  virtual void Write(TStream& AStream, bool AAssemble);
  virtual const char* ClassName() const { return "TOmPDFObject"; }
  // The leaf type (see PdfCast); Other for the types that have subclasses.
  virtual TPDFKind Kind() const { return TPDFKind::Other; }

  // Objects a file makes come from its pool (see TOmPDFObjectPool); deleting one gives its
  // memory back there. Others live on the heap.
  static void* operator new(size_t ASize) { return ::operator new(ASize); }
  static void operator delete(void* AMemory) noexcept { ::operator delete(AMemory); }
  static void operator delete(TOmPDFObject* AObject, std::destroying_delete_t) noexcept;

  TOmPDFFile& GetFile() const noexcept { return *FFile; }
  TOmPDFObject* GetParent() const noexcept { return FParent; }
  void SetParent(TOmPDFObject* AParent) noexcept { FParent = AParent; }
  TByteSpan GetAfter() const noexcept { return sp_after; }
  void SetAfter(TByteSpan AValue) { sp_after.assign(AValue.begin(), AValue.end()); }
  TByteSpan GetBetween() const noexcept { return sp_between; }
  void SetBetween(TByteSpan AValue) { sp_between.assign(AValue.begin(), AValue.end()); }
  bool GetTypeErr() const noexcept { return ftypeerr; }
  int64_t GetOffset() const noexcept { return FOffset; }
  int64_t GetSize() const noexcept { return FSize; }
  int64_t GetOrigOffset() const noexcept { return FOrigOffset; }
  void* GetTag() const noexcept { return FTag; }
  void SetTag(void* ATag) noexcept { FTag = ATag; }
  std::string DataString() { return StringOf(GetData()); }

  // Marks this object's container chain for regeneration before its data is next used.
  void ParentChanged();

protected:
  void CopyCommonTo(TOmPDFObject& ACopy) const;
  friend class TOmPDFFile;
  friend class TOmPDFParser;
  friend class TOmPDFCpxObj;
  friend class TOmPDFArray;
  friend class TOmPDFDictionary;
  friend class TOmPDFRefSortedArray;
  friend class TOmPDFIndirect;
  friend class TOmPDFStream;

  TOmPDFFile* FFile;
  TOmPDFObject* FParent = nullptr;
  TBytes FData;
  TSpace sp_after;
  TSpace sp_between;
  bool ftypeerr = false;
  uint8_t FPoolClass = 0;          // size class in the file's pool; 0: on the heap
  uint32_t FOwnIndex = UINT32_MAX; // slot in the file's list of owned objects
  int64_t FOffset = 0;
  int64_t FSize = 0;
  int64_t FOrigOffset = 0;
  void* FTag = nullptr;
};

// dynamic_cast for the leaf types of the model, by their kind: the parser asks it of every value
// it reads, and a failing dynamic_cast walks the type's bases.
template <class T, class U> T* PdfCast(U* AObject) noexcept {
  static_assert(std::is_base_of_v<TOmPDFObject, U>);
  return AObject && AObject->Kind() == T::kKind ? static_cast<T*>(AObject) : nullptr;
}

class TOmPDFBoolean : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  bool GetBool() const noexcept;
  void SetBool(bool AValue);
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFBoolean"; }
  static constexpr TPDFKind kKind = TPDFKind::Boolean;
  TPDFKind Kind() const override { return kKind; }
};

class TOmPDFNull : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFNull"; }
  static constexpr TPDFKind kKind = TPDFKind::Null;
  TPDFKind Kind() const override { return kKind; }
};

// Every number, integer or real.
class TOmPDFReal : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  void SetData(TByteSpan AData) override;
  // Takes the text over without copying it.
  void AdoptData(TBytes&& AData);
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFReal"; }
  static constexpr TPDFKind kKind = TPDFKind::Real;
  TPDFKind Kind() const override { return kKind; }

  double GetRealValue() const;
  // Fixed notation, up to 15 significant digits: PDF numbers have no exponent form.
  void SetRealValue(double AValue);
  // Rounded (halves towards +infinity) and clamped to the 32-bit range.
  int32_t GetIntValue() const;
  void SetIntValue(int64_t AValue);
  // Offsets and sizes: the exact integer when the data is one, else clamped rounding.
  int64_t GetInt64Value() const;
  bool IsInt() const;
  // An integer of up to 18 digits (offsets and sizes of files beyond 2 GiB).
  bool IsInt64() const;

private:
  void CheckData();
};

enum TPDFStringEncoding { seBinary = 0, seHexadecimal = 1, seOctal = 2 };

class TOmPDFString : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  void SetData(TByteSpan AData) override;
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFString"; }
  static constexpr TPDFKind kKind = TPDFKind::String;
  TPDFKind Kind() const override { return kKind; }

  // One character per byte.
  std::string GetStr();
  void SetStr(std::string_view AValue);
  TPDFStringEncoding GetEncoding() const noexcept { return FEncoding; }
  void SetEncoding(TPDFStringEncoding AValue) noexcept { FEncoding = AValue; }
  const std::string& GetOrigStr() const noexcept { return FOrigStr; }
  void SetOrigStr(std::string AValue) { FOrigStr = std::move(AValue); }

private:
  TPDFStringEncoding FEncoding = seBinary;
  std::string FOrigStr;
};

class TOmPDFComment : public TOmPDFObject {
public:
  explicit TOmPDFComment(TOmPDFFile& AOwner);
  void SetData(TByteSpan AData) override;
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFComment"; }
  static constexpr TPDFKind kKind = TPDFKind::Comment;
  TPDFKind Kind() const override { return kKind; }
  TBytes GetComment() const;
  void SetComment(TByteSpan AValue);
};

class TOmPDFName : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  void SetData(TByteSpan AData) override;
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFName"; }
  static constexpr TPDFKind kKind = TPDFKind::Name;
  TPDFKind Kind() const override { return kKind; }
  std::string GetName() const;
  void SetName(std::string_view AValue);
};

class TOmPDFRef : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  void Refresh() override;
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFRef"; }
  static constexpr TPDFKind kKind = TPDFKind::Ref;
  TPDFKind Kind() const override { return kKind; }

  int32_t GetObjNumber() const noexcept { return fObjN; }
  int32_t GetGenNumber() const noexcept { return fGenN; }
  void SetObjNumber(int32_t AValue);
  void SetGenNumber(int32_t AValue);
  void SetNumbers(int32_t AObjNum, int32_t AGenNum);
  // The indirect object, loaded on demand; null when it cannot be had.
  TOmPDFIndirect* GetObj();
  void SetObjLink(TOmPDFIndirect* AObj) noexcept {
    fObj = AObj;
    fLoaded = AObj != nullptr;
  }
  bool GetLoaded() const noexcept { return fLoaded; }

private:
  friend class TOmPDFFile;
  friend class TOmPDFParser;
  friend class TOmPDFRefSortedArray;
  int32_t fObjN = 0;
  int32_t fGenN = 0;
  TOmPDFIndirect* fObj = nullptr;
  bool fLoaded = false;
};

// Markers the parser returns for "]", ">>" and "endobj".
class TPDFEndA : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  const char* ClassName() const override { return "TPDFEndA"; }
  static constexpr TPDFKind kKind = TPDFKind::EndA;
  TPDFKind Kind() const override { return kKind; }
};
class TPDFEndD : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  const char* ClassName() const override { return "TPDFEndD"; }
  static constexpr TPDFKind kKind = TPDFKind::EndD;
  TPDFKind Kind() const override { return kKind; }
};
class TPDFEndObj : public TOmPDFObject {
public:
  using TOmPDFObject::TOmPDFObject;
  const char* ClassName() const override { return "TPDFEndObj"; }
  static constexpr TPDFKind kKind = TPDFKind::EndObj;
  TPDFKind Kind() const override { return kKind; }
};

class TOmPDFCpxObj : public TOmPDFObject {
public:
  explicit TOmPDFCpxObj(TOmPDFFile& AOwner);
  const TBytes& GetData() override;
  const char* ClassName() const override { return "TOmPDFCpxObj"; }
  TByteSpan GetBefore() const noexcept { return sp_before; }
  void SetBefore(TByteSpan AValue) { sp_before.assign(AValue.begin(), AValue.end()); }
  // Data is regenerated before it is next read.
  void MarkStale() noexcept { FStale = true; }

protected:
  friend class TOmPDFObject;
  friend class TOmPDFParser;
  friend class TOmPDFFile;
  TSpace sp_before;
  bool FStale = false;
};

class TOmPDFArray : public TOmPDFCpxObj {
public:
  explicit TOmPDFArray(TOmPDFFile& AOwner);
  void Refresh() override;
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFArray"; }

  int GetCount() const noexcept { return static_cast<int>(flist.size()); }
  // Out of range gives null.
  TOmPDFObject* GetItem(int AIndex) const noexcept;
  virtual void SetItem(int AIndex, TOmPDFObject* AObject);
  virtual void Add(TOmPDFObject* AObject);
  virtual void Insert(TOmPDFObject* AObject, int APosition);
  virtual void Remove(TOmPDFObject* AObject);
  virtual void Clear();
  bool GetRender() const noexcept { return fRender; }
  void SetRender(bool AValue);

protected:
  struct TItem {
    std::string Key;
    TOmPDFObject* Obj;
  };
  void Changed();
  void WriteChildren(TStream& AStream, bool AAssemble);
  std::vector<TItem> flist;
  bool fRender = false;
  friend class TOmPDFParser;
  friend class TOmPDFFile;
};

class TOmPDFDictionary : public TOmPDFArray {
public:
  explicit TOmPDFDictionary(TOmPDFFile& AOwner);
  void Refresh() override;
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFDictionary"; }
  static constexpr TPDFKind kKind = TPDFKind::Dictionary;
  TPDFKind Kind() const override { return kKind; }

  using TOmPDFArray::Add;
  void Add(std::string_view AName, TOmPDFObject* AObject);
  TOmPDFObject* GetItemByName(std::string_view AName) const noexcept;
  void SetItemByName(std::string_view AName, TOmPDFObject* AObject);
  void RemoveItemByName(std::string_view AName);
  const std::string& GetName(int AIndex) const { return flist.at(static_cast<size_t>(AIndex)).Key; }

  void AddString(std::string_view AName, std::string_view AText, bool AOverwrite,
                 TPDFStringEncoding AEncoding);
  void AddName(std::string_view AName, std::string_view AValue, bool AOverwrite);
  void AddInt(std::string_view AName, bool AOverwrite, int64_t AValue);
  void AddBoolean(std::string_view AName, bool AValue, bool AOverwrite);
  void AddReal(std::string_view AName, bool AOverwrite, double AValue);
  void AddRect(std::string_view AName, bool AOverwrite, int AX1, int AY1, int AX2, int AY2);

private:
  TOmPDFObject* FindResolved(std::string_view AName) const;
  void WriteEntries(TStream& AStream, bool AAssemble);
};

// The file's list of top-level references, also kept ordered by generation, then object number.
// A document's table may name hundreds of thousands of objects while signing touches a few
// dozen: references to the table's objects are made when first asked for (Find), or all at once
// when the whole list is wanted (MakeAll; the file's GetRoot does it).
class TOmPDFRefSortedArray : public TOmPDFArray {
public:
  explicit TOmPDFRefSortedArray(TOmPDFFile& AOwner);
  TOmPDFObject* CreateCopy() override;
  const char* ClassName() const override { return "TOmPDFRefSortedArray"; }
  void SetItem(int AIndex, TOmPDFObject* AObject) override;
  void Add(TOmPDFObject* AObject) override;
  void Insert(TOmPDFObject* AObject, int APosition) override;
  void Remove(TOmPDFObject* AObject) override;
  void Clear() override;
  // Adds many references at once, in the given order, sorting the index once.
  void AddMany(const std::vector<TOmPDFRef*>& ARefs);
  // References to be made on demand, as object and generation numbers.
  void AddPending(std::vector<std::pair<int32_t, int32_t>> ANumbers);
  // The reference, made now if it was pending; null when the list has none of these numbers.
  TOmPDFRef* Find(int32_t AObjNumber, int32_t AGenNumber);
  bool Contains(int32_t AObjNumber, int32_t AGenNumber) const noexcept;
  // Drops the reference, made or pending.
  void Discard(int32_t AObjNumber, int32_t AGenNumber);
  // Makes every pending reference.
  void MakeAll();
  // References made and pending.
  size_t Size() const noexcept { return flist.size() + FPendingLeft; }
  // References in key order (the pending ones are not among them).
  const std::vector<TOmPDFRef*>& Sorted() const noexcept { return FSortedList; }

private:
  static uint64_t KeyOf(const TOmPDFRef& ARef) noexcept;
  static uint64_t KeyOf(int32_t AObjNumber, int32_t AGenNumber) noexcept;
  TOmPDFRef* CheckRef(TOmPDFObject* AObject) const;
  void SortedInsert(TOmPDFRef* ARef);
  void SortedRemove(TOmPDFRef* ARef);
  TOmPDFRef* FindMade(uint64_t AKey) const noexcept;
  // The index of a pending key not yet made or dropped; -1 if none.
  std::ptrdiff_t FindPending(uint64_t AKey) const noexcept;
  std::vector<TOmPDFRef*> FSortedList;
  uint64_t FMaxValue = 0;
  bool FHasMax = false;
  std::vector<uint64_t> FPending; // ascending
  std::vector<bool> FPendingGone; // made or dropped since
  size_t FPendingLeft = 0;
};

class TOmPDFStream : public TOmPDFCpxObj {
public:
  explicit TOmPDFStream(TOmPDFFile& AOwner);
  const TBytes& GetData() override;
  void SetData(TByteSpan AData) override;
  TOmPDFObject* CreateCopy() override;
  void Write(TStream& AStream, bool AAssemble) override;
  const char* ClassName() const override { return "TOmPDFStream"; }
  static constexpr TPDFKind kKind = TPDFKind::Stream;
  TPDFKind Kind() const override { return kKind; }

  // The raw (still encoded) content.
  TBytes GetStream();
  void SetStream(TByteSpan AContent);
  // The decoded content (FlateDecode with PNG predictors); other filters give the raw content.
  const TBytes& GetDecompressedStream();
  TOmPDFDictionary* GetDict() const noexcept { return fDict; }
  void SetDict(TOmPDFDictionary* AValue);
  const TBytes& GetCR2() const noexcept { return fCR2; }
  void SetCR2(TByteSpan AValue) { fCR2.assign(AValue.begin(), AValue.end()); }
  const TBytes& GetOrigStream() const noexcept { return FOrigStream; }
  void SetOrigStream(TByteSpan AValue);
  bool GetStreamLoaded() const noexcept { return FStreamLoaded; }
  int64_t GetStreamOffset() const noexcept { return FStreamOffset; }
  int64_t GetStreamSize() const noexcept { return FStreamSize; }
  // Length of the content as it would be written, without reading it.
  int64_t ContentLength();

private:
  friend class TOmPDFParser;
  friend class TOmPDFFile;
  friend class TOmPDFIndirect;
  TBytes ReadRaw();
  void CopyRawTo(TStream& AStream);
  bool DecryptViaCallback(TBytes& APlain);
  void SetLengthEntry(int64_t ALength);

  TBytes fCR2;
  TOmPDFDictionary* fDict = nullptr;
  TStream* svf = nullptr;
  TBytes FDecompressed;
  bool FDecompressedValid = false;
  std::vector<int32_t> FObjNumbers;
  std::vector<int64_t> FObjOffsets;
  std::vector<TOmPDFIndirect*> FObjs;
  int64_t FObjFirst = 0;
  int32_t FObjStreamNumber = 0;
  bool FObjStmParsed = false;
  TBytes FEndData;
  int64_t FStreamOffset = 0;
  int64_t FStreamSize = 0;
  bool FStreamLoaded = false;
  TBytes FOrigStream;
  bool FDecryptingStream = false;
  TBytes FFullData; // scratch for GetData of an unloaded stream
};

class TOmPDFIndirect : public TOmPDFCpxObj {
public:
  explicit TOmPDFIndirect(TOmPDFFile& AOwner);
  void Refresh() override;
  TOmPDFObject* CreateCopy() override;
  void Write(TStream& AStream, bool AAssemble) override;
  const char* ClassName() const override { return "TOmPDFIndirect"; }
  static constexpr TPDFKind kKind = TPDFKind::Indirect;
  TPDFKind Kind() const override { return kKind; }

  int32_t GetObjNumber() const noexcept { return fObjN; }
  int32_t GetGenNumber() const noexcept { return fGenN; }
  void SetObjNumber(int32_t AValue);
  void SetGenNumber(int32_t AValue);
  TOmPDFObject* GetObj() const noexcept { return fObj; }
  void SetObj(TOmPDFObject* AValue);
  bool GetCompressed() const noexcept { return FCompressed; }
  int32_t GetStreamObjNumber() const noexcept { return FStreamObjNumber; }
  int32_t GetStreamObjIndex() const noexcept { return FStreamObjIndex; }
  // The content was freed after a full rewrite wrote it; references load it again.
  bool GetReleased() const noexcept { return FReleased; }

  // Marking for the next incremental update.
  void XrefAdd();
  void XrefFree();
  void XrefAddOnce();
  bool XrefAdded() const;

private:
  friend class TOmPDFFile;
  friend class TOmPDFParser;
  TBytes Head() const;
  int32_t fObjN = 0;
  int32_t fGenN = 0;
  TOmPDFObject* fObj = nullptr;
  bool FCompressed = false;
  bool FReleased = false;
  int32_t FStreamObjNumber = 0;
  int32_t FStreamObjIndex = 0;
};

// One cross-reference section (classic table or stream) with its trailer.
class TOmPDFXRef : public TOmPDFCpxObj {
public:
  using TOmPDFCpxObj::TOmPDFCpxObj;
  const TBytes& GetData() override { return FData; }
  const char* ClassName() const override { return "TOmPDFXRef"; }
  static constexpr TPDFKind kKind = TPDFKind::XRef;
  TPDFKind Kind() const override { return kKind; }
  TOmPDFDictionary* GetTrailer() const noexcept { return fTrailer; }
  void SetTrailer(TOmPDFDictionary* AValue);
  bool GetStreamUsed() const noexcept { return FStreamUsed; }
  TOmPDFStream* GetStreamObj() const noexcept { return FStream; }

private:
  friend class TOmPDFParser;
  friend class TOmPDFFile;
  TOmPDFDictionary* fTrailer = nullptr;
  bool FStreamUsed = false;
  TOmPDFStream* FStream = nullptr;
};

enum TPDFXrefEntryType { etGeneric = 0, etObjStream = 1 };

class TOmPDFXrefEntry {
public:
  explicit TOmPDFXrefEntry(TOmPDFFile& AOwner);
  TOmPDFFile* FOwner;
  int32_t ObjN = 0;
  int32_t GenN = 0;
  int64_t Ofs = 0;
  TPDFXrefEntryType FEntryType = etGeneric;
  int32_t FStreamObj = 0;
  int32_t FStreamIndex = 0;
  TPDFXrefEntryType GetEntryType() const noexcept { return FEntryType; }
};

bool XrefSortByGen(const TOmPDFXrefEntry* A, const TOmPDFXrefEntry* B) noexcept;
bool XrefSortByObj(const TOmPDFXrefEntry* A, const TOmPDFXrefEntry* B) noexcept;
bool XrefSortByOfs(const TOmPDFXrefEntry* A, const TOmPDFXrefEntry* B) noexcept;

// All known cross-reference entries, ordered by generation, then object number.
class TOmPDFXRefs {
public:
  explicit TOmPDFXRefs(TOmPDFFile& AOwner) : FOwner(&AOwner) {}
  int AddXRef(int32_t AObjNumber, int32_t AGenNumber, bool AReplace, bool ARaiseIfExists, int64_t AOffset);
  int AddXRef(int32_t AObjNumber, int32_t AGenNumber, bool AReplace, bool ARaiseIfExists, int32_t AStreamObj,
              int32_t AStreamIndex);
  int Find(int32_t AObjNumber, int32_t AGenNumber);
  TOmPDFXrefEntry* FindEntry(int32_t AObjNumber, int32_t AGenNumber) const;
  void RemoveXRef(int AIndex);
  void Clear();
  int GetCount() const noexcept { return static_cast<int>(FEntries.size()); }
  TOmPDFXrefEntry* GetXRef(int AIndex);
  const std::vector<TOmPDFXrefEntry*>& Entries();

private:
  friend class TOmPDFFile;
  static uint64_t KeyOf(int32_t AObj, int32_t AGen) noexcept;
  TOmPDFXrefEntry* AddEntry(int32_t AObjNumber, int32_t AGenNumber, bool AReplace, bool ARaiseIfExists,
                            bool& ANew);
  void EnsureSorted();
  TOmPDFXrefEntry* Lookup(int32_t AObjNumber, int32_t AGenNumber) const;
  void Index(TOmPDFXrefEntry* AEntry);
  void Unindex(const TOmPDFXrefEntry& AEntry);
  TOmPDFFile* FOwner;
  std::vector<TOmPDFXrefEntry*> FEntries;
  // Files number their objects densely from 1, generation 0: those entries are found by number
  // in FDense; the others, and numbers far beyond the count of entries, in FIndex.
  std::vector<TOmPDFXrefEntry*> FDense;
  std::unordered_map<uint64_t, TOmPDFXrefEntry*> FIndex;
  bool FSorted = true;
};

enum TPDFAssembleType { atAppendChanges = 0, atReassemble = 1 };

using TZQPDFProgressEvent = std::function<void(TOmPDFFile& ASender, int APercent, bool& ACancel)>;
using TZQPDFCreateTemporaryStreamEvent =
    std::function<void(TOmPDFFile& ASender, TStream*& AStream, bool& AFreeOnClose)>;
using TZQPDFDecryptStreamEvent = std::function<bool(TOmPDFObject& AObject)>;

// Settings that bound the work hostile input can cause.
struct TOmPDFLimits {
  int MaxNestingDepth = 256;            // arrays and dictionaries inside each other
  int64_t MaxDecodedSize = 512ll << 20; // bytes one stream may inflate to
  int MaxNestedLoads = 32;              // objects loaded while others load (indirect Length chains)
};

// Memory for the objects of one file. A large document or a damaged one being rebuilt makes and
// frees hundreds of thousands of small objects; carving them from big chunks, and keeping freed
// blocks for the next object of their size, costs far less than a heap allocation each. Memory
// goes back to the system when the file goes. Freed blocks are poisoned for AddressSanitizer.
class TOmPDFObjectPool {
public:
  TOmPDFObjectPool() = default;
  TOmPDFObjectPool(const TOmPDFObjectPool&) = delete;
  TOmPDFObjectPool& operator=(const TOmPDFObjectPool&) = delete;
  ~TOmPDFObjectPool();
  static constexpr size_t kGrain = 16;
  static constexpr size_t kClasses = 32; // blocks up to 512 bytes; larger ones are not pooled
  // The class of a block of ASize bytes; 0 when it is too large for the pool.
  static constexpr uint8_t ClassOf(size_t ASize) noexcept {
    return ASize <= kGrain * kClasses ? static_cast<uint8_t>((ASize + kGrain - 1) / kGrain) : 0;
  }
  void* Take(uint8_t AClass);
  void Give(void* ABlock, uint8_t AClass) noexcept;

private:
  static constexpr size_t kChunk = 64 * 1024;
  std::array<std::vector<void*>, kClasses + 1> FFree;
  std::vector<void*> FChunks;
  std::byte* FNext = nullptr;
  size_t FLeft = 0;
};

// One PDF file: owns every object, knows the cross-reference information and the trailer, loads
// indirect objects on demand, and writes incremental updates and full rewrites.
class TOmPDFFile {
public:
  // AStream is not owned and must outlive the file (or be replaced with SetStream).
  explicit TOmPDFFile(TStream* AStream);
  virtual ~TOmPDFFile();
  TOmPDFFile(const TOmPDFFile&) = delete;
  TOmPDFFile& operator=(const TOmPDFFile&) = delete;

  virtual void Add(TOmPDFObject* AObject);
  virtual void Clear(bool ADestroyOwnedObjects);
  virtual void Load();
  virtual void Save();

  // Creates an object owned by this file.
  template <class T> T* New() {
    std::unique_ptr<TOmPDFObject> Obj;
    T* Raw;
    if constexpr (constexpr uint8_t Class = TOmPDFObjectPool::ClassOf(sizeof(T)); Class != 0) {
      void* Block = FPool.Take(Class);
      try {
        Raw = ::new (Block) T(*this);
      } catch (...) {
        FPool.Give(Block, Class);
        throw;
      }
      Raw->FPoolClass = Class;
      Obj.reset(Raw);
    } else {
      Raw = new T(*this);
      Obj.reset(Raw);
    }
    if (!FFreeSlots.empty()) {
      // Slots of destroyed objects are used again, so freeing keeps the list from growing.
      Raw->FOwnIndex = FFreeSlots.back();
      FFreeSlots.pop_back();
      FOwnedObjects[Raw->FOwnIndex] = std::move(Obj);
      return Raw;
    }
    if (FOwnedObjects.size() < UINT32_MAX) Raw->FOwnIndex = static_cast<uint32_t>(FOwnedObjects.size());
    FOwnedObjects.push_back(std::move(Obj));
    return Raw;
  }
  TOmPDFXrefEntry* NewEntry();

  // Parses one value (a whole "n g R" counts as one) from text; the objects belong to this file.
  TOmPDFObject* ParseValue(TByteSpan AText);
  TOmPDFRef* FindObj(int32_t AObjNumber, int32_t AGenNumber) const;
  // The reference to the object that comes first in the file (where a linearised file keeps its
  // parameter dictionary); null for a file without objects.
  TOmPDFRef* FirstObjectInFile() const;
  TOmPDFXrefEntry* GetXRefEntry(int32_t AObjNumber, int32_t AGenNumber) const;
  int GetRootObjectIndex(TOmPDFObject* AObject) const;
  int32_t GetLastObjectNum();
  TOmPDFIndirect* LoadObjByRef(TStream* AStream, int32_t AObjNumber, int32_t AGenNumber);
  int64_t SearchForEOFOffset(TStream* AStream, int64_t ALastPosition);

  int32_t GetVersion() const noexcept { return fVersion; }
  void SetVersion(int32_t AValue);
  TStream* GetStream() const noexcept { return fStream; }
  void SetStream(TStream* AStream);
  // Every top-level reference, each made now if it was still pending.
  TOmPDFRefSortedArray& GetRoot() const {
    fRoot->MakeAll();
    return *fRoot;
  }
  TPDFAssembleType GetAssembleType() const noexcept { return fAssembleType; }
  void SetAssembleType(TPDFAssembleType AValue) noexcept { fAssembleType = AValue; }
  TOmPDFDictionary* GetTrailer() const noexcept { return fTrailer; }
  void SetTrailer(TOmPDFDictionary* AValue) noexcept { fTrailer = AValue; }
  TOmPDFXRefs& GetXrefs() noexcept { return *FXrefs; }
  std::vector<TOmPDFXrefEntry*>& GetTouched() noexcept { return fTouched; }
  int64_t GetLastXrefPos() const noexcept { return fLastXrefPos; }
  bool GetPromptReassemble() const noexcept { return FPromptReassemble; }
  bool GetXRefRebuilded() const noexcept { return FXRefRebuilded; }
  bool GetXRefStreamsUsed() const noexcept { return FXRefStreamsUsed; }
  // The newest section was classic and its trailer names a cross-reference stream (XRefStm).
  bool GetHybrid() const noexcept { return FHybrid; }
  // Bytes before the "%PDF-" header; offsets inside the file count from the header.
  int64_t GetHeaderOffset() const noexcept { return FHeaderOffset; }
  // AOffset counted from the header, as a position in the stream; false when it does not fit.
  bool ShiftByHeader(int64_t AOffset, int64_t& APosition) const noexcept {
    return !__builtin_add_overflow(AOffset, FHeaderOffset, &APosition);
  }
  TOmPDFObject* GetXRefStreamObj() const noexcept { return FXRefStreamObj; }
  bool GetContainsObjectStreams() const noexcept { return FContainsObjectStreams; }
  bool GetSkipObjLoadingFromObjStream() const noexcept { return FSkipObjLoadingFromObjStream; }
  void SetSkipObjLoadingFromObjStream(bool AValue) noexcept { FSkipObjLoadingFromObjStream = AValue; }
  const std::string& GetNewLine() const noexcept { return FNewLine; }
  void SetNewLine(std::string AValue) { FNewLine = std::move(AValue); }
  bool IsEncrypted();
  const TOmPDFLimits& GetLimits() const noexcept { return FLimits; }
  void SetLimits(const TOmPDFLimits& AValue) noexcept { FLimits = AValue; }
  // When set, a full rewrite leaves its result in the temporary stream (which the caller then
  // owns) instead of copying it over the file's stream, so the source can stay read-only.
  void SetKeepReassembledInTemporary(bool AValue) noexcept { FKeepReassembledInTemporary = AValue; }

  void SetOnProgress(TZQPDFProgressEvent AEvent) { FOnProgress = std::move(AEvent); }
  void SetOnCreateTemporaryStream(TZQPDFCreateTemporaryStreamEvent AEvent) {
    fOnCreateTemporaryStream = std::move(AEvent);
  }
  void SetOnDecryptStream(TZQPDFDecryptStreamEvent AEvent) { FOnDecryptStream = std::move(AEvent); }
  const TZQPDFDecryptStreamEvent& GetOnDecryptStream() const noexcept { return FOnDecryptStream; }

  // Writer pieces, public for the document layer.
  void WriteXrefTable(TStream& AStream, std::vector<TOmPDFXrefEntry*>& AList, bool ANoTail,
                      bool ASingleSection);
  int32_t WriteXrefStream(TStream& AStream, std::vector<TOmPDFXrefEntry*>& AList, bool ANoTail);
  TStream* CreateTemporaryStream();
  void DestroyOwnedObjects();

  // Internal to the engine: the buffered reader over the file's stream.
  class TInput;
  TInput& Input();
  void InvalidateInput();
  int64_t StreamSize();

private:
  friend class TOmPDFObject;
  friend class TOmPDFParser;
  friend class TOmPDFRef;
  friend class TOmPDFStream;

  void Progress(int APercent);
  void ReadDocumentVersion();
  void ReadCrossRefs();
  bool FindStartXref(int64_t& AOffset);
  void ReadSectionChain(int64_t AOffset, bool& ABroken);
  void ParseClassicTable(TOmPDFXRef& ASection, bool& ABroken);
  TOmPDFXRef* ReadCrossRefStream(int64_t AOffset, std::vector<TOmPDFXrefEntry>* AInto);
  void ProcessCrossRefStream(TOmPDFIndirect& AObj, TOmPDFXRef& ASection, std::vector<TOmPDFXrefEntry>* AInto);
  void RebuildXRef();
  bool HasRootReference() const;
  void ReadRootObjs();
  void VerifyRefObjs();
  void ExtractXRefStmObject();
  TOmPDFIndirect* LoadObjDirect(int32_t AObjNumber, int32_t AGenNumber);
  TOmPDFIndirect* LoadObjFromObjStream(int32_t AObjNumber, int32_t AStreamObj, int32_t AIndex);
  TOmPDFIndirect* LoadObject(TOmPDFRef& ARef);
  void SaveIncremental();
  void SaveReassemble();
  // Writes every top-level object of a full rewrite; false when the table had to be rebuilt
  // meanwhile (the pass is then to be started again).
  bool WriteAllObjects(TStream& AOut, std::vector<TOmPDFXrefEntry*>& AEntries, bool ARelease);
  void WriteIndirect(TStream& AStream, TOmPDFIndirect& AObj);
  // Destroys objects just created that nothing refers to (numbers consumed by a reference).
  void DiscardRecent(TOmPDFObject* A, TOmPDFObject* B);
  // Destroys an object and everything it contains (children whose parent it is).
  void DestroyTree(TOmPDFObject* AObject);
  void DestroyOwned(TOmPDFObject* AObject);
  // Each object a parse made, by slot, so that a parse that failed can give them all back.
  using TMadeLog = std::vector<std::pair<uint32_t, TOmPDFObject*>>;
  void DiscardMade(const TMadeLog& ALog);
  // Frees the content of a top-level object a full rewrite has written; the source stays
  // readable, so a later reference loads it again.
  void ReleaseWritten(TOmPDFRef& ARef, TOmPDFIndirect& AObj);
  TOmPDFIndirect* ParseObjStmMember(TOmPDFStream& AStream, size_t AIndex, TOmPDFParser& AParser, TInput& AIn);

  int32_t fVersion = 0;
  TStream* fStream = nullptr;
  TOmPDFRefSortedArray* fRoot = nullptr;
  TPDFAssembleType fAssembleType = atAppendChanges;
  std::vector<TOmPDFXrefEntry*> fTouched;
  TOmPDFDictionary* fTrailer = nullptr;
  TZQPDFCreateTemporaryStreamEvent fOnCreateTemporaryStream;
  std::unique_ptr<TOmPDFXRefs> FXrefs;
  int64_t fLastXrefPos = 0;
  TStream* FTempStream = nullptr;
  bool FFreeTempStream = false;
  // Declared before the objects, so it outlives them.
  TOmPDFObjectPool FPool;
  std::vector<std::unique_ptr<TOmPDFObject>> FOwnedObjects;
  std::vector<uint32_t> FFreeSlots; // empty places in FOwnedObjects
  std::vector<TOmPDFObject*> FDestroyStack;
  std::deque<TOmPDFXrefEntry> FOwnedEntries;
  bool FPromptReassemble = false;
  bool FXRefRebuilded = false;
  bool FXRefStreamsUsed = false;
  bool FHybrid = false;
  TOmPDFObject* FXRefStreamObj = nullptr;
  std::string FNewLine = "\n";
  bool FContainsObjectStreams = false;
  bool FSkipObjLoadingFromObjStream = false;
  bool FKeepReassembledInTemporary = false;
  bool FRebuilding = false;
  int64_t FHeaderOffset = 0; // bytes before "%PDF-"; the file's offsets count from the header
  int64_t FWriteShift = 0;   // subtracted from positions written into an incremental update
  TZQPDFProgressEvent FOnProgress;
  TZQPDFDecryptStreamEvent FOnDecryptStream;
  TOmPDFLimits FLimits;
  std::unique_ptr<TInput> FInput;
  std::unordered_set<uint64_t> FLoading; // objects being loaded (guards self-referring Length)
};

// ---- dictionary helpers (follow a reference under the name to its object's content) ----
std::string GetNameObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName,
                                        std::string_view ADefault, bool ARaise);
int32_t GetIntObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, int32_t ADefault,
                                   bool ARaise);
double GetRealObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ARaise,
                                   double ADefault);
TBytes GetStringObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ARaise);
TOmPDFArray* GetArrayObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ARaise);
TOmPDFDictionary* GetDictionaryObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName,
                                                    bool ARaise);
bool GetBooleanObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ADefault,
                                    bool ARaise);
// The object under the name with one reference followed, or null.
TOmPDFObject* ResolveItem(TOmPDFDictionary* ADict, std::string_view AName);
TOmPDFObject* Resolve(TOmPDFObject* AObject);

TOmPDFReal* AddRealObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, double AValue);
TOmPDFReal* AddIntObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, int64_t AValue);
TOmPDFBoolean* AddBooleanObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool AValue);
TOmPDFString* AddStringObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, TByteSpan AValue,
                                          TPDFStringEncoding AEncoding);
TOmPDFName* AddNameObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName,
                                      std::string_view AValue);
TOmPDFArray* AddRectangleObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, int AX1, int AY1,
                                            int AX2, int AY2);
TOmPDFRef* AddReferenceToDictionary(TOmPDFDictionary* ADict, std::string_view AName, TOmPDFRef* ARef,
                                    bool AReplace = false);
TOmPDFReal* AddRealObjectToArray(TOmPDFArray* AArray, double AValue);
TOmPDFReal* AddIntObjectToArray(TOmPDFArray* AArray, int64_t AValue);
TOmPDFName* AddNameObjectToArray(TOmPDFArray* AArray, std::string_view AValue);
TOmPDFString* AddStringObjectToArray(TOmPDFArray* AArray, TByteSpan AValue, TPDFStringEncoding AEncoding);

// ---- names, numbers, dates, text strings ----
std::string FormatName(std::string_view AText);
// Decodes "/Name#20x" text; false (and an empty name) when it is not a well-formed name.
bool DecodePDFName(TByteSpan AData, std::string& AName);
double CorrectRound(double AValue);
// Days since 1899-12-30 with the time of day as the fraction; 0 is the empty date.
using TDateTime = double;
// The time-zone bias in minutes (UTC = local + bias) of the system clock's zone now.
constexpr int kPDFSystemBias = INT32_MIN;
int SystemTimeZoneBias();
// ABiasMinutes is used only with AUseLocalTimeZone; kPDFSystemBias asks the system.
std::string EncodePDFDate(bool AUseLocalTimeZone, TDateTime ATime, int ABiasMinutes = kPDFSystemBias);
TDateTime DecodePDFDate(std::string_view AText);
TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond);
bool DecodeDateTime(TDateTime ATime, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMinute,
                    int& ASecond);
// AText is UTF-8: ASCII stays one byte per character, anything else becomes FE FF + UTF-16BE.
TBytes EncodeTextString(std::string_view AText);
std::string DecodeTextString(TByteSpan ABytes);

TOmPDFStream* CreateStream(TOmPDFFile& AFile);
void CompressStream(TOmPDFStream* AStream, bool AAddCRLF);

} // namespace zq
