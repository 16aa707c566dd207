#pragma once

// The ASN.1 tag tree: every DER structure of the certificate and message layers is read into
// and written from it. Primitive elements are TOmASN1SimpleTag (content held by a
// TOmASN1DataSource), constructed ones TOmASN1ConstrainedTag (owning their children).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asn1/ZQASN1.h"
#include "common/ZQUtils.h"

namespace zq {

class TStream;

constexpr uint8_t ZQ_ASN1_BOOLEAN = 0x01;
constexpr uint8_t ZQ_ASN1_INTEGER = 0x02;
constexpr uint8_t ZQ_ASN1_BITSTRING = 0x03;
constexpr uint8_t ZQ_ASN1_OCTETSTRING = 0x04;
constexpr uint8_t ZQ_ASN1_NULL = 0x05;
constexpr uint8_t ZQ_ASN1_OBJECT = 0x06;
constexpr uint8_t ZQ_ASN1_REAL = 0x09;
constexpr uint8_t ZQ_ASN1_ENUMERATED = 0x0A;
constexpr uint8_t ZQ_ASN1_UTF8STRING = 0x0C;
constexpr uint8_t ZQ_ASN1_NUMERICSTR = 0x12;
constexpr uint8_t ZQ_ASN1_PRINTABLESTRING = 0x13;
constexpr uint8_t ZQ_ASN1_T61STRING = 0x14;
constexpr uint8_t ZQ_ASN1_TELETEXSTRING = 0x14;
constexpr uint8_t ZQ_ASN1_VIDEOTEXSTRING = 0x15;
constexpr uint8_t ZQ_ASN1_IA5STRING = 0x16;
constexpr uint8_t ZQ_ASN1_UTCTIME = 0x17;
constexpr uint8_t ZQ_ASN1_GENERALIZEDTIME = 0x18;
constexpr uint8_t ZQ_ASN1_GRAPHICSTRING = 0x19;
constexpr uint8_t ZQ_ASN1_VISIBLESTRING = 0x1A;
constexpr uint8_t ZQ_ASN1_GENERALSTRING = 0x1B;
constexpr uint8_t ZQ_ASN1_UNIVERSALSTRING = 0x1C;
constexpr uint8_t ZQ_ASN1_BMPSTRING = 0x1E;
constexpr uint8_t ZQ_ASN1_SEQUENCE = 0x30;
constexpr uint8_t ZQ_ASN1_SET = 0x31;
constexpr uint8_t ZQ_ASN1_CONSTRAINED_FLAG = 0x20;
constexpr uint8_t ZQ_ASN1_A0_PRIMITIVE = 0x80;
constexpr uint8_t ZQ_ASN1_A1_PRIMITIVE = 0x81;
constexpr uint8_t ZQ_ASN1_A2_PRIMITIVE = 0x82;
constexpr uint8_t ZQ_ASN1_A3_PRIMITIVE = 0x83;
constexpr uint8_t ZQ_ASN1_A4_PRIMITIVE = 0x84;
constexpr uint8_t ZQ_ASN1_A5_PRIMITIVE = 0x85;
constexpr uint8_t ZQ_ASN1_A6_PRIMITIVE = 0x86;
constexpr uint8_t ZQ_ASN1_A7_PRIMITIVE = 0x87;
constexpr uint8_t ZQ_ASN1_A8_PRIMITIVE = 0x88;
constexpr uint8_t ZQ_ASN1_A9_PRIMITIVE = 0x89;
constexpr uint8_t ZQ_ASN1_A0 = 0xA0;
constexpr uint8_t ZQ_ASN1_A1 = 0xA1;
constexpr uint8_t ZQ_ASN1_A2 = 0xA2;
constexpr uint8_t ZQ_ASN1_A3 = 0xA3;
constexpr uint8_t ZQ_ASN1_A4 = 0xA4;
constexpr uint8_t ZQ_ASN1_A5 = 0xA5;
constexpr uint8_t ZQ_ASN1_A6 = 0xA6;
constexpr uint8_t ZQ_ASN1_A7 = 0xA7;
constexpr uint8_t ZQ_ASN1_A8 = 0xA8;
constexpr uint8_t ZQ_ASN1_A9 = 0xA9;

// Deepest tree level that may receive children, and the largest input a tree load accepts.
constexpr int32_t G_MaxASN1TreeDepth = 256;
constexpr int64_t G_MaxASN1BufferLength = 33554432;

enum TZQASN1DataSourceType : uint8_t { dstBuffer = 0, dstStream = 1, dstVirtual = 2 };
enum TZQASN1StreamAccess : uint8_t { saStoreStream = 0 };

// Content of a primitive tag: octets held in memory (its own, or a view into the buffer a tree
// was loaded from), a region of a stream read on demand, or octets supplied by an event.
class TOmASN1DataSource {
public:
  // Deliver up to ARequested octets from AOffset into ABuffer; set ACount to the number given.
  using TVirtualDataNeededEvent = std::function<void(TOmASN1DataSource& ASender, void* ABuffer,
                                                     int64_t& ACount, int64_t ARequested, int64_t AOffset)>;

  void Init(TByteSpan ABytes);
  void Init(const void* ABuffer, int64_t ASize) {
    Init(TByteSpan(static_cast<const uint8_t*>(ABuffer), static_cast<size_t>(ASize)));
  }
  // A view into a buffer shared with other tags; no copy.
  void InitView(std::shared_ptr<const TBytes> AOwner, size_t AOffset, size_t ASize);
  // A stream region; ASize 0 means up to the stream's end. The stream must outlive the source.
  void Init(TStream& AStream, int64_t ASize, int64_t AOffset);
  void Init(TStream& AStream, bool AUnknownSize);
  void InitVirtual(int64_t ASize);

  TBytes ToBuffer() const;
  int64_t Read(void* ABuffer, int64_t ASize, int64_t AOffset) const;
  int64_t GetSize() const;
  void Clone(TOmASN1DataSource& ADest) const;
  void CloneVirtual(TOmASN1DataSource& ADest) const;

  TZQASN1DataSourceType GetSourceType() const noexcept { return FSourceType; }
  bool GetUnknownSize() const noexcept { return FUnknownSize; }
  bool GetSkipVirtualData() const noexcept { return FSkipVirtualData; }
  void SetSkipVirtualData(bool AValue) noexcept { FSkipVirtualData = AValue; }
  void SetOnVirtualDataNeeded(TVirtualDataNeededEvent AEvent) { FOnVirtualDataNeeded = std::move(AEvent); }

private:
  TByteSpan BufferSpan() const noexcept;
  void ResetTo(TZQASN1DataSourceType AType);

  TZQASN1DataSourceType FSourceType = dstBuffer;
  TStream* FStream = nullptr;
  int64_t FContentOffset = 0;
  int64_t FContentSize = 0;
  TBytes FBytes;
  std::shared_ptr<const TBytes> FShared; // set for a view
  bool FUnknownSize = false;
  TVirtualDataNeededEvent FOnVirtualDataNeeded;
  bool FSkipVirtualData = false;
};

class TOmASN1CustomTag {
public:
  virtual ~TOmASN1CustomTag() = default;
  TOmASN1CustomTag() = default;
  TOmASN1CustomTag(const TOmASN1CustomTag&) = delete;
  TOmASN1CustomTag& operator=(const TOmASN1CustomTag&) = delete;

  virtual bool GetConstrained() const { return false; }
  bool IsConstrained() const { return GetConstrained(); }
  virtual int64_t GetEncodedLen() const { return 0; }
  virtual bool UnknownSize() const { return false; }
  virtual bool LoadFromBuffer(const void* ABuffer, int64_t ASize);
  // Two calls: with no buffer or too small a size it stores the size needed and returns false.
  virtual bool SaveToBuffer(void* ABuffer, int64_t& ASize) const;
  virtual bool LoadFromStream(TStream& AStream, int64_t ACount);
  virtual void SaveToStream(TStream& AStream) const;

  // The whole encoding in one call (the two-call protocol, done here).
  TBytes SaveToBytes() const;

  uint8_t GetTagNum() const noexcept { return FTagId & 0x1F; }
  bool CheckType(uint8_t ATagId, bool AConstrained) const {
    return FTagId == ATagId && GetConstrained() == AConstrained;
  }
  // Identifier octet and DER length octets for a content of ASize octets.
  TBytes ComposeHeader(int64_t ASize) const;

  uint8_t GetTagId() const noexcept { return FTagId; }
  void SetTagId(uint8_t AValue) noexcept { FTagId = AValue; }
  bool GetWriteHeader() const noexcept { return FWriteHeader; }
  void SetWriteHeader(bool AValue) noexcept { FWriteHeader = AValue; }
  bool GetUndefSize() const noexcept { return FUndefSize; }
  void SetUndefSize(bool AValue) noexcept { FUndefSize = AValue; }
  int64_t GetTagOffset() const noexcept { return FTagOffset; }
  int64_t GetTagSize() const noexcept { return FTagSize; }
  int32_t GetTagHeaderSize() const noexcept { return FTagHeaderSize; }
  int64_t GetTagContentSize() const noexcept { return FTagContentSize; }
  int32_t GetDepth() const noexcept { return FDepth; }
  void SetDepth(int32_t AValue) noexcept { FDepth = AValue; }

protected:
  friend class TOmASN1ConstrainedTag;
  // Appends the encoding; the buffer has room for GetEncodedLen() octets.
  virtual void WriteTo(uint8_t*& AOut) const = 0;

  uint8_t FTagId = 0;
  bool FWriteHeader = true;
  bool FUndefSize = false;
  int64_t FTagOffset = 0;
  int64_t FTagSize = 0;
  int32_t FTagHeaderSize = 0;
  int64_t FTagContentSize = 0;
  int32_t FDepth = 0;
};

class TOmASN1SimpleTag : public TOmASN1CustomTag {
public:
  using TNotifyEvent = std::function<void(TOmASN1SimpleTag& ASender)>;

  int64_t GetEncodedLen() const override;
  bool UnknownSize() const override { return FDataSource.GetUnknownSize(); }
  void SaveToStream(TStream& AStream) const override;

  TOmASN1DataSource& GetDataSource() noexcept { return FDataSource; }
  const TOmASN1DataSource& GetDataSource() const noexcept { return FDataSource; }
  TBytes GetContent() const { return FDataSource.ToBuffer(); }
  void SetContent(TByteSpan AContent) { FDataSource.Init(AContent); }
  int32_t GetFragmentSize() const noexcept { return FFragmentSize; }
  void SetFragmentSize(int32_t AValue) noexcept { FFragmentSize = AValue; }
  void SetOnContentWriteBegin(TNotifyEvent AEvent) { FOnContentWriteBegin = std::move(AEvent); }
  void SetOnContentWriteEnd(TNotifyEvent AEvent) { FOnContentWriteEnd = std::move(AEvent); }

protected:
  void WriteTo(uint8_t*& AOut) const override;

private:
  friend class TOmASN1ConstrainedTag;
  TOmASN1DataSource FDataSource;
  int32_t FFragmentSize = 0;
  TNotifyEvent FOnContentWriteBegin;
  TNotifyEvent FOnContentWriteEnd;
};

class TOmASN1ConstrainedTag : public TOmASN1CustomTag {
public:
  TOmASN1ConstrainedTag() = default;
  ~TOmASN1ConstrainedTag() override;

  bool GetConstrained() const override { return true; }
  int64_t GetEncodedLen() const override;
  bool UnknownSize() const override;
  void SaveToStream(TStream& AStream) const override;

  // True only when the whole input parsed, every nested element included; on false the
  // children loaded so far stay. Input over G_MaxASN1BufferLength raises error 518.
  bool LoadFromBuffer(const void* ABuffer, int64_t ASize) override;
  bool LoadFromBuffer(TByteSpan ABytes) {
    return LoadFromBuffer(ABytes.data(), static_cast<int64_t>(ABytes.size()));
  }
  // Loads only the first element: the octets it occupied, or -1.
  int64_t LoadFromBufferSingle(const void* ABuffer, int64_t ASize);
  // From the stream's position; ACount 0 means up to the stream's end.
  bool LoadFromStream(TStream& AStream, int64_t ACount) override;
  bool LoadFromStreamSingle(TStream& AStream, int64_t ACount);

  int AddField(bool AConstrained);
  TOmASN1CustomTag* GetField(int AIndex) const noexcept;
  bool RemoveField(int AIndex);
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  void Clear();
  bool SaveContentToBuffer(void* ABuffer, int64_t& ASize) const;

  int32_t GetMaxSimpleTagLength() const noexcept { return FMaxSimpleTagLength; }
  void SetMaxSimpleTagLength(int32_t AValue) noexcept { FMaxSimpleTagLength = AValue; }
  TZQASN1StreamAccess GetStreamAccess() const noexcept { return FStreamAccess; }
  void SetStreamAccess(TZQASN1StreamAccess AValue) noexcept { FStreamAccess = AValue; }

protected:
  void WriteTo(uint8_t*& AOut) const override;

private:
  class TLoader;
  friend class TLoader;

  std::vector<std::unique_ptr<TOmASN1CustomTag>> FItems;
  int32_t FMaxSimpleTagLength = 0;
  TZQASN1StreamAccess FStreamAccess = saStoreStream;
};

// ---- value helpers ----

uint32_t ASN1ReadInteger(const TOmASN1SimpleTag& ATag);
bool ASN1ReadBoolean(const TOmASN1SimpleTag& ATag);
// The text of a string value (returned as UTF-8).
std::string ASN1ReadString(TByteSpan ABytes, uint8_t ATagId);
void ASN1ReadSimpleValue(TByteSpan ABytes, uint8_t& ATagId, TBytes& AContent);
void ASN1WriteBoolean(TOmASN1SimpleTag& ATag, bool AValue);
void ASN1WriteInteger(TOmASN1SimpleTag& ATag, uint32_t AValue);
void asymWriteInteger(TOmASN1SimpleTag& ATag, const void* ABuffer, int64_t ASize);
TBytes ASN1WriteTagAndLength(uint8_t ATagId, int64_t ALength);
TBytes FormatAttributeValue(uint8_t ATagId, TByteSpan AContent);
void UnformatAttributeValue(TByteSpan ABytes, uint8_t& ATagId, TBytes& AContent);

} // namespace zq
