#include "net/ZQHTTPSCommon.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include <zlib.h>

namespace zq {

namespace {

bool IsSpace(char C) noexcept { return C == ' ' || C == '\t'; }

std::string_view Trim(std::string_view AText) noexcept {
  while (!AText.empty() && IsSpace(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && (IsSpace(AText.back()) || AText.back() == '\r')) AText.remove_suffix(1);
  return AText;
}

std::string Upper(std::string_view AText) {
  std::string Result(AText);
  for (char& C : Result)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return Result;
}

bool SameText(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 'a' + 'A');
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 'a' + 'A');
    if (X != Y) return false;
  }
  return true;
}

std::vector<std::string> SplitTokens(std::string_view AValue) {
  std::vector<std::string> Result;
  size_t Start = 0;
  while (Start <= AValue.size()) {
    size_t End = AValue.find(',', Start);
    if (End == std::string_view::npos) End = AValue.size();
    const std::string_view Token = Trim(AValue.substr(Start, End - Start));
    if (!Token.empty()) Result.push_back(Upper(Token));
    Start = End + 1;
  }
  return Result;
}

[[noreturn]] void BadResponse() {
  throw EOmHTTPSClientError(ZQ_HTTP_ERROR_CANT_PARSE_RESPONSE,
                            "Invalid server response. Maybe, you are connecting not to HTTP port?");
}

[[noreturn]] void BadTransferCoding(const std::string& AWhy) {
  throw EOmHTTPSClientError(ZQ_HTTP_ERROR_TRANSFER_DECODING,
                            "Error while decoding response Transfer-Encoding: " + AWhy);
}

[[noreturn]] void TooLarge(const std::string& AWhat) {
  throw EOmHTTPSClientError(ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE, "The server's response is too large: " + AWhat);
}

[[noreturn]] void CannotInflate() {
  throw EOmHTTPSCompressionError(ZQ_HTTP_ERROR_COMPRESSION_ERROR, "Cannot inflate compressed data.");
}

} // namespace

std::string GetHeaderByName(const std::vector<std::string>& AHeaders, std::string_view AHeader) {
  for (const std::string& Line : AHeaders) {
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos || Colon == 0) continue;
    if (SameText(Trim(std::string_view(Line).substr(0, Colon)), AHeader))
      return std::string(Trim(std::string_view(Line).substr(Colon + 1)));
  }
  return {};
}

void SetHeaderByName(std::vector<std::string>& AHeaders, std::string_view AHeader, std::string_view AValue) {
  std::string Line = std::string(AHeader) + ": " + std::string(AValue);
  for (std::string& Existing : AHeaders) {
    const size_t Colon = Existing.find(':');
    if (Colon != std::string::npos && Colon > 0 &&
        SameText(Trim(std::string_view(Existing).substr(0, Colon)), AHeader)) {
      Existing = std::move(Line);
      return;
    }
  }
  AHeaders.push_back(std::move(Line));
}

// One decoding stage. Decode consumes from AIn what it can (AIn is advanced past it) and appends
// at most AMax - AOut.size() decoded octets to AOut; a stage that stops for lack of room keeps
// the rest of AIn for the next call. Ended says the coding reported its own end.
class TOmHTTPResponseParser::TDecoder {
public:
  virtual ~TDecoder() = default;
  virtual void Decode(TByteSpan& AIn, TBytes& AOut, size_t AMax) = 0;
  virtual bool Ended() const noexcept = 0;
};

// RFC 9112 §7.1: chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF; last-chunk = 1*"0"
// [ chunk-ext ] CRLF; then trailer fields and a final CRLF. Bare LF is taken for CRLF.
class TOmHTTPResponseParser::TChunkedDecoder final : public TDecoder {
public:
  explicit TChunkedDecoder(uint32_t AMaxLine) : FMaxLine(AMaxLine) {}

  void Decode(TByteSpan& AIn, TBytes& AOut, size_t AMax) override {
    size_t Pos = 0;
    while (Pos < AIn.size() && FState != csDone && AOut.size() < AMax) {
      if (FState == csData) {
        const size_t Take = static_cast<size_t>(
            std::min<uint64_t>(FRemaining, std::min(AIn.size() - Pos, AMax - AOut.size())));
        AOut.insert(AOut.end(), AIn.data() + Pos, AIn.data() + Pos + Take);
        Pos += Take;
        FRemaining -= Take;
        if (FRemaining == 0) FState = csDataEnd;
        continue;
      }
      const char C = static_cast<char>(AIn[Pos++]);
      if (C != '\n') {
        if (FLine.size() >= FMaxLine) BadTransferCoding("chunk line too long");
        FLine.push_back(C);
        continue;
      }
      if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
      const std::string Line = std::move(FLine);
      FLine.clear();
      switch (FState) {
      case csSize:
        StartChunk(Line);
        break;
      case csDataEnd:
        if (!Line.empty()) BadTransferCoding("chunk data longer than its size");
        FState = csSize;
        break;
      case csTrailer:
        if (Line.empty()) {
          FState = csDone;
        } else if (++FTrailers > 100) {
          BadTransferCoding("too many trailer fields");
        }
        break;
      default:
        break;
      }
    }
    AIn = AIn.subspan(Pos);
  }
  bool Ended() const noexcept override { return FState == csDone; }

private:
  enum TState : uint8_t { csSize, csData, csDataEnd, csTrailer, csDone };

  void StartChunk(std::string_view ALine) {
    const size_t Ext = ALine.find(';');
    const std::string_view Hex = Trim(ALine.substr(0, Ext));
    if (Hex.empty() || Hex.size() > 15) BadTransferCoding("bad chunk size");
    uint64_t Size = 0;
    for (char C : Hex) {
      int Digit;
      if (C >= '0' && C <= '9')
        Digit = C - '0';
      else if (C >= 'a' && C <= 'f')
        Digit = C - 'a' + 10;
      else if (C >= 'A' && C <= 'F')
        Digit = C - 'A' + 10;
      else
        BadTransferCoding("bad chunk size");
      Size = Size * 16 + static_cast<uint64_t>(Digit);
    }
    FRemaining = Size;
    FState = Size == 0 ? csTrailer : csData;
  }

  uint32_t FMaxLine;
  TState FState = csSize;
  std::string FLine;
  uint64_t FRemaining = 0;
  uint32_t FTrailers = 0;
};

// gzip (RFC 1952, trailer CRC-32 and length checked by zlib), zlib (RFC 1950) or raw deflate
// (RFC 1951); for the "deflate" coding the zlib wrapper is detected by its header check.
class TOmHTTPResponseParser::TInflateDecoder final : public TDecoder {
public:
  explicit TInflateDecoder(bool AGzip) : FGzip(AGzip) {}
  ~TInflateDecoder() override {
    if (FStarted) inflateEnd(&FStream);
  }
  TInflateDecoder(const TInflateDecoder&) = delete;
  TInflateDecoder& operator=(const TInflateDecoder&) = delete;

  void Decode(TByteSpan& AIn, TBytes& AOut, size_t AMax) override {
    if (AIn.empty()) return;
    if (FEnded) CannotInflate(); // data after the end of the compressed stream
    if (!FStarted) {
      // Two octets tell the wrapper apart.
      while (FHead.size() < 2 && !AIn.empty()) {
        FHead.push_back(AIn[0]);
        AIn = AIn.subspan(1);
      }
      if (FHead.size() < 2) return;
      Start();
    }
    if (FHeadUsed < FHead.size()) {
      TByteSpan Head = TByteSpan(FHead).subspan(FHeadUsed);
      Inflate(Head, AOut, AMax);
      FHeadUsed = FHead.size() - Head.size();
      if (FHeadUsed < FHead.size()) return;
    }
    Inflate(AIn, AOut, AMax);
  }
  bool Ended() const noexcept override { return FEnded; }

private:
  void Start() {
    int WindowBits;
    if (FGzip) {
      // RFC 1952 §2.3.1: ID1 ID2 = 1F 8B.
      if (FHead[0] != 0x1F || FHead[1] != 0x8B)
        throw EOmHTTPSCompressionError(ZQ_HTTP_ERROR_COMPRESSION_ERROR, "Invalid GZIP header.");
      WindowBits = 15 + 16;
    } else {
      // RFC 1950 §2.2: CM 8, CINFO up to 7, and CMF*256 + FLG a multiple of 31.
      const bool Zlib =
          (FHead[0] & 0x0F) == 8 && (FHead[0] >> 4) <= 7 && ((FHead[0] << 8) | FHead[1]) % 31 == 0;
      WindowBits = Zlib ? 15 : -15;
    }
    std::memset(&FStream, 0, sizeof FStream);
    if (inflateInit2(&FStream, WindowBits) != Z_OK) CannotInflate();
    FStarted = true;
  }

  // Inflates into the room left in AOut (up to AMax octets), consuming what that needs.
  void Inflate(TByteSpan& AIn, TBytes& AOut, size_t AMax) {
    if (AIn.empty() || AOut.size() >= AMax) return;
    if (FEnded) CannotInflate();
    const size_t Old = AOut.size();
    AOut.resize(AMax);
    const size_t In = std::min<size_t>(AIn.size(), UINT32_MAX);
    FStream.next_in = const_cast<Bytef*>(AIn.data());
    FStream.avail_in = static_cast<uInt>(In);
    FStream.next_out = AOut.data() + Old;
    FStream.avail_out = static_cast<uInt>(AMax - Old);
    int Code = Z_OK;
    while (FStream.avail_in > 0 && FStream.avail_out > 0) {
      const uInt InBefore = FStream.avail_in, OutBefore = FStream.avail_out;
      Code = inflate(&FStream, Z_NO_FLUSH);
      if (Code == Z_STREAM_END) {
        FEnded = true;
        break;
      }
      if (Code == Z_BUF_ERROR && (FStream.avail_in != InBefore || FStream.avail_out != OutBefore)) continue;
      if (Code != Z_OK) break;
    }
    AOut.resize(AMax - FStream.avail_out);
    AIn = AIn.subspan(In - FStream.avail_in);
    if (Code != Z_OK && Code != Z_STREAM_END) {
      if (FGzip && FStream.msg && std::strstr(FStream.msg, "header"))
        throw EOmHTTPSCompressionError(ZQ_HTTP_ERROR_COMPRESSION_ERROR, "Invalid GZIP header.");
      CannotInflate();
    }
    if (FEnded && !AIn.empty()) CannotInflate();
  }

  bool FGzip;
  bool FStarted = false;
  bool FEnded = false;
  TBytes FHead;
  size_t FHeadUsed = 0;
  z_stream FStream{};
};

// A stage's decoder and what it decoded that the next stage has not taken yet.
struct TOmHTTPResponseParser::TStage {
  std::unique_ptr<TDecoder> Decoder;
  TBytes Out;
  size_t OutUsed = 0;
  uint64_t Produced = 0;
};

TOmHTTPResponseParser::TOmHTTPResponseParser() = default;
TOmHTTPResponseParser::~TOmHTTPResponseParser() = default;

void TOmHTTPResponseParser::Reset(bool AHeadRequest) {
  FHeadRequest = AHeadRequest;
  FState = psHeader;
  FHeaderBuffer.clear();
  FInterim = 0;
  FHeaderParsed = false;
  FComplete = false;
  FStatusCode = 0;
  FReasonPhrase.clear();
  FServerVersion = hvHTTP10;
  FHeaders.clear();
  FContentLength = -1;
  FRawPassed = 0;
  FDelivered = 0;
  FKeepAlive = false;
  FChunked = false;
  FStages.clear();
}

uint64_t TOmHTTPResponseParser::EncodedCap() const noexcept {
  // Encoded data may exceed what it decodes to a little (stored blocks, headers).
  return 2 * FLimits.MaxBodySize + 65536;
}

void TOmHTTPResponseParser::AddStage(std::unique_ptr<TDecoder> ADecoder) {
  FStages.push_back(TStage{std::move(ADecoder), {}, 0, 0});
}

// The stages run as a loop, never as nested calls: the innermost stage that has input left goes
// first, so every stage holds at most one piece of decoded octets, and each piece is followed by
// the check of the deadline and of Cancel. A stage's output is capped like the wire's, so a
// bomb in a middle stage, or a last stage of empty blocks that decode to nothing, ends early.
void TOmHTTPResponseParser::DecodeBody(TByteSpan& AWire) {
  constexpr size_t kPiece = 16384;
  if (FStages.empty()) {
    Deliver(AWire.data(), AWire.size());
    AWire = {};
    return;
  }
  const size_t Count = FStages.size();
  auto Input = [&](size_t AStage) -> TByteSpan {
    if (AStage == 0) return AWire;
    const TStage& From = FStages[AStage - 1];
    return TByteSpan(From.Out).subspan(From.OutUsed);
  };
  for (;;) {
    size_t K = Count;
    for (size_t I = Count; I-- > 0;)
      if (!Input(I).empty()) {
        K = I;
        break;
      }
    if (K == Count) return;
    TStage& Stage = FStages[K];
    // Stage K+1 took all of this stage's previous piece.
    Stage.Out.clear();
    Stage.OutUsed = 0;
    TByteSpan In = Input(K);
    const size_t Before = In.size();
    Stage.Decoder->Decode(In, Stage.Out, kPiece);
    const size_t Used = Before - In.size();
    if (K == 0)
      AWire = In;
    else
      FStages[K - 1].OutUsed += Used;
    if (Used == 0 && Stage.Out.empty()) {
      // Only the wire may hold octets that belong to no stage (after the last chunk).
      if (K == 0) return;
      CannotInflate();
    }
    Stage.Produced += Stage.Out.size();
    if (K + 1 == Count) {
      Deliver(Stage.Out.data(), Stage.Out.size());
      Stage.Out.clear();
    } else if (Stage.Produced > EncodedCap()) {
      TooLarge("a content coding decodes to more than " + std::to_string(EncodedCap()) + " bytes");
    }
    if (FOnCheck) FOnCheck();
  }
}

size_t TOmHTTPResponseParser::Feed(const uint8_t* ABuffer, size_t ASize) {
  size_t Pos = 0;
  while (Pos < ASize && FState != psDone) {
    if (FState == psHeader) {
      // Look for the blank line from where the previous search stopped (minus 3 octets).
      const size_t Old = FHeaderBuffer.size();
      const size_t Room =
          FLimits.MaxHeaderBlockSize + 4 - std::min<size_t>(Old, FLimits.MaxHeaderBlockSize + 4);
      const size_t Take = std::min(ASize - Pos, Room);
      FHeaderBuffer.append(reinterpret_cast<const char*>(ABuffer + Pos), Take);
      const size_t From = Old > 3 ? Old - 3 : 0;
      size_t End = std::string::npos, DelimLen = 0;
      for (size_t I = From; I + 1 < FHeaderBuffer.size(); ++I) {
        if (FHeaderBuffer[I] != '\n') continue;
        if (FHeaderBuffer[I + 1] == '\n') {
          End = I, DelimLen = 2;
          break;
        }
        if (FHeaderBuffer[I + 1] == '\r' && I + 2 < FHeaderBuffer.size() && FHeaderBuffer[I + 2] == '\n') {
          End = I, DelimLen = 3;
          break;
        }
      }
      if (End == std::string::npos) {
        // A blank line that starts within the limit may still complete with the next octets
        // ("\n" then "\r\n"): the block is too large only once that can no longer happen, so
        // that the result does not depend on how the octets were split.
        if (FHeaderBuffer.size() > FLimits.MaxHeaderBlockSize + 2) TooLarge("header block");
        Pos += Take;
        continue;
      }
      if (End > FLimits.MaxHeaderBlockSize) TooLarge("header block");
      // Octets after the header block go back to the body.
      const size_t BlockEnd = End + DelimLen;
      Pos += Take - (FHeaderBuffer.size() - BlockEnd);
      ParseHeaderBlock(std::string_view(FHeaderBuffer).substr(0, End + 1));
      FHeaderBuffer.clear();
      continue;
    }
    // Body: framed by the chunked coding, by Content-Length, or by the end of the connection.
    size_t Take = ASize - Pos;
    if (!FChunked && FContentLength >= 0)
      Take =
          static_cast<size_t>(std::min<uint64_t>(Take, static_cast<uint64_t>(FContentLength) - FRawPassed));
    TByteSpan Wire(ABuffer + Pos, Take);
    DecodeBody(Wire);
    const size_t Used = Take - Wire.size();
    Pos += Used;
    FRawPassed += Used;
    // Compressed input that decodes to nothing (empty stored blocks) is bounded too.
    if (FRawPassed > EncodedCap()) TooLarge("body");
    if (FChunked ? FStages[0].Decoder->Ended()
                 : FContentLength >= 0 && FRawPassed == static_cast<uint64_t>(FContentLength))
      FinishBody();
    else if (Used == 0)
      break;
  }
  return Pos;
}

void TOmHTTPResponseParser::ParseHeaderBlock(std::string_view ABlock) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < ABlock.size()) {
    size_t End = ABlock.find('\n', Start);
    if (End == std::string_view::npos) End = ABlock.size();
    std::string_view Line = ABlock.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    if (Line.size() > FLimits.MaxHeaderLineLength) TooLarge("header line");
    if (Lines.size() > FLimits.MaxHeaderCount) TooLarge("header count");
    Lines.emplace_back(Line);
    Start = End + 1;
  }
  if (Lines.empty()) BadResponse();
  // status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112 §4)
  const std::string& Status = Lines[0];
  const size_t Space = Status.find(' ');
  if (Space == std::string::npos) BadResponse();
  const std::string_view Version = std::string_view(Status).substr(0, Space);
  if (Version == "HTTP/1.0")
    FServerVersion = hvHTTP10;
  else if (Version == "HTTP/1.1")
    FServerVersion = hvHTTP11;
  else
    BadResponse();
  const std::string_view Rest = std::string_view(Status).substr(Space + 1);
  const size_t Space2 = Rest.find(' ');
  const std::string_view Code = Rest.substr(0, Space2);
  if (Code.size() != 3 || !std::all_of(Code.begin(), Code.end(), [](char C) { return C >= '0' && C <= '9'; }))
    BadResponse();
  FStatusCode = (Code[0] - '0') * 100 + (Code[1] - '0') * 10 + (Code[2] - '0');
  if (FStatusCode < 100) BadResponse();
  FReasonPhrase = Space2 == std::string_view::npos ? std::string() : std::string(Rest.substr(Space2 + 1));
  FHeaders = std::move(Lines);

  if (FStatusCode < 200 && FStatusCode != 101) {
    // An interim response; the final one follows.
    if (++FInterim > FLimits.MaxInterimResponses) TooLarge("interim responses");
    FHeaders.clear();
    return;
  }
  FHeaderParsed = true;
  ApplyHeaders();
}

void TOmHTTPResponseParser::ApplyHeaders() {
  FKeepAlive = FServerVersion == hvHTTP11;
  std::string ContentLength, TransferEncoding, ContentEncoding;
  bool HaveLength = false;
  for (size_t I = 1; I < FHeaders.size(); ++I) {
    const std::string_view Line = FHeaders[I];
    const size_t Colon = Line.find(':');
    const std::string Name = Upper(Trim(Line.substr(0, Colon)));
    const std::string_view Value =
        Colon == std::string_view::npos ? std::string_view() : Trim(Line.substr(Colon + 1));
    if (Name == "CONTENT-LENGTH") {
      // Differing repeated lengths are a framing attack (RFC 9112 §6.3).
      if (HaveLength && ContentLength != Value) BadResponse();
      ContentLength = Value;
      HaveLength = true;
    } else if (Name == "TRANSFER-ENCODING") {
      if (!TransferEncoding.empty()) TransferEncoding += ',';
      TransferEncoding += Value;
    } else if (Name == "CONTENT-ENCODING") {
      if (!ContentEncoding.empty()) ContentEncoding += ',';
      ContentEncoding += Value;
    } else if (Name == "CONNECTION") {
      const std::string V = Upper(Value);
      FKeepAlive = FServerVersion == hvHTTP11 ? V != "CLOSE" : V == "KEEP-ALIVE";
    }
  }

  const bool NoBody = FHeadRequest || FStatusCode == 101 || FStatusCode == 204 || FStatusCode == 304;
  if (NoBody) {
    FState = psDone;
    FComplete = true;
    return;
  }

  // RFC 9110 §8.4 and RFC 9112 §6.1: codings are listed in the order they were applied, so they
  // are removed from the last listed to the first; the transfer codings, applied last, go first.
  const std::vector<std::string> Transfer = SplitTokens(TransferEncoding);
  const std::vector<std::string> Content = SplitTokens(ContentEncoding);
  // Real servers apply one compression; a long list only makes the client work (and each
  // stage is one more decoder), so it is refused before any decoder exists.
  uint32_t Compressions = 0;
  for (const auto* List : {&Transfer, &Content})
    for (const std::string& Coding : *List)
      if (Coding != "IDENTITY" && Coding != "CHUNKED") ++Compressions;
  if (Compressions > FLimits.MaxCodings)
    throw EOmHTTPSCompressionError(ZQ_HTTP_ERROR_COMPRESSION_ERROR,
                                   "The server's response is encoded " + std::to_string(Compressions) +
                                       " times; at most " + std::to_string(FLimits.MaxCodings) +
                                       " codings are accepted.");
  for (size_t I = Transfer.size(); I-- > 0;) {
    const std::string& Coding = Transfer[I];
    if (Coding == "CHUNKED") {
      // RFC 9112 §6.1: chunked is applied once, as the final coding.
      if (I != Transfer.size() - 1) BadTransferCoding("chunked is not the last coding");
      FChunked = true;
      AddStage(std::make_unique<TChunkedDecoder>(FLimits.MaxHeaderLineLength));
    } else if (Coding == "GZIP" || Coding == "X-GZIP" || Coding == "DEFLATE") {
      AddStage(std::make_unique<TInflateDecoder>(Coding != "DEFLATE"));
    } else if (Coding != "IDENTITY") {
      throw EOmHTTPSClientError(ZQ_HTTP_ERROR_UNKNOWN_TRANSFER_ENCODING,
                                "Unknown encoding in Transfer-Encoding header");
    }
  }
  for (size_t I = Content.size(); I-- > 0;) {
    const std::string& Coding = Content[I];
    if (Coding == "IDENTITY") continue;
    if (!FUseCompression || (Coding != "GZIP" && Coding != "X-GZIP" && Coding != "DEFLATE"))
      throw EOmHTTPSClientError(ZQ_HTTP_ERROR_UNKNOWN_TRANSFER_ENCODING,
                                "Unknown encoding in Content-Encoding header");
    AddStage(std::make_unique<TInflateDecoder>(Coding != "DEFLATE"));
  }

  // Transfer-Encoding overrides Content-Length (RFC 9112 §6.3).
  if (HaveLength && Transfer.empty()) {
    if (ContentLength.empty() || ContentLength.size() > 18 ||
        !std::all_of(ContentLength.begin(), ContentLength.end(), [](char C) { return C >= '0' && C <= '9'; }))
      BadResponse();
    FContentLength = std::stoll(ContentLength);
    // Without a content coding the length is the body's; compressed data may exceed it a little.
    const uint64_t Cap = FStages.empty() ? FLimits.MaxBodySize : EncodedCap();
    if (static_cast<uint64_t>(FContentLength) > Cap) TooLarge("Content-Length");
  }
  FState = psBody;
  if (FContentLength == 0) FinishBody();
}

void TOmHTTPResponseParser::Deliver(const uint8_t* ABuffer, size_t ASize) {
  if (ASize == 0) return;
  if (FDelivered + ASize > FLimits.MaxBodySize)
    TooLarge("body over " + std::to_string(FLimits.MaxBodySize) + " bytes");
  FDelivered += ASize;
  if (FOnData) FOnData(ABuffer, ASize);
}

void TOmHTTPResponseParser::FinishBody() {
  // Every inner coding must have reached its own end: a cut compressed stream is an error.
  for (size_t I = FChunked ? 1 : 0; I < FStages.size(); ++I)
    if (!FStages[I].Decoder->Ended()) CannotInflate();
  FState = psDone;
  FComplete = true;
}

void TOmHTTPResponseParser::ConnectionClosed() {
  if (FState == psDone) return;
  if (FState == psBody && !FChunked && FContentLength < 0) {
    FinishBody();
    return;
  }
  if (!FHeaderParsed)
    throw EOmHTTPSConnectionShutdownError(ZQ_HTTP_ERROR_REQUEST_NOT_COMPLETED, "Connection lost");
  throw EOmSSLClientConnectionLostError(ZQ_SSL_ERROR_CONNECTION_CLOSED, "Connection lost");
}

namespace {

[[noreturn]] void BadProxy(const std::string& AWhy) {
  throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "Bad proxy URL: " + AWhy);
}

int HexValue(char C) noexcept {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// RFC 3986 §2.1 percent-decoding into ATarget.
template <class TString> void PercentDecode(std::string_view AText, TString& ATarget) {
  ATarget.clear();
  for (size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] != '%') {
      ATarget.push_back(AText[I]);
      continue;
    }
    const int Hi = I + 2 < AText.size() ? HexValue(AText[I + 1]) : -1;
    const int Lo = I + 2 < AText.size() ? HexValue(AText[I + 2]) : -1;
    if (Hi < 0 || Lo < 0) BadProxy("bad percent escape in the user part");
    ATarget.push_back(static_cast<char>(Hi * 16 + Lo));
    I += 2;
  }
}

bool ParsePort(std::string_view AText, uint16_t& APort) noexcept {
  if (AText.empty() || AText.size() > 5) return false;
  unsigned Value = 0;
  for (char C : AText) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + static_cast<unsigned>(C - '0');
  }
  if (Value == 0 || Value > 65535) return false;
  APort = static_cast<uint16_t>(Value);
  return true;
}

bool ParseIPv4(std::string_view AText, uint32_t& AAddress) noexcept {
  uint32_t Result = 0;
  int Parts = 0;
  while (Parts < 4) {
    size_t Dot = AText.find('.');
    const std::string_view Part = AText.substr(0, Dot);
    if (Part.empty() || Part.size() > 3) return false;
    unsigned Value = 0;
    for (char C : Part) {
      if (C < '0' || C > '9') return false;
      Value = Value * 10 + static_cast<unsigned>(C - '0');
    }
    if (Value > 255) return false;
    Result = (Result << 8) | Value;
    ++Parts;
    if (Dot == std::string_view::npos) break;
    AText.remove_prefix(Dot + 1);
  }
  if (Parts != 4) return false;
  AAddress = Result;
  return true;
}

std::string LowerCase(std::string_view AText) {
  std::string Result(AText);
  for (char& C : Result) C = (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
  return Result;
}

bool EntryMatches(std::string_view AEntry, const std::string& AHost, uint16_t APort) {
  std::string_view Name = AEntry;
  // "name:port" and "[v6]:port" narrow the entry to one port; a bare IPv6 address keeps its
  // colons.
  uint16_t Port = 0;
  if (!Name.empty() && Name.front() == '[') {
    const size_t Close = Name.find(']');
    if (Close == std::string_view::npos) return false;
    if (Close + 1 < Name.size() && (Name[Close + 1] != ':' || !ParsePort(Name.substr(Close + 2), Port)))
      return false;
    Name = Name.substr(1, Close - 1);
  } else if (const size_t Colon = Name.rfind(':');
             Colon != std::string_view::npos && Name.find(':') == Colon) {
    if (!ParsePort(Name.substr(Colon + 1), Port)) return false;
    Name = Name.substr(0, Colon);
  }
  if (Port != 0 && Port != APort) return false;
  if (const size_t Slash = Name.find('/'); Slash != std::string_view::npos) {
    uint32_t Network = 0, Address = 0;
    uint16_t Bits = 0;
    const std::string_view Length = Name.substr(Slash + 1);
    if (!ParseIPv4(Name.substr(0, Slash), Network) || !ParseIPv4(AHost, Address)) return false;
    if (Length == "0") return true;
    if (!ParsePort(Length, Bits) || Bits > 32) return false;
    const uint32_t Mask = Bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> Bits);
    return (Network & Mask) == (Address & Mask);
  }
  if (Name.size() >= 2 && Name.substr(0, 2) == "*.") Name.remove_prefix(1);
  if (!Name.empty() && Name.front() == '.') Name.remove_prefix(1);
  while (!Name.empty() && Name.back() == '.') Name.remove_suffix(1);
  if (Name.empty()) return false;
  const std::string Wanted = LowerCase(Name);
  if (AHost == Wanted) return true;
  return AHost.size() > Wanted.size() &&
         AHost.compare(AHost.size() - Wanted.size(), Wanted.size(), Wanted) == 0 &&
         AHost[AHost.size() - Wanted.size() - 1] == '.';
}

const char* FirstSet(const TGetEnv& AGetEnv, std::initializer_list<const char*> ANames) {
  for (const char* Name : ANames)
    if (const char* Value = AGetEnv(Name)) return Value;
  return nullptr;
}

} // namespace

TOmProxyURL ParseProxyURL(std::string_view AURL) {
  std::string_view URL = Trim(AURL);
  if (const size_t Sep = URL.find("://"); Sep != std::string_view::npos) {
    if (!SameText(URL.substr(0, Sep), "http"))
      BadProxy("only http:// proxies are supported, not " + std::string(URL.substr(0, Sep)));
    URL.remove_prefix(Sep + 3);
  }
  // Everything after the authority ("/" or more) is ignored, as curl does.
  URL = URL.substr(0, URL.find_first_of("/?#"));
  TOmProxyURL Result;
  if (const size_t At = URL.rfind('@'); At != std::string_view::npos) {
    const std::string_view User = URL.substr(0, At);
    const size_t Colon = User.find(':');
    PercentDecode(User.substr(0, Colon), Result.Username);
    if (Colon != std::string_view::npos) PercentDecode(User.substr(Colon + 1), Result.Password);
    URL.remove_prefix(At + 1);
  }
  std::string_view Host = URL;
  if (!URL.empty() && URL.front() == '[') {
    const size_t Close = URL.find(']');
    if (Close == std::string_view::npos) BadProxy("malformed host");
    Host = URL.substr(1, Close - 1);
    if (Close + 1 < URL.size() && (URL[Close + 1] != ':' || !ParsePort(URL.substr(Close + 2), Result.Port)))
      BadProxy("bad port");
  } else if (const size_t Colon = URL.rfind(':'); Colon != std::string_view::npos) {
    Host = URL.substr(0, Colon);
    if (!ParsePort(URL.substr(Colon + 1), Result.Port)) BadProxy("bad port");
  }
  if (Host.empty()) BadProxy("no host");
  for (char C : Host)
    if (static_cast<unsigned char>(C) <= 0x20 || C == 0x7F || C == '/' || C == '@')
      BadProxy("malformed host");
  Result.Host.assign(Host);
  return Result;
}

bool NoProxyMatches(std::string_view ANoProxy, std::string_view AHost, uint16_t APort) {
  std::string Host = LowerCase(AHost);
  if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') Host = Host.substr(1, Host.size() - 2);
  while (!Host.empty() && Host.back() == '.') Host.pop_back();
  size_t Start = 0;
  while (Start < ANoProxy.size()) {
    const size_t End = std::min(ANoProxy.find_first_of(", \t", Start), ANoProxy.size());
    const std::string_view Entry = ANoProxy.substr(Start, End - Start);
    Start = End + 1;
    if (Entry.empty()) continue;
    if (Entry == "*") return true;
    if (EntryMatches(Entry, Host, APort)) return true;
  }
  return false;
}

std::string NoProxyFromEnvironment(const TGetEnv& AGetEnv) {
  const char* Value = FirstSet(AGetEnv, {"no_proxy", "NO_PROXY"});
  return Value ? Value : "";
}

std::string ProxyVariable(bool ATLS, const TGetEnv& AGetEnv) {
  const char* Proxy =
      ATLS ? FirstSet(AGetEnv, {"https_proxy", "HTTPS_PROXY"}) : FirstSet(AGetEnv, {"http_proxy"});
  if (!Proxy || !*Proxy) Proxy = FirstSet(AGetEnv, {"all_proxy", "ALL_PROXY"});
  return Proxy ? Proxy : "";
}

std::string ProxyFromEnvironment(bool ATLS, std::string_view AHost, uint16_t APort, const TGetEnv& AGetEnv) {
  if (NoProxyMatches(NoProxyFromEnvironment(AGetEnv), AHost, APort)) return {};
  return ProxyVariable(ATLS, AGetEnv);
}

} // namespace zq
