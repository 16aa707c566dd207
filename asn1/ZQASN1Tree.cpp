/*
 * Keeps an ASN.1 element tree in memory, loading it from BER and writing it back. A load copies
 * the input into one shared buffer, then builds containers and leaves whose contents are views
 * into it; large leaves of a stream load may refer to the caller's stream instead, which must then
 * outlive them. Saving to memory takes two passes, GetEncodedLen for the size and WriteTo for the
 * octets, so the two must agree exactly. SaveToStream is a separate route that also handles
 * fragments, content of unknown size and content supplied by a callback. The functions at the end
 * convert single values.
 */
#include "asn1/ZQASN1Tree.h"

#include <algorithm>
#include <cstring>

#include "common/ZQEncoding.h"
#include "common/ZQStreams.h"

namespace zq {

namespace {

constexpr int64_t CChunkSize = 32768;

// Counts the octets WriteSize produces without building them: 1 for 127, 2 for 128, 3 for 300.
// GetEncodedLen relies on the two agreeing, since buffers are sized from this count.
int64_t LengthOctets(uint64_t ASize) {
  if (ASize < 0x80) return 1;
  int64_t Count = 1;
  while (ASize != 0) {
    ++Count;
    ASize >>= 8;
  }
  return Count;
}

void PutBytes(uint8_t*& AOut, TByteSpan ABytes) {
  // An empty span may carry a null pointer, which memcpy must not be given even for zero octets.
  if (!ABytes.empty()) std::memcpy(AOut, ABytes.data(), ABytes.size());
  AOut += ABytes.size();
}

// Element header: identifier octet, then the length in the shortest definite form or 0x80.
void PutHeader(uint8_t*& AOut, uint8_t ATagId, bool AIndefinite, uint64_t ASize) {
  *AOut++ = ATagId;
  if (AIndefinite)
    *AOut++ = 0x80;
  else
    PutBytes(AOut, WriteSize(ASize));
}

void WriteHeaderToStream(TStream& AStream, uint8_t ATagId, bool AIndefinite, uint64_t ASize) {
  // Largest case: one identifier octet, one octet with the length count and eight length octets.
  uint8_t Header[10];
  uint8_t* Out = Header;
  PutHeader(Out, ATagId, AIndefinite, ASize);
  AStream.WriteBuffer(Header, static_cast<size_t>(Out - Header));
}

void WriteEOC(TStream& AStream) {
  static constexpr uint8_t CEOC[2] = {0, 0};
  AStream.WriteBuffer(CEOC, 2);
}

} // namespace

// ---- TOmASN1DataSource ----

void TOmASN1DataSource::ResetTo(TZQASN1DataSourceType AType) {
  // The virtual-data callback and the skip flag are left alone, so a handler set before
  // InitVirtual stays in force.
  FSourceType = AType;
  FStream = nullptr;
  FContentOffset = 0;
  FContentSize = 0;
  FBytes.clear();
  FShared.reset();
  FUnknownSize = false;
}

void TOmASN1DataSource::Init(TByteSpan ABytes) {
  TBytes Copy(ABytes.begin(), ABytes.end()); // ABytes may point into our own storage
  ResetTo(dstBuffer);
  FBytes = std::move(Copy);
}

// Shares the owner's bytes instead of copying them and keeps them alive for as long as this source
// refers to them. The range is not checked, so the caller must pass one that lies inside the
// buffer.
void TOmASN1DataSource::InitView(std::shared_ptr<const TBytes> AOwner, size_t AOffset, size_t ASize) {
  ResetTo(dstBuffer);
  FShared = std::move(AOwner);
  FContentOffset = static_cast<int64_t>(AOffset);
  FContentSize = static_cast<int64_t>(ASize);
}

void TOmASN1DataSource::Init(TStream& AStream, int64_t ASize, int64_t AOffset) {
  ResetTo(dstStream);
  FStream = &AStream;
  FContentOffset = AOffset;
  // A size of 0 stands for everything from AOffset to the end of the stream. The stream is only
  // pointed to, never owned, and has to outlive this source.
  FContentSize = ASize != 0 ? ASize : std::max<int64_t>(0, AStream.GetSize() - AOffset);
}

void TOmASN1DataSource::Init(TStream& AStream, bool AUnknownSize) {
  ResetTo(dstStream);
  FStream = &AStream;
  // Content starts at the stream's current position. With AUnknownSize the size is not fixed here;
  // GetSize works it out from the stream on each call, so data appended later still counts.
  FContentOffset = AStream.GetPosition();
  FUnknownSize = AUnknownSize;
  FContentSize = AUnknownSize ? 0 : std::max<int64_t>(0, AStream.GetSize() - FContentOffset);
}

void TOmASN1DataSource::InitVirtual(int64_t ASize) {
  ResetTo(dstVirtual);
  FContentSize = ASize;
}

TByteSpan TOmASN1DataSource::BufferSpan() const noexcept {
  if (FShared) return TByteSpan(FShared->data() + FContentOffset, static_cast<size_t>(FContentSize));
  return FBytes;
}

int64_t TOmASN1DataSource::GetSize() const {
  if (FSourceType == dstBuffer) return static_cast<int64_t>(BufferSpan().size());
  if (FSourceType == dstStream && FUnknownSize && FStream)
    return std::max<int64_t>(0, FStream->GetSize() - FContentOffset);
  return FContentSize;
}

// AOffset is relative to the content, not to the stream or shared buffer. The result is the number
// of octets delivered; 0 means the end, a bad range or no data, and the copy loop in SaveToStream
// stops on it.
int64_t TOmASN1DataSource::Read(void* ABuffer, int64_t ASize, int64_t AOffset) const {
  const int64_t Size = GetSize();
  if (ASize <= 0 || AOffset < 0 || AOffset >= Size) return 0;
  const int64_t Count = std::min(ASize, Size - AOffset);
  switch (FSourceType) {
  case dstBuffer:
    std::memcpy(ABuffer, BufferSpan().data() + AOffset, static_cast<size_t>(Count));
    return Count;
  case dstStream: {
    if (!FStream) return 0;
    // Many tags can refer to the same stream, so the position is put back after each read and no
    // caller sees it move.
    const int64_t Saved = FStream->GetPosition();
    FStream->SetPosition(FContentOffset + AOffset);
    const auto Got = static_cast<int64_t>(FStream->Read(ABuffer, static_cast<size_t>(Count)));
    FStream->SetPosition(Saved);
    return Got;
  }
  case dstVirtual: {
    if (!FOnVirtualDataNeeded || FSkipVirtualData) return 0;
    // The handler finds the full count in Got and may lower it. The clamp below keeps a negative
    // or oversized answer from reaching callers, which advance by this value.
    int64_t Got = Count;
    FOnVirtualDataNeeded(const_cast<TOmASN1DataSource&>(*this), ABuffer, Got, Count, AOffset);
    return std::clamp<int64_t>(Got, 0, Count);
  }
  }
  return 0;
}

TBytes TOmASN1DataSource::ToBuffer() const {
  if (FSourceType == dstBuffer) {
    const TByteSpan Span = BufferSpan();
    return TBytes(Span.begin(), Span.end());
  }
  TBytes Result(static_cast<size_t>(GetSize()));
  // Cut down to what was really delivered, as a stream or a callback may return less than GetSize
  // announced.
  Result.resize(static_cast<size_t>(Read(Result.data(), static_cast<int64_t>(Result.size()), 0)));
  return Result;
}

// Only FBytes is duplicated. The stream pointer and the shared buffer are taken over, so both
// sources then read the same underlying data.
void TOmASN1DataSource::Clone(TOmASN1DataSource& ADest) const {
  if (&ADest == this) return;
  ADest.FSourceType = FSourceType;
  ADest.FStream = FStream;
  ADest.FContentOffset = FContentOffset;
  ADest.FContentSize = FContentSize;
  ADest.FBytes = FBytes;
  ADest.FShared = FShared;
  ADest.FUnknownSize = FUnknownSize;
  ADest.FOnVirtualDataNeeded = FOnVirtualDataNeeded;
  ADest.FSkipVirtualData = FSkipVirtualData;
}

// Passes on nothing but the size; ADest keeps its own callback and has to produce the content
// itself.
void TOmASN1DataSource::CloneVirtual(TOmASN1DataSource& ADest) const { ADest.InitVirtual(GetSize()); }

// ---- TOmASN1CustomTag ----

bool TOmASN1CustomTag::LoadFromBuffer(const void*, int64_t) { return false; }
bool TOmASN1CustomTag::LoadFromStream(TStream&, int64_t) { return false; }
void TOmASN1CustomTag::SaveToStream(TStream&) const {}

// Doubles as a size query: with a null or too small buffer it writes nothing, puts the needed size
// in ASize and returns false. SaveToBytes uses this to allocate before the second call.
bool TOmASN1CustomTag::SaveToBuffer(void* ABuffer, int64_t& ASize) const {
  const int64_t Needed = GetEncodedLen();
  if (ABuffer == nullptr || ASize < Needed) {
    ASize = Needed;
    return false;
  }
  auto Out = static_cast<uint8_t*>(ABuffer);
  WriteTo(Out);
  ASize = Needed;
  return true;
}

TBytes TOmASN1CustomTag::SaveToBytes() const {
  int64_t Size = 0;
  SaveToBuffer(nullptr, Size);
  TBytes Result(static_cast<size_t>(Size));
  SaveToBuffer(Result.data(), Size);
  return Result;
}

TBytes TOmASN1CustomTag::ComposeHeader(int64_t ASize) const { return ASN1WriteTagAndLength(FTagId, ASize); }

// ---- TOmASN1SimpleTag ----

int64_t TOmASN1SimpleTag::GetEncodedLen() const {
  const int64_t Content = FDataSource.GetSize();
  if (!FWriteHeader) return Content;
  // Four octets of framing: the identifier, 0x80 and the two zero octets of the end marker.
  if (FUndefSize) return Content + 4;
  return 1 + LengthOctets(static_cast<uint64_t>(Content)) + Content;
}

void TOmASN1SimpleTag::WriteTo(uint8_t*& AOut) const {
  const int64_t Content = FDataSource.GetSize();
  if (FWriteHeader) PutHeader(AOut, FTagId, FUndefSize, static_cast<uint64_t>(Content));
  // The pointer moves on by the octets really read, and the next sibling is written from there.
  AOut += FDataSource.Read(AOut, Content, 0);
  if (FWriteHeader && FUndefSize) {
    *AOut++ = 0;
    *AOut++ = 0;
  }
}

void TOmASN1SimpleTag::SaveToStream(TStream& AStream) const {
  std::vector<uint8_t> Chunk;
  const auto CopyContent = [&](const std::function<void(TByteSpan)>& ASink, int64_t APiece) {
    Chunk.resize(static_cast<size_t>(APiece));
    for (int64_t Offset = 0;;) {
      const int64_t Got = FDataSource.Read(Chunk.data(), APiece, Offset);
      if (Got <= 0) break;
      ASink(TByteSpan(Chunk.data(), static_cast<size_t>(Got)));
      Offset += Got;
    }
  };
  const bool Virtual = FDataSource.GetSourceType() == dstVirtual;
  auto& Self = const_cast<TOmASN1SimpleTag&>(*this);
  // Content is cut into pieces that each get their own header. With tag 0x24, a fragment size of
  // 1000 and 2500 octets, the output is 24 80, then 04 82 03 E8 with 1000 octets twice, 04 82 01
  // F4 with the last 500, and 00 00.
  if (FFragmentSize > 0) {
    const bool Constructed = (FTagId & ZQ_ASN1_CONSTRAINED_FLAG) != 0;
    const auto PieceTag = static_cast<uint8_t>(FTagId & ~ZQ_ASN1_CONSTRAINED_FLAG);
    if (Constructed && FWriteHeader) WriteHeaderToStream(AStream, FTagId, true, 0);
    if (FOnContentWriteBegin) FOnContentWriteBegin(Self);
    CopyContent(
        [&](TByteSpan APiece) {
          WriteHeaderToStream(AStream, Constructed ? PieceTag : FTagId, false, APiece.size());
          AStream.WriteBuffer(APiece);
        },
        FFragmentSize);
    if (FOnContentWriteEnd) FOnContentWriteEnd(Self);
    if (Constructed && FWriteHeader) WriteEOC(AStream);
    return;
  }
  if (UnknownSize()) {
    // The length is known only after the copy: four placeholder octets, patched afterwards.
    int64_t LengthPos = 0;
    if (FWriteHeader) {
      // 0x84 announces four length octets, so the header keeps its size whatever the total turns
      // out to be: 5 octets of content end up as 84 00 00 00 05. This is valid BER but not the
      // shortest form DER asks for.
      const uint8_t Header[6] = {FTagId, 0x84, 0, 0, 0, 0};
      AStream.WriteBuffer(Header, sizeof(Header));
      LengthPos = AStream.GetPosition() - 4;
    }
    if (FOnContentWriteBegin) FOnContentWriteBegin(Self);
    int64_t Total = 0;
    CopyContent(
        [&](TByteSpan APiece) {
          AStream.WriteBuffer(APiece);
          Total += static_cast<int64_t>(APiece.size());
        },
        CChunkSize);
    if (FOnContentWriteEnd) FOnContentWriteEnd(Self);
    if (FWriteHeader) {
      // Four octets can state at most 0xFFFFFFFF. By the time this throws, the placeholder header
      // and the content are already in the stream.
      if (Total > 0xFFFFFFFFLL) throw EOmASN1Error(ERROR_ASN1_INVALID_LENGTH_VALUE, "Block size too large");
      // Patching needs a stream that can seek. The position returns to the end afterwards, or the
      // next element would overwrite this one's content.
      const int64_t End = AStream.GetPosition();
      AStream.SetPosition(LengthPos);
      AStream.WriteBuffer(UInt32ToBE(static_cast<uint32_t>(Total)));
      AStream.SetPosition(End);
    }
    return;
  }
  if (FWriteHeader)
    WriteHeaderToStream(AStream, FTagId, FUndefSize, static_cast<uint64_t>(FDataSource.GetSize()));
  if (FOnContentWriteBegin) FOnContentWriteBegin(Self);
  // When virtual data is skipped, the header still states the full size and both content events
  // still fire, but no content octets are written between them.
  if (!(Virtual && FDataSource.GetSkipVirtualData()))
    CopyContent([&](TByteSpan APiece) { AStream.WriteBuffer(APiece); }, CChunkSize);
  if (FOnContentWriteEnd) FOnContentWriteEnd(Self);
  if (FWriteHeader && FUndefSize) WriteEOC(AStream);
}

// ---- TOmASN1ConstrainedTag ----

TOmASN1ConstrainedTag::~TOmASN1ConstrainedTag() = default;

int64_t TOmASN1ConstrainedTag::GetEncodedLen() const {
  int64_t Content = 0;
  // Sizes are summed afresh through the whole subtree on each call, so changes to children need no
  // notification.
  for (const auto& Item : FItems) Content += Item->GetEncodedLen();
  if (!FWriteHeader) return Content;
  if (FUndefSize) return Content + 4;
  return 1 + LengthOctets(static_cast<uint64_t>(Content)) + Content;
}

// One leaf of unknown size, however deep, makes each container above it unknown as well.
bool TOmASN1ConstrainedTag::UnknownSize() const {
  return std::any_of(FItems.begin(), FItems.end(), [](const auto& AItem) { return AItem->UnknownSize(); });
}

void TOmASN1ConstrainedTag::WriteTo(uint8_t*& AOut) const {
  int64_t Content = 0;
  for (const auto& Item : FItems) Content += Item->GetEncodedLen();
  if (FWriteHeader) PutHeader(AOut, FTagId, FUndefSize, static_cast<uint64_t>(Content));
  for (const auto& Item : FItems) Item->WriteTo(AOut);
  if (FWriteHeader && FUndefSize) {
    *AOut++ = 0;
    *AOut++ = 0;
  }
}

void TOmASN1ConstrainedTag::SaveToStream(TStream& AStream) const {
  // A length cannot be put in front of content that has not been measured, so such containers
  // switch to the indefinite form even if FUndefSize is off. WriteTo looks at FUndefSize alone, so
  // the two routes can encode the same tree differently.
  const bool Indefinite = FUndefSize || UnknownSize();
  if (FWriteHeader) {
    int64_t Content = 0;
    if (!Indefinite)
      for (const auto& Item : FItems) Content += Item->GetEncodedLen();
    WriteHeaderToStream(AStream, FTagId, Indefinite, static_cast<uint64_t>(Content));
  }
  for (const auto& Item : FItems) Item->SaveToStream(AStream);
  if (FWriteHeader && Indefinite) WriteEOC(AStream);
}

int TOmASN1ConstrainedTag::AddField(bool AConstrained) {
  if (AConstrained)
    FItems.push_back(std::make_unique<TOmASN1ConstrainedTag>());
  else
    FItems.push_back(std::make_unique<TOmASN1SimpleTag>());
  // The new tag is appended last and belongs to this container; the returned index shifts if an
  // earlier field is removed.
  return Count() - 1;
}

// The pointer stays owned by the container. Adding fields does not move the tag, but RemoveField,
// Clear or a new load destroys it.
TOmASN1CustomTag* TOmASN1ConstrainedTag::GetField(int AIndex) const noexcept {
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return FItems[static_cast<size_t>(AIndex)].get();
}

bool TOmASN1ConstrainedTag::RemoveField(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) return false;
  FItems.erase(FItems.begin() + AIndex);
  return true;
}

void TOmASN1ConstrainedTag::Clear() { FItems.clear(); }

// Joins the contents of the leaves without their headers, as needed for a string split into
// pieces. Two kinds of false: a nested container leaves ASize untouched, while a missing or small
// buffer sets it to the size needed.
bool TOmASN1ConstrainedTag::SaveContentToBuffer(void* ABuffer, int64_t& ASize) const {
  int64_t Needed = 0;
  for (const auto& Item : FItems) {
    if (Item->GetConstrained()) return false;
    Needed += static_cast<const TOmASN1SimpleTag&>(*Item).GetDataSource().GetSize();
  }
  if (ABuffer == nullptr || ASize < Needed) {
    ASize = Needed;
    return false;
  }
  auto Out = static_cast<uint8_t*>(ABuffer);
  for (const auto& Item : FItems) {
    const TOmASN1DataSource& Source = static_cast<const TOmASN1SimpleTag&>(*Item).GetDataSource();
    Out += Source.Read(Out, Source.GetSize(), 0);
  }
  ASize = Needed;
  return true;
}

// Loads one span of the shared input into a container. Every element of the span is decoded
// at this level (the parser never descends); a constructed element of definite length gets a
// nested load over its content, a view into the same buffer. Elements inside an
// indefinite-length element follow at this level and are attached to it through a stack.
class TOmASN1ConstrainedTag::TLoader {
public:
  // AStreamBase is the stream position that matches offset 0 of the buffer; it turns buffer
  // offsets into stream offsets for leaves left in the stream.
  TLoader(const std::shared_ptr<const TBytes>& ABuffer, TStream* AStream, int64_t AStreamBase)
      : FBuffer(ABuffer), FStream(AStream), FStreamBase(AStreamBase) {}

  // False when anything in the span, nested loads included, failed to parse.
  bool Load(TOmASN1ConstrainedTag& ARoot, size_t AStart, size_t ASize, bool ASingle, int64_t& AConsumed) {
    // Stays -1 unless Run gets to its end, so a failed load never reports a usable length.
    AConsumed = -1;
    try {
      const bool Complete = Run(ARoot, AStart, ASize, ASingle, AConsumed);
      return Complete;
    } catch (const EOmNonCatchableError&) {
      // This type must reach the caller, so its handler stands before the general one, which turns
      // parse errors, the depth limit included, into false.
      throw;
    } catch (const EFerrotypeError&) {
      return false;
    }
  }

private:
  bool Run(TOmASN1ConstrainedTag& ARoot, size_t AStart, size_t ASize, bool ASingle, int64_t& AConsumed) {
    const TByteSpan Span(FBuffer->data() + AStart, ASize);
    TOmASN1Parser Parser;
    Parser.SetSource(Span);
    Parser.SetRaiseOnEOC(true);
    Parser.SetMaxSimpleTagLength(ARoot.FMaxSimpleTagLength);

    // Indefinite-length elements not yet closed, innermost last. Raw pointers are enough, because
    // each tag is held by a unique_ptr and does not move when its parent's list grows.
    std::vector<TOmASN1ConstrainedTag*> Open;
    bool NestedOK = true;
    bool Done = false;
    size_t ElementStart = 0;
    uint8_t HeaderId = 0;
    bool HeaderIndefinite = false;
    int HeaderLen = 0;
    uint64_t HeaderSize = 0;

    // OnTag is not given the identifier octet or the header length, so they are kept from the
    // header event, which has to come first for the same element.
    Parser.SetOnTagHeader(
        [&](TOmASN1Parser&, uint8_t AId, bool AIndefinite, int AHeaderLen, uint64_t ASizeRead) {
          HeaderId = AId;
          HeaderIndefinite = AIndefinite;
          HeaderLen = AHeaderLen;
          HeaderSize = ASizeRead;
        });
    Parser.SetOnTag([&](TOmASN1Parser& AParser, asn1TagType ATagType, bool AConstructed, const uint8_t*,
                        int ATagNumSize, uint64_t, const uint8_t*, int, bool& AValid) {
      if (ATagType == asn1tEOC) {
        // X.690 §8.1.5: an end-of-contents marker closes an open indefinite-length element.
        if (Open.empty()) throw EOmASN1Error(ERROR_ASN1_INVALID_STRUCTURE, "Invalid ASN1 Sequence");
        TOmASN1ConstrainedTag* Closed = Open.back();
        Open.pop_back();
        // Only now is the full size of an indefinite-length element known. It replaces the value
        // set when the element was opened and takes in the end marker.
        Closed->FTagSize = static_cast<int64_t>(AStart + AParser.GetSourcePosition()) - Closed->FTagOffset;
        if (ASingle && Open.empty()) Done = true;
        return;
      }
      if (ATagNumSize == 0) return;
      // Tag numbers of 31 and above need more than the five bits an identifier octet has here.
      if ((HeaderId & 0x1F) == 0x1F)
        throw EOmASN1Error(ERROR_ASN1_INVALID_STRUCTURE, "Invalid ASN1 sequence");
      // New elements belong to the innermost open element, or to the container being loaded if
      // none is open.
      TOmASN1ConstrainedTag& Parent = Open.empty() ? ARoot : *Open.back();
      // Depth is carried in the tags, so the limit holds across nested loads too and thereby
      // bounds the recursion of Load.
      if (Parent.FDepth >= G_MaxASN1TreeDepth)
        throw EOmASN1RestrictionViolationError(ERROR_ASN1_TAG_DEPTH_OVER_LIMIT,
                                               "Max ASN.1 tree depth exceeded");

      // The content as encoded: for a BIT STRING the parser has already taken the unused-bit
      // octet off, which stays part of the content here.
      const size_t ContentStart = AStart + ElementStart + static_cast<size_t>(HeaderLen);
      // For 03 02 00 FF the parser reports a size of 1, which makes ContentSize 2 and the content
      // 00 FF.
      const auto ContentSize = static_cast<size_t>(HeaderSize + (HeaderId == 0x03 ? 1 : 0));
      // A child may not reach past the span it was found in, which for a nested load is the
      // content of its parent.
      if (ContentStart + ContentSize > AStart + ASize)
        throw EOmASN1ReadError(ERROR_ASN1_INVALID_LENGTH_VALUE, "Invalid size");
      std::unique_ptr<TOmASN1CustomTag> Child;
      if (AConstructed) {
        auto Tag = std::make_unique<TOmASN1ConstrainedTag>();
        Tag->FMaxSimpleTagLength = ARoot.FMaxSimpleTagLength;
        Child = std::move(Tag);
      } else {
        Child = std::make_unique<TOmASN1SimpleTag>();
      }
      Child->FTagId = HeaderId;
      Child->FDepth = Parent.FDepth + 1;
      Child->FTagOffset = static_cast<int64_t>(AStart + ElementStart);
      Child->FTagHeaderSize = HeaderLen;
      Child->FTagContentSize = static_cast<int64_t>(ContentSize);
      Child->FTagSize = HeaderLen + Child->FTagContentSize;
      TOmASN1CustomTag* Raw = Child.get();
      Parent.FItems.push_back(std::move(Child));

      if (AConstructed) {
        auto& Tag = static_cast<TOmASN1ConstrainedTag&>(*Raw);
        if (HeaderIndefinite) {
          Tag.FUndefSize = true;
          // Its children come next from the same parser, so it becomes the parent until its end
          // marker arrives.
          Open.push_back(&Tag);
        } else {
          AValid = false; // the nested load reads the content; the parser skips it
          int64_t Ignored = 0;
          // The copied loader shares the same buffer but works on the child's content only. A
          // failure is noted and the siblings are still loaded, so the tree can be partly filled
          // when Load returns false.
          if (!TLoader(*this).Load(Tag, ContentStart, ContentSize, false, Ignored)) NestedOK = false;
          if (ASingle && Open.empty()) Done = true;
        }
        return;
      }
      auto& Simple = static_cast<TOmASN1SimpleTag&>(*Raw);
      // An INTEGER without content is stored as a single zero octet, so it reads as 0 and is
      // written back as 02 01 00.
      if (HeaderId == ZQ_ASN1_INTEGER && ContentSize == 0) {
        static constexpr uint8_t CZero[1] = {0};
        Simple.FDataSource.Init(CZero);
      } else if (FStream && ARoot.FMaxSimpleTagLength != 0 &&
                 ContentSize > static_cast<size_t>(ARoot.FMaxSimpleTagLength) &&
                 HeaderId != ZQ_ASN1_INTEGER) {
        // Leaves above the limit stay in the stream and are read on demand, so the stream has to
        // remain open and unchanged. Integers are kept in memory whatever their size, and a limit
        // of 0 turns this off.
        Simple.FDataSource.Init(*FStream, static_cast<int64_t>(ContentSize),
                                FStreamBase + static_cast<int64_t>(ContentStart));
      } else {
        Simple.FDataSource.InitView(FBuffer, ContentStart, ContentSize);
      }
      if (ASingle && Open.empty()) Done = true;
    });

    while (!Done) {
      // Must be taken before the element is parsed, as the handlers compute offsets from it. The
      // limit set next is what remains of the span, so no length can claim more.
      ElementStart = Parser.GetSourcePosition();
      Parser.SetMaxDataLength(ASize - ElementStart);
      if (Parser.ParseElement() < 0) break;
    }
    // Input that ends inside an indefinite-length element is truncated.
    if (!Open.empty()) throw EOmASN1Error(ERROR_ASN1_UNEXPECTED_STREAM_END, "Unexpected stream end");
    // Relative to the start of the span. In single mode it is the size of the first element, and
    // anything after that is ignored.
    AConsumed = static_cast<int64_t>(Parser.GetSourcePosition());
    return NestedOK;
  }

  std::shared_ptr<const TBytes> FBuffer;
  TStream* FStream;
  int64_t FStreamBase;
};

namespace {

// The tree's own copy of its input, shared by the views of its primitive tags. Trees parse keys
// as well (RSAPrivateKey, PKCS#8), so the copy is wiped when the last tag lets go of it.
std::shared_ptr<const TBytes> WipedOnRelease(TBytes&& AData) {
  // The object is created as a non-const TBytes, which is what makes the const_cast in the deleter
  // legitimate.
  return std::shared_ptr<const TBytes>(new TBytes(std::move(AData)), [](const TBytes* AOwned) {
    auto* Owned = const_cast<TBytes*>(AOwned);
    SecureZero(*Owned);
    delete Owned;
  });
}

std::shared_ptr<const TBytes> CopyInput(const void* ABuffer, int64_t ASize) {
  if (ASize < 0) ASize = 0;
  // Thrown outside the loader, so unlike parse errors it reaches the caller instead of becoming
  // false. The tree has not been cleared yet and keeps its old contents.
  if (ASize > G_MaxASN1BufferLength)
    throw EOmASN1RestrictionViolationError(ERROR_ASN1_BUFFER_LENGTH_OVER_LIMIT,
                                           "Max ASN.1 buffer length exceeded");
  const auto Data = static_cast<const uint8_t*>(ABuffer);
  return WipedOnRelease(TBytes(Data, Data + (Data ? ASize : 0)));
}

} // namespace

bool TOmASN1ConstrainedTag::LoadFromBuffer(const void* ABuffer, int64_t ASize) {
  auto Input = CopyInput(ABuffer, ASize);
  // Cleared only after the copy is made, since ABuffer may point into memory held by the tags
  // about to be destroyed.
  Clear();
  int64_t Consumed = 0;
  return TLoader(Input, nullptr, 0).Load(*this, 0, Input->size(), false, Consumed);
}

int64_t TOmASN1ConstrainedTag::LoadFromBufferSingle(const void* ABuffer, int64_t ASize) {
  auto Input = CopyInput(ABuffer, ASize);
  Clear();
  int64_t Consumed = 0;
  // An empty input parses without error but yields no element, so the count is checked to report
  // it as -1 too.
  if (!TLoader(Input, nullptr, 0).Load(*this, 0, Input->size(), true, Consumed) || Count() == 0) return -1;
  return Consumed;
}

namespace {

std::shared_ptr<const TBytes> ReadStreamRegion(TStream& AStream, int64_t ACount) {
  const int64_t Available = std::max<int64_t>(0, AStream.GetSize() - AStream.GetPosition());
  // A count of 0 or less means the rest of the stream, and a larger one than available is cut to
  // what is there.
  const int64_t Count = ACount <= 0 ? Available : std::min(ACount, Available);
  if (Count > G_MaxASN1BufferLength)
    throw EOmASN1RestrictionViolationError(ERROR_ASN1_BUFFER_LENGTH_OVER_LIMIT,
                                           "Max ASN.1 buffer length exceeded");
  TBytes Data(static_cast<size_t>(Count));
  Data.resize(AStream.Read(Data.data(), Data.size()));
  return WipedOnRelease(std::move(Data));
}

} // namespace

bool TOmASN1ConstrainedTag::LoadFromStream(TStream& AStream, int64_t ACount) {
  // Taken before the read moves the position, because leaves left in the stream are addressed from
  // here.
  const int64_t Start = AStream.GetPosition();
  auto Input = ReadStreamRegion(AStream, ACount);
  Clear();
  int64_t Consumed = 0;
  return TLoader(Input, &AStream, Start).Load(*this, 0, Input->size(), false, Consumed);
}

bool TOmASN1ConstrainedTag::LoadFromStreamSingle(TStream& AStream, int64_t ACount) {
  const int64_t Start = AStream.GetPosition();
  auto Input = ReadStreamRegion(AStream, ACount);
  Clear();
  int64_t Consumed = 0;
  const bool OK =
      TLoader(Input, &AStream, Start).Load(*this, 0, Input->size(), true, Consumed) && Count() > 0;
  // The whole region was read ahead, so the stream is set back to just behind the element, where
  // the next one can be loaded. After a failure it returns to where it started.
  AStream.SetPosition(Start + (OK ? Consumed : 0));
  return OK;
}

// ---- value helpers ----

uint32_t ASN1ReadInteger(const TOmASN1SimpleTag& ATag) {
  const TBytes Content = ATag.GetContent();
  // Keeps the last four octets, so the padding in 00 FF FF FF FF drops out and the result is
  // 0xFFFFFFFF. The value is taken as unsigned, and of a longer number only the low 32 bits
  // remain.
  const size_t From = Content.size() > 4 ? Content.size() - 4 : 0;
  uint32_t Value = 0;
  for (size_t I = From; I < Content.size(); ++I) Value = (Value << 8) | Content[I];
  return Value;
}

bool ASN1ReadBoolean(const TOmASN1SimpleTag& ATag) {
  const TBytes Content = ATag.GetContent();
  // Strict DER reading: only a single FF is true, and other values or lengths count as false.
  return Content.size() == 1 && Content[0] == 0xFF;
}

std::string ASN1ReadString(TByteSpan ABytes, uint8_t ATagId) {
  switch (ATagId) {
  case ZQ_ASN1_UTF8STRING:
    return std::string(ABytes.begin(), ABytes.end());
  case ZQ_ASN1_UNIVERSALSTRING: {
    size_t Start = 0;
    bool LittleEndian = false;
    if (ABytes.size() >= 4 && ABytes[0] == 0xFF && ABytes[1] == 0xFE && ABytes[2] == 0 && ABytes[3] == 0) {
      LittleEndian = true;
      Start = 4;
    }
    std::string Text;
    for (size_t I = Start; I + 4 <= ABytes.size(); I += 4) {
      uint32_t C = 0;
      // Big-endian puts the first octet in the top bits: 00 00 00 41 is U+0041. After the mark FF
      // FE 00 00 the order is reversed, and an incomplete group at the end is dropped.
      for (size_t K = 0; K < 4; ++K) C |= uint32_t(ABytes[I + K]) << (LittleEndian ? 8 * K : 8 * (3 - K));
      // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form, so
      // the replacement character stands in for them.
      AppendUtf8(Text, C <= 0x10FFFF && (C < 0xD800 || C > 0xDFFF) ? static_cast<char32_t>(C) : U'\uFFFD');
    }
    return Text;
  }
  case ZQ_ASN1_BMPSTRING: {
    size_t Start = 0;
    bool LittleEndian = false;
    // A byte order mark is honoured and removed; without one the text is read as big-endian. So 00
    // 41 and FF FE 41 00 both give U+0041.
    if (ABytes.size() >= 2 && ABytes[0] == 0xFE && ABytes[1] == 0xFF)
      Start = 2;
    else if (ABytes.size() >= 2 && ABytes[0] == 0xFF && ABytes[1] == 0xFE) {
      Start = 2;
      LittleEndian = true;
    }
    std::u16string Text;
    for (size_t I = Start; I + 2 <= ABytes.size(); I += 2)
      Text.push_back(LittleEndian ? static_cast<char16_t>(ABytes[I] | (ABytes[I + 1] << 8))
                                  : static_cast<char16_t>((ABytes[I] << 8) | ABytes[I + 1]));
    return Utf16ToUtf8(Text);
  }
  default:
    // Other string tags are read as Latin-1, one octet per character, which leaves ASCII
    // unchanged.
    return Latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
  }
}

void ASN1ReadSimpleValue(TByteSpan ABytes, uint8_t& ATagId, TBytes& AContent) {
  ATagId = 0;
  AContent.clear();
  TOmASN1ConstrainedTag Root;
  // Succeeds only for exactly one primitive element; for anything else the caller sees tag 0 and
  // empty content.
  if (!Root.LoadFromBuffer(ABytes) || Root.Count() != 1 || Root.GetField(0)->GetConstrained()) return;
  const auto& Tag = static_cast<const TOmASN1SimpleTag&>(*Root.GetField(0));
  ATagId = Tag.GetTagId();
  AContent = Tag.GetContent();
}

void ASN1WriteBoolean(TOmASN1SimpleTag& ATag, bool AValue) {
  ATag.SetTagId(ZQ_ASN1_BOOLEAN);
  const uint8_t Octet = AValue ? 0xFF : 0x00;
  ATag.SetContent(TByteSpan(&Octet, 1));
}

void ASN1WriteInteger(TOmASN1SimpleTag& ATag, uint32_t AValue) {
  TBytes Content = UIntToMinimalBE(AValue);
  // Without the zero octet 128 would be encoded as 80, which reads as -128; it becomes 00 80.
  // Indexing relies on at least one octet, for zero as well.
  if (Content[0] & 0x80) Content.insert(Content.begin(), 0x00);
  ATag.SetTagId(ZQ_ASN1_INTEGER);
  ATag.SetContent(Content);
}

// Takes the buffer as an unsigned big-endian number. A null buffer or a size of 0 or less gives
// the value 0.
void asymWriteInteger(TOmASN1SimpleTag& ATag, const void* ABuffer, int64_t ASize) {
  const auto Data = static_cast<const uint8_t*>(ABuffer);
  TBytes Content(Data, Data + (Data && ASize > 0 ? ASize : 0));
  // X.690 §8.3.1: at least one octet; a leading 0x00 keeps a set top bit from meaning "negative".
  if (Content.empty() || Content[0] >= 0x80) Content.insert(Content.begin(), 0x00);
  ATag.SetTagId(ZQ_ASN1_INTEGER);
  ATag.SetContent(Content);
}

TBytes ASN1WriteTagAndLength(uint8_t ATagId, int64_t ALength) {
  TBytes Result{ATagId};
  // A negative length is written as 0, since the cast to unsigned would turn it into a huge one.
  Append(Result, WriteSize(static_cast<uint64_t>(std::max<int64_t>(0, ALength))));
  return Result;
}

TBytes FormatAttributeValue(uint8_t ATagId, TByteSpan AContent) { return WritePrimitive(ATagId, AContent); }

// Undoes FormatAttributeValue. Input that cannot be parsed comes back unchanged under tag 0, so
// callers can tell raw bytes from a decoded value.
void UnformatAttributeValue(TByteSpan ABytes, uint8_t& ATagId, TBytes& AContent) {
  TOmASN1ConstrainedTag Root;
  if (Root.LoadFromBufferSingle(ABytes.data(), static_cast<int64_t>(ABytes.size())) < 0) {
    ATagId = 0;
    AContent.assign(ABytes.begin(), ABytes.end());
    return;
  }
  const TOmASN1CustomTag& First = *Root.GetField(0);
  ATagId = First.GetTagId();
  if (!First.GetConstrained()) {
    AContent = static_cast<const TOmASN1SimpleTag&>(First).GetContent();
    return;
  }
  const auto& Constructed = static_cast<const TOmASN1ConstrainedTag&>(First);
  AContent.clear();
  // Children are encoded again with their own headers and only the outer one is dropped, so
  // wrapping the result in ATagId gives a complete element again.
  for (int I = 0; I < Constructed.Count(); ++I) Append(AContent, Constructed.GetField(I)->SaveToBytes());
}

} // namespace zq
