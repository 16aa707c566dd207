// Streams: content that stays in the source until it is needed, FlateDecode with PNG predictors
// (ISO 32000-1 §7.3.8, §7.4.4).
#include "pdf/ZQPDFCore.h"

#include <algorithm>
#include <cassert>

#include "common/ZQStrUtils.h"
#include "pdf/ZQPDFUtils.h"
#include "pdf/ZQZlib.h"
#include "pdf/internal/ZQPDFParser.h"

namespace zq {

namespace {

void AppendStr(TBytes& AOut, std::string_view AText) { AOut.insert(AOut.end(), AText.begin(), AText.end()); }

// Every failure to obtain the raw bytes ends here (no source, a negative size, a short read), so
// callers see one error code for all of them.
[[noreturn]] void RaiseInvalidStreamData() {
  throw EOmPDFParseError(ZQ_PDF_ERROR_INVALID_STREAM_DATA, "Invalid stream data");
}

// Copies ACount bytes at ASourcePos of ASource to ADest's position. Source and destination may be
// the same stream (an incremental update copying an unchanged stream of its own file).
void CopyRange(TStream& ASource, int64_t ASourcePos, int64_t ACount, TStream& ADest) {
  // Memory use stays at 1 MiB however large the stream is. A count of 2.5 MiB takes three passes
  // of 1, 1 and 0.5 MiB, and a count of zero never enters the loop.
  constexpr size_t kChunk = 1 << 20;
  TBytes Buf(static_cast<size_t>(std::min<int64_t>(ACount, kChunk)));
  int64_t DestPos = ADest.GetPosition();
  while (ACount > 0) {
    size_t N = static_cast<size_t>(std::min<int64_t>(ACount, kChunk));
    // Both positions are tracked in locals and set again before each transfer. When source and
    // destination are the same stream they share one position, so the read would otherwise move
    // the place where the write lands.
    ASource.Seek(ASourcePos, TSeekOrigin::soBeginning);
    if (ASource.Read(Buf.data(), N) != N) RaiseInvalidStreamData();
    ADest.Seek(DestPos, TSeekOrigin::soBeginning);
    ADest.WriteBuffer(Buf.data(), N);
    ASourcePos += static_cast<int64_t>(N);
    DestPos += static_cast<int64_t>(N);
    ACount -= static_cast<int64_t>(N);
  }
}

// The filter's name: a name, or the first name of an array (following one reference).
std::string FirstFilter(TOmPDFDictionary* ADict, TOmPDFObject** ADecodeParms) {
  TOmPDFObject* F = Resolve(ADict->GetItemByName("Filter"));
  TOmPDFObject* P = Resolve(ADict->GetItemByName("DecodeParms"));
  std::string Name;
  if (auto* N = PdfCast<TOmPDFName>(F)) {
    // A dictionary also passes the array cast, hence the extra test that excludes it, here and for
    // the parameters below. With an array of filters, the parameters are taken from the same index
    // 0 so that the two stay paired.
    Name = N->GetName();
  } else if (auto* A = dynamic_cast<TOmPDFArray*>(F); A && !PdfCast<TOmPDFDictionary>(A)) {
    if (auto* N0 = PdfCast<TOmPDFName>(Resolve(A->GetItem(0)))) Name = N0->GetName();
    if (auto* PA = dynamic_cast<TOmPDFArray*>(P); PA && !PdfCast<TOmPDFDictionary>(PA))
      P = Resolve(PA->GetItem(0));
  }
  if (ADecodeParms) *ADecodeParms = P;
  // Every spelling that IsFlateDecodeName accepts is folded into one, so callers need compare with
  // a single string. No usable filter gives an empty name, which they treat as unfiltered.
  if (IsFlateDecodeName(Name)) Name = "FlateDecode";
  return Name;
}

TBytes Inflate(TOmPDFStream& AStream, TByteSpan ARaw) {
  try {
    // The file's limit caps the decoded size, since a small compressed input can expand
    // enormously.
    return ZlibDecompress(ARaw, true, AStream.GetFile().GetLimits().MaxDecodedSize);
  } catch (const EOmNonCatchableError&) {
    // Must stay ahead of the general handler, so that this kind of error passes through unchanged
    // and is not reported as a decompression failure.
    throw;
  } catch (const EFerrotypeError& E) {
    throw EOmPDFError(ZQ_PDF_ERROR_DECOMPRESSION_FAILED, Format("Decompression error: %s", E.what()));
  }
}

// Undoes the prediction in place. Missing parameters, or a Predictor that is absent or 1, leave
// the data as it was inflated.
void ApplyPredictor(TBytes& AData, TOmPDFObject* AParms) {
  auto* Parms = PdfCast<TOmPDFDictionary>(AParms);
  if (!Parms) return;
  int32_t Predictor = GetIntObjectFromDictionary(Parms, "Predictor", 1, false);
  if (Predictor == 1) return;
  if (Predictor == 2) {
    DecodeTIFFPredictor(AData, GetIntObjectFromDictionary(Parms, "Colors", 1, false),
                        GetIntObjectFromDictionary(Parms, "BitsPerComponent", 8, false),
                        GetIntObjectFromDictionary(Parms, "Columns", 1, false));
    return;
  }
  if (!IsPNGPredictor(Predictor))
    throw EOmPDFError(ZQ_PDF_ERROR_UNSUPPORTED_PREDICTOR_ALGORITHM,
                      Format("Unsupported predictor algorithm: %d", Predictor));
  int64_t RowBytes;
  int Bpp;
  PNGRowGeometry(GetIntObjectFromDictionary(Parms, "Colors", 1, false),
                 GetIntObjectFromDictionary(Parms, "BitsPerComponent", 8, false),
                 GetIntObjectFromDictionary(Parms, "Columns", 1, false), RowBytes, Bpp);
  AData = DecodePNG(AData, 0, AData.size(), RowBytes, Bpp);
}

} // namespace

// Decodes from scratch and leaves the stream's own decompression cache untouched. Content under a
// filter other than FlateDecode comes back still encoded.
TBytes DecodeStreamContent(TOmPDFStream& AStream, bool AApplyPredictor) {
  TOmPDFObject* Parms = nullptr;
  std::string Filter = FirstFilter(AStream.GetDict(), &Parms);
  TBytes Raw = AStream.GetStream();
  if (Filter != "FlateDecode") return Raw;
  TBytes Out = Inflate(AStream, Raw);
  if (AApplyPredictor) ApplyPredictor(Out, Parms);
  return Out;
}

TOmPDFStream::TOmPDFStream(TOmPDFFile& AOwner) : TOmPDFCpxObj(AOwner) {}

TOmPDFObject* TOmPDFStream::CreateCopy() {
  throw EOmPDFError(ZQ_PDF_ERROR_CLONE_OBJECT_FAILED, "Failed to clone object");
}

void TOmPDFStream::SetDict(TOmPDFDictionary* AValue) {
  fDict = AValue;
  if (AValue) AValue->SetParent(this);
}

void TOmPDFStream::SetOrigStream(TByteSpan AValue) {
  if (FDecryptingStream) return;
  FOrigStream.assign(AValue.begin(), AValue.end());
}

// Expects the whole framed form, from "stream" to "endstream", because GetStream parses these
// bytes. Unlike SetStream it doesn't update the Length entry.
void TOmPDFStream::SetData(TByteSpan AData) {
  FData.assign(AData.begin(), AData.end());
  FStreamLoaded = true;
  FDecompressedValid = false;
  FDecompressed.clear();
}

TBytes TOmPDFStream::ReadRaw() {
  if (!svf) RaiseInvalidStreamData();
  if (FStreamSize < 0) RaiseInvalidStreamData();
  TBytes Out(static_cast<size_t>(FStreamSize));
  // The position is put back because the source can also be the stream that Write is currently
  // filling.
  int64_t Saved = svf->GetPosition();
  svf->Seek(FStreamOffset, TSeekOrigin::soBeginning);
  size_t Got = svf->Read(Out.data(), Out.size());
  svf->Seek(Saved, TSeekOrigin::soBeginning);
  if (Got != Out.size()) {
    ftypeerr = true;
    RaiseInvalidStreamData();
  }
  return Out;
}

// The flag changes what the stream's methods do while the callback runs: GetStream yields the raw
// bytes instead of recursing, and SetStream merely stores the plaintext in FOrigStream, from where
// it is moved out.
bool TOmPDFStream::DecryptViaCallback(TBytes& APlain) {
  const auto& Callback = FFile->GetOnDecryptStream();
  if (!Callback || FDecryptingStream) return false;
  FDecryptingStream = true;
  // Resetting in a destructor clears the flag even if the callback throws; a flag left set would
  // turn off decryption for later reads.
  struct TReset {
    TOmPDFStream& S;
    ~TReset() { S.FDecryptingStream = false; }
  } Reset{*this};
  Callback(*this);
  APlain = std::move(FOrigStream);
  FOrigStream.clear();
  return true;
}

TBytes TOmPDFStream::GetStream() {
  if (FStreamLoaded) {
    const TBytes& D = FData;
    // The two keywords alone take 6 + 9 = 15 bytes, so anything of 14 or fewer can't hold both.
    if (D.size() <= 14 || std::string_view(reinterpret_cast<const char*>(D.data()), 6) != "stream") return {};
    size_t I = 6;
    while (I < D.size() && D[I] == ' ') ++I;
    if (I + 1 < D.size() && D[I] == '\r' && D[I + 1] == '\n')
      I += 2;
    else if (I < D.size() && (D[I] == '\r' || D[I] == '\n'))
      ++I;
    constexpr std::string_view kEnd = "endstream";
    // Guarantees that "endstream" begins at or after the content start, which keeps the unsigned
    // subtraction below from wrapping.
    if (D.size() < I + kEnd.size() ||
        std::string_view(reinterpret_cast<const char*>(D.data() + D.size() - kEnd.size()), kEnd.size()) !=
            kEnd)
      return {};
    size_t End = D.size() - kEnd.size();
    size_t Available = End - I;
    if (End > I && D[End - 1] == '\n') {
      --End;
      if (End > I && D[End - 1] == '\r') --End;
    } else if (End > I && D[End - 1] == '\r') {
      --End;
    }
    size_t Len = End - I;
    // Length can win back bytes trimmed as a line end that really belong to the content. In the
    // example above Len is 2 and Available is 4: a Length of 3 or 4 is accepted, while 2 or less,
    // or 5 and more, changes nothing.
    if (auto* L = PdfCast<TOmPDFReal>(fDict ? fDict->GetItemByName("Length") : nullptr)) {
      int64_t V = L->GetInt64Value();
      if (V > static_cast<int64_t>(Len) && V < static_cast<int64_t>(Available) + 1)
        Len = static_cast<size_t>(V);
    }
    return TBytes(D.begin() + static_cast<std::ptrdiff_t>(I),
                  D.begin() + static_cast<std::ptrdiff_t>(I + Len));
  }
  TBytes Plain;
  if (DecryptViaCallback(Plain)) return Plain;
  return ReadRaw();
}

void TOmPDFStream::SetLengthEntry(int64_t ALength) {
  assert(fDict);
  TOmPDFObject* L = fDict->GetItemByName("Length");
  if (!L) {
    auto* N = FFile->New<TOmPDFReal>();
    N->SetIntValue(ALength);
    fDict->SetItemByName("Length", N);
    return;
  }
  if (auto* R = PdfCast<TOmPDFRef>(L)) {
    if (TOmPDFIndirect* I = R->GetObj()) {
      I->XrefAdd();
      L = I->GetObj();
    }
  }
  auto* N = PdfCast<TOmPDFReal>(L);
  if (!N) throw EOmPDFError(ZQ_PDF_ERROR_INVALID_STREAM_DICTIONARY, "Invalid stream dictionary");
  N->SetIntValue(ALength);
  // The number is an indirect object of its own, so the change has to be flagged there and not
  // just in the stream's dictionary.
  if (auto* I = PdfCast<TOmPDFIndirect>(N->GetParent())) I->MarkStale();
}

void TOmPDFStream::SetStream(TByteSpan AContent) {
  if (FDecryptingStream) {
    FOrigStream.assign(AContent.begin(), AContent.end());
    return;
  }
  TBytes D = BytesOf("stream");
  D.insert(D.end(), sp_before.begin(), sp_before.end());
  D.insert(D.end(), AContent.begin(), AContent.end());
  D.insert(D.end(), fCR2.begin(), fCR2.end());
  AppendStr(D, "endstream");
  FData = std::move(D);
  FStreamLoaded = true;
  FDecompressedValid = false;
  FDecompressed.clear();
  SetLengthEntry(static_cast<int64_t>(AContent.size()));
  fDict->SetRender(true);
  ParentChanged();
}

// For content still in the source, the result is assembled in FFullData. GetDecompressedStream
// uses the same buffer for unfiltered streams, so a reference obtained here doesn't survive a call
// to either.
const TBytes& TOmPDFStream::GetData() {
  if (FStreamLoaded) return FData;
  TBytes Content = GetStream();
  FFullData = FData;
  FFullData.insert(FFullData.end(), Content.begin(), Content.end());
  FFullData.insert(FFullData.end(), FEndData.begin(), FEndData.end());
  return FFullData;
}

// For unloaded content this is the size in the source, found without reading or decrypting; it may
// differ from the size of what GetStream returns.
int64_t TOmPDFStream::ContentLength() {
  if (FStreamLoaded) return static_cast<int64_t>(GetStream().size());
  return FStreamSize;
}

void TOmPDFStream::CopyRawTo(TStream& AStream) {
  if (!svf) RaiseInvalidStreamData();
  if (FStreamSize > 0) CopyRange(*svf, FStreamOffset, FStreamSize, AStream);
}

void TOmPDFStream::Write(TStream& AStream, bool AAssemble) {
  TBytes Plain;
  // Decryption comes first because the dictionary is written before the content and must already
  // state the plaintext's length.
  bool Decrypted = !FStreamLoaded && DecryptViaCallback(Plain);
  if (Decrypted) SetLengthEntry(static_cast<int64_t>(Plain.size()));
  if (!FStreamLoaded && !Decrypted && AAssemble && fDict) {
    // The reader found the content's true end by searching: a regenerated stream states it.
    TOmPDFObject* L = Resolve(fDict->GetItemByName("Length"));
    auto* N = PdfCast<TOmPDFReal>(L);
    if (!N) {
      if (!L) SetLengthEntry(FStreamSize);
    } else if (N->GetInt64Value() != FStreamSize) {
      N->SetIntValue(FStreamSize);
      if (auto* I = PdfCast<TOmPDFIndirect>(N->GetParent())) I->MarkStale();
    }
  }
  assert(fDict);
  fDict->Write(AStream, AAssemble);
  // Loaded data already contains both keywords, so it goes out as one block.
  if (FStreamLoaded) {
    TOmPDFObject::Write(AStream, false);
    return;
  }
  if (AAssemble) Refresh();
  FOffset = AStream.GetPosition();
  AStream.WriteBuffer(FData);
  int64_t ContentSize = FStreamSize;
  if (Decrypted) {
    AStream.WriteBuffer(Plain);
    ContentSize = static_cast<int64_t>(Plain.size());
  } else {
    CopyRawTo(AStream);
  }
  AStream.WriteBuffer(FEndData);
  if (!sp_after.empty()) AStream.WriteBuffer(sp_after);
  // The size covers prefix, content and suffix but not sp_after: 8 + 100 + 11 gives 119.
  FSize = static_cast<int64_t>(FData.size()) + ContentSize + static_cast<int64_t>(FEndData.size());
}

const TBytes& TOmPDFStream::GetDecompressedStream() {
  // An empty result doesn't count as cached, so a stream that decodes to nothing is decoded again
  // on each call.
  if (FDecompressedValid && !FDecompressed.empty()) return FDecompressed;
  TOmPDFObject* Parms = nullptr;
  std::string Filter = FirstFilter(fDict, &Parms);
  if (Filter != "FlateDecode") {
    FFullData = GetStream();
    return FFullData;
  }
  // Nothing is cached unless decoding succeeded as a whole: a later call must not take a partial
  // result for the content.
  FDecompressed.clear();
  FDecompressedValid = false;
  TBytes Out = Inflate(*this, GetStream());
  ApplyPredictor(Out, Parms);
  FDecompressed = std::move(Out);
  FDecompressedValid = true;
  return FDecompressed;
}

void CompressStream(TOmPDFStream* AStream, bool AAddCRLF) {
  TOmPDFDictionary* D = AStream->GetDict();
  if (D->GetItemByName("Filter")) return;
  TBytes Raw = AStream->GetStream();
  if (AAddCRLF) {
    Raw.push_back('\r');
    Raw.push_back('\n');
  }
  // Compression finishes before anything is changed, so an exception here leaves the stream and
  // its dictionary as they were.
  TBytes Packed = ZlibCompress(Raw, 6);
  // SetStream also sets Length to the packed size. The Filter entry follows, so that it describes
  // the bytes now stored.
  AStream->SetStream(Packed);
  AddNameObjectToDictionary(D, "Filter", "FlateDecode");
}

} // namespace zq
