/*
 * Feeds hand-written HTTP responses to the response parser and checks status, body, completion and
 * error code. Most tests go through Parse, which cuts a response into pieces, collects the decoded
 * body from the data callback and then reports the end of the connection. A table runs each
 * response at several piece sizes, since the way octets arrive must not change the result. Further
 * tests cover size limits, stacked codings and the check made while decoding. The last ones cover
 * the header helpers and the exact request the client writes to a recording transport.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "net/ZQHTTPSClient.h"
#include "net/ZQHTTPSCommon.h"
#include "tests/net/reply_transport.h"

using namespace zq;

namespace {

// windowBits 31: gzip, 15: zlib, -15: raw deflate.
std::string Compress(const std::string& AData, int AWindowBits) {
  z_stream S{};
  deflateInit2(&S, 6, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for the zlib wrapper; the extra 32 octets leave room for the larger gzip
  // header and trailer.
  std::string Out(compressBound(static_cast<uLong>(AData.size())) + 32, '\0');
  S.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
  S.avail_in = static_cast<uInt>(AData.size());
  S.next_out = reinterpret_cast<Bytef*>(Out.data());
  S.avail_out = static_cast<uInt>(Out.size());
  // With room for the whole result, a single call with Z_FINISH completes the stream; total_out
  // then gives the length to keep.
  deflate(&S, Z_FINISH);
  Out.resize(S.total_out);
  deflateEnd(&S);
  return Out;
}

// What one parse left behind. Error stays 0 unless the parser threw, and Body keeps the octets
// delivered before a failure.
struct TResult {
  int Status = 0;
  std::string Body;
  bool Complete = false;
  int Error = 0;
};

// Feeds the response in pieces of APiece octets, then reports the end of the connection.
TResult Parse(const std::string& AResponse, size_t APiece, TOmHTTPResponseLimits ALimits = {},
              bool AHead = false) {
  TOmHTTPResponseParser P;
  P.SetLimits(ALimits);
  P.Reset(AHead);
  TResult R;
  P.SetOnData([&](const uint8_t* B, size_t N) { R.Body.append(reinterpret_cast<const char*>(B), N); });
  try {
    // Stops once the message is complete, so with small pieces the octets after it are not fed.
    // With a large piece they arrive in the same Feed, and the parser itself must leave them out
    // of the body, as with "extra" in content_length.
    for (size_t I = 0; I < AResponse.size() && !P.GetComplete(); I += APiece) {
      const std::string Piece = AResponse.substr(I, APiece);
      P.Feed(reinterpret_cast<const uint8_t*>(Piece.data()), Piece.size());
    }
    // The close is what completes a body without a length, as in until_close. For one cut short it
    // raises the error instead, so it has to be inside the try.
    if (!P.GetComplete()) P.ConnectionClosed();
  } catch (const EFerrotypeError& E) {
    R.Error = E.GetErrorCode();
  }
  // Read after the catch, so a response that fails in its headers or body still reports the status
  // already parsed.
  R.Status = P.GetStatusCode();
  R.Complete = P.GetComplete();
  return R;
}

const std::string kBody = "The quick brown fox jumps over the lazy dog. 0123456789";

// One row of the table. Name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores. A Status of 0 means the status is not compared.
struct TCase {
  const char* Name;
  std::string Response;
  int Status;
  std::string Body;
  int Error; // 0: complete
};

std::vector<TCase> Cases() {
  const std::string Gz = Compress(kBody, 31), Zl = Compress(kBody, 15), Raw = Compress(kBody, -15);
  std::string BadCrc = Gz;
  // A gzip stream ends in 8 octets: the CRC-32, then the uncompressed length. The sixth octet from
  // the end is in the CRC and the second from the end is in the length, so each copy breaks just
  // one of the two checks. The data before them still decodes, which is why both rows expect kBody
  // along with the error.
  BadCrc[BadCrc.size() - 6] ^= 1;
  std::string BadLen = Gz;
  BadLen[BadLen.size() - 2] ^= 1;
  const std::string L = std::to_string(kBody.size());
  // In failing rows Body is what may be delivered before the error: chunk_too_long gives "ab" and
  // then fails where the line end should be. In chunked, 5 octets and 1 octet join to "The qu",
  // with the chunk extension and the trailer field dropped. gzip_truncated loses the last 4
  // octets, so the CRC is there but the length is not. In codings_too_many_over_both_headers the
  // limit spans both headers: two deflates plus the gzip make three.
  return {
      {"content_length", "HTTP/1.1 200 OK\r\nContent-Length: " + L + "\r\n\r\n" + kBody + "extra", 200, kBody,
       0},
      {"lf_only", "HTTP/1.0 200 OK\nContent-Length: " + L + "\n\n" + kBody, 200, kBody, 0},
      {"until_close", "HTTP/1.0 200 OK\r\n\r\n" + kBody, 200, kBody, 0},
      {"no_reason", "HTTP/1.1 204\r\n\r\n", 204, "", 0},
      {"interim_100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200,
       "hi", 0},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nThe q\r\n1;ext=1\r\nu\r\n0\r\nX-T: "
       "1\r\n\r\n",
       200, "The qu", 0},
      {"te_wins_over_cl",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n",
       200, "abcdef", 0},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(Gz.size()) +
           "\r\n\r\n" + Gz,
       200, kBody, 0},
      {"zlib_deflate",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " + std::to_string(Zl.size()) +
           "\r\n\r\n" + Zl,
       200, kBody, 0},
      {"raw_deflate",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " + std::to_string(Raw.size()) +
           "\r\n\r\n" + Raw,
       200, kBody, 0},
      {"gzip_chunked_te",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
           [&] {
             char H[16];
             // Chunk sizes are written in hexadecimal, so a stream of 70 octets is announced as
             // 46. The whole gzip stream goes into one chunk, followed by the empty last chunk.
             std::snprintf(H, sizeof H, "%zX", Gz.size());
             return std::string(H) + "\r\n" + Gz + "\r\n0\r\n\r\n";
           }(),
       200, kBody, 0},
      {"http2", "HTTP/2 200\r\n\r\n", 0, "", ZQ_HTTP_ERROR_CANT_PARSE_RESPONSE},
      {"not_http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "", ZQ_HTTP_ERROR_CANT_PARSE_RESPONSE},
      {"status_letters", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "", ZQ_HTTP_ERROR_CANT_PARSE_RESPONSE},
      {"cl_not_decimal", "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", 200, "",
       ZQ_HTTP_ERROR_CANT_PARSE_RESPONSE},
      {"cl_conflict", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 200, "",
       ZQ_HTTP_ERROR_CANT_PARSE_RESPONSE},
      {"cl_cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "abc",
       ZQ_SSL_ERROR_CONNECTION_CLOSED},
      {"no_status", "", 0, "", ZQ_HTTP_ERROR_REQUEST_NOT_COMPLETED},
      {"chunk_size_bad", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 200,
       "", ZQ_HTTP_ERROR_TRANSFER_DECODING},
      {"chunk_too_long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 200,
       "ab", ZQ_HTTP_ERROR_TRANSFER_DECODING},
      {"chunk_size_huge", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", 200,
       "", ZQ_HTTP_ERROR_TRANSFER_DECODING},
      {"chunked_cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 200, "ab",
       ZQ_SSL_ERROR_CONNECTION_CLOSED},
      {"chunked_not_last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 200, "",
       ZQ_HTTP_ERROR_TRANSFER_DECODING},
      {"unknown_te", "HTTP/1.1 200 OK\r\nTransfer-Encoding: br\r\n\r\n", 200, "",
       ZQ_HTTP_ERROR_UNKNOWN_TRANSFER_ENCODING},
      {"gzip_not_gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 200,
       "", ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      {"gzip_bad_crc",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(BadCrc.size()) +
           "\r\n\r\n" + BadCrc,
       200, kBody, ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      {"gzip_bad_length",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(BadLen.size()) +
           "\r\n\r\n" + BadLen,
       200, kBody, ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      {"gzip_truncated", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + Gz.substr(0, Gz.size() - 4),
       200, kBody, ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      {"gzip_trailing_garbage", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + Gz + "junk", 200, kBody,
       ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      // RFC 9110 §8.4: listed in the order applied, removed from the last to the first.
      {"codings_deflate_then_gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate, gzip\r\n\r\n" + Compress(Zl, 31), 200, kBody, 0},
      {"codings_gzip_then_deflate",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: deflate\r\n\r\n" + Compress(Gz, -15),
       200, kBody, 0},
      {"transfer_after_content",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: gzip\r\n\r\n" + Compress(Raw, 31),
       200, kBody, 0},
      {"codings_too_many",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, deflate, deflate\r\n\r\n" + Compress(Compress(Gz, 15), 15),
       200, "", ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      {"codings_too_many_over_both_headers",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate, identity, deflate\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n0\r\n\r\n",
       200, "", ZQ_HTTP_ERROR_COMPRESSION_ERROR},
  };
}

// The parameter is an index into Cases(), which lets the test body and the name generator look up
// the same row.
class HTTPParserTable : public ::testing::TestWithParam<size_t> {};

TEST_P(HTTPParserTable, SameResultForEveryPieceSize) {
  // Copies the row: Cases() returns a temporary vector, and a reference into it would dangle after
  // this statement.
  const TCase C = Cases()[GetParam()];
  // Pieces of 1, 3 and 7 octets split line ends, chunk sizes and compressed data at many different
  // points; 4096 holds any response of the table in one Feed.
  for (size_t Piece : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(std::string(C.Name) + " piece " + std::to_string(Piece));
    const TResult R = Parse(C.Response, Piece);
    EXPECT_EQ(R.Error, C.Error);
    if (C.Status) {
      EXPECT_EQ(R.Status, C.Status);
    }
    if (C.Error == 0) {
      EXPECT_TRUE(R.Complete);
      EXPECT_EQ(R.Body, C.Body);
    } else {
      // How much is delivered before an error may depend on the piece size, so both strings are
      // cut to the shorter length and only that common start must agree. For an expected "ab", a
      // result of "a" passes and "ax" fails.
      EXPECT_EQ(R.Body.substr(0, std::min(R.Body.size(), C.Body.size())), C.Body.substr(0, R.Body.size()));
    }
  }
}

// The end of Range is exclusive, so the row count covers the whole table. The lambda names tests
// after their rows, so a failure shows "chunked" rather than an index.
INSTANTIATE_TEST_SUITE_P(Responses, HTTPParserTable, ::testing::Range(size_t{0}, Cases().size()),
                         [](const auto& AInfo) { return std::string(Cases()[AInfo.param].Name); });

TEST(HTTPParser, BodyAndHeaderLimits) {
  TOmHTTPResponseLimits Small;
  Small.MaxBodySize = 1000;
  const std::string Big(5000, 'x');
  // No length is announced, so the limit can only be hit while the body is being counted.
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\n\r\n" + Big, 512, Small).Error, ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  // No body follows, so the announced length alone must be refused. Otherwise the close would give
  // the error of a body cut short.
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n", 512, Small).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  // A gzip bomb: small on the wire, large once inflated.
  const std::string Bomb = Compress(std::string(1 << 20, '\0'), 31);
  // The limit applies to decoded octets: 1,048,576 zeros against 1,000 allowed.
  EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + Bomb, 4096, Small).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  std::string ManyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int I = 0; I < 200; ++I) ManyHeaders += "X-" + std::to_string(I) + ": 1\r\n";
  // These 200 headers come to just 1,890 octets, few in size but many in number.
  EXPECT_EQ(Parse(ManyHeaders + "\r\n", 4096).Error, ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\nX: " + std::string(10000, 'a') + "\r\n\r\n", 4096).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  // A header block that never ends is cut off at the block limit.
  EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\n" + std::string(100000, 'a'), 4096).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  // A blank line that starts right at the limit is accepted however the octets arrive; one past
  // it is refused.
  TOmHTTPResponseLimits Tight;
  Tight.MaxHeaderBlockSize = 64;
  const std::string Start = "HTTP/1.1 200 OK\r\nX: ";
  for (const size_t Over : {size_t{0}, size_t{1}}) {
    // Start is 20 octets long, so 43 letters bring the line to 63. Its CR is then at offset 63 and
    // its LF at 64, equal to the limit; with Over at 1 the LF moves to 65. The body has no length
    // and ends with the connection.
    const std::string AtLimit = Start + std::string(64 - Start.size() - 1 + Over, 'a') + "\r\n\r\nhi";
    // Small pieces reach the limit before the blank line is seen, while 4096 shows the parser the
    // end of the headers at once. Both must reach the same verdict.
    for (const size_t Piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4096}}) {
      const TResult R = Parse(AtLimit, Piece, Tight);
      EXPECT_EQ(R.Error, Over ? ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE : 0) << Piece;
      EXPECT_EQ(R.Body, Over ? "" : "hi") << Piece;
    }
  }
  std::string Interims;
  for (int I = 0; I < 20; ++I) Interims += "HTTP/1.1 100 Continue\r\n\r\n";
  // Twenty interim responses are only 500 octets, but no final status ever follows, so their
  // number has to be bounded too.
  EXPECT_EQ(Parse(Interims, 4096).Error, ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
}

// RFC 1951 §3.2.4: a stored block; an empty one inflates to nothing.
std::string StoredBlock(const std::string& AData, bool AFinal) {
  // The length field has 16 bits, so AData can be at most 65,535 octets.
  const auto Size = static_cast<uint16_t>(AData.size());
  // Bit 0 marks the final block and the next two bits, both zero, select the stored type; the rest
  // pads to a whole octet.
  std::string Block(1, AFinal ? '\x01' : '\x00');
  // The length goes low octet first, followed by its complement, which a decoder compares with it.
  // Five octets of data give 05 00 FA FF.
  Block += static_cast<char>(Size & 0xFF);
  Block += static_cast<char>(Size >> 8);
  // The complement is computed as an int, so the mask is needed to cut it back to one octet.
  Block += static_cast<char>(~Size & 0xFF);
  Block += static_cast<char>((~Size >> 8) & 0xFF);
  return Block + AData;
}

TEST(HTTPParser, StackedAndExpandingCodings) {
  // A thousand codings of nested stored blocks: refused at the header, before any decoder.
  std::string Nested, Listed = "deflate";
  // Each pass wraps the previous result in 5 more octets, so Nested ends at 5,000. The first pass
  // wraps an empty string, and decoding all the layers therefore yields nothing.
  for (int I = 0; I < 1000; ++I) Nested = StoredBlock(Nested, true);
  // Starts at 1 because Listed already holds one name. The number of names must match the depth of
  // Nested for the decoding below to come out right.
  for (int I = 1; I < 1000; ++I) Listed += ",deflate";
  EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\nContent-Encoding: " + Listed + "\r\n\r\n" + Nested, 4096).Error,
            ZQ_HTTP_ERROR_COMPRESSION_ERROR);
  // With the limit raised the stages still run as a loop (no recursion, no buffer on the stack
  // per stage) and decode what was sent.
  TOmHTTPResponseLimits Many;
  // Equal to the number of codings listed, so this also shows that the limit itself is still
  // allowed.
  Many.MaxCodings = 1000;
  const TResult R = Parse("HTTP/1.1 200 OK\r\nContent-Encoding: " + Listed + "\r\n\r\n" + Nested, 4096, Many);
  EXPECT_EQ(R.Error, 0);
  EXPECT_TRUE(R.Complete);
  EXPECT_EQ(R.Body, "");

  // Two codings: a middle stage that expands to megabytes of empty stored blocks, which the last
  // stage decodes to nothing. The middle stage's output is capped.
  std::string Empty;
  for (int I = 0; I < 1000000; ++I) Empty += StoredBlock("", false);
  // Only the last block is final; an earlier final block would end the stream there. The total is
  // 5,000,005 octets.
  Empty += StoredBlock("", true);
  const std::string Bomb = Compress(Empty, 31);
  // Guards the premise of the test: the input has to be small on the wire for the expansion to be
  // what is refused.
  ASSERT_LT(Bomb.size(), 20000u);
  const TResult B = Parse("HTTP/1.1 200 OK\r\nContent-Encoding: deflate, gzip\r\n\r\n" + Bomb, 4096);
  EXPECT_EQ(B.Error, ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  // The last stage produces no output, so a limit on the finished body would have nothing to
  // count. The error has to come from the data passed between the stages.
  EXPECT_EQ(B.Body, "");
}

TEST(HTTPParser, CheckHeardWhileABodyDecodes) {
  // One Feed holds the whole response: every check comes from inside the decoding.
  const std::string Body(900000, 'q');
  const std::string Response =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, deflate\r\n\r\n" + Compress(Compress(Body, 31), 15);
  // 0 never stops the parse, because Checks is already 1 at the first comparison. 3 throws from
  // the third check.
  for (const int StopAt : {0, 3}) {
    SCOPED_TRACE(StopAt);
    TOmHTTPResponseParser P;
    P.Reset();
    size_t Delivered = 0;
    int Checks = 0;
    P.SetOnData([&](const uint8_t*, size_t N) { Delivered += N; });
    P.SetOnCheck([&] {
      if (++Checks == StopAt) throw EOmSocketError(ZQ_SOCKET_ERROR_TIMEOUT, "Connection timeout");
    });
    if (StopAt == 0) {
      P.Feed(reinterpret_cast<const uint8_t*>(Response.data()), Response.size());
      // The response has no length, so the body is complete only once the connection is reported
      // closed.
      P.ConnectionClosed();
      EXPECT_TRUE(P.GetComplete());
      EXPECT_EQ(Delivered, Body.size());
      // More than 50 checks over 900,000 octets means one for every 18,000 or fewer on average, so
      // a deadline or a cancel is noticed well before the body ends.
      EXPECT_GT(Checks, 50);
    } else {
      // The exception thrown in the callback must come out of Feed unchanged, leaving the message
      // incomplete.
      EXPECT_THROW(P.Feed(reinterpret_cast<const uint8_t*>(Response.data()), Response.size()),
                   EOmSocketError);
      EXPECT_FALSE(P.GetComplete());
      EXPECT_LT(Delivered, Body.size());
      // No further check may be made once one has thrown.
      EXPECT_EQ(Checks, StopAt);
    }
  }
}

TEST(HTTPParser, HeadResponseHasNoBody) {
  // The last argument tells the parser that this answers a HEAD request. The length of 100 then
  // describes a body that is not sent; without the flag the close would count as a cut-off body.
  const TResult R = Parse("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 4096, {}, true);
  EXPECT_EQ(R.Error, 0);
  EXPECT_TRUE(R.Complete);
}

TEST(HTTPHeaders, GetAndSetByName) {
  // The entries vary in spacing on purpose: the value is found with no space after the colon, and
  // blanks around it are trimmed. Names match whatever their letter case.
  std::vector<std::string> H = {"HTTP/1.1 200 OK", "Content-Type:application/timestamp-reply", "X-A:  b \t"};
  EXPECT_EQ(GetHeaderByName(H, "content-type"), "application/timestamp-reply");
  EXPECT_EQ(GetHeaderByName(H, "X-A"), "b");
  EXPECT_EQ(GetHeaderByName(H, "Missing"), "");
  // An existing header is replaced in its place and takes the spelling of the new name; a missing
  // one is added at the end.
  SetHeaderByName(H, "x-a", "c");
  EXPECT_EQ(H[2], "x-a: c");
  SetHeaderByName(H, "New", "1");
  EXPECT_EQ(H.back(), "New: 1");
}

} // namespace

namespace {

// Records what the client sends and answers with a canned response.
class TRecordingTransport final : public test::TReplyTransport {
public:
  // Keeps a reference to the caller's string, so that string must outlive the client that owns the
  // transport. The test declares Sent before Client for this reason.
  TRecordingTransport(std::string& ASent, std::string AReply)
      : TReplyTransport(std::move(AReply)), FSent(ASent) {}
  void Open(const std::string& AHost, uint16_t APort, bool ATLS, int ATimeoutMs,
            TOmDeadline ADeadline) override {
    // Assigns rather than appends, so each connection starts a new record and a second request is
    // not mixed with the first. The first line holds the host, the port and whether TLS was asked
    // for.
    FSent = AHost + ":" + std::to_string(APort) + (ATLS ? " tls\n" : "\n");
    TReplyTransport::Open(AHost, APort, ATLS, ATimeoutMs, ADeadline);
  }
  // Appends, so the record is the same whether the request comes in one call or several.
  void Send(TByteSpan AData, int, TOmDeadline) override { FSent.append(AData.begin(), AData.end()); }

private:
  std::string& FSent;
};

TEST(HTTPClient, RequestLineAndHeaders) {
  std::string Sent;
  TOmHTTPSClient Client;
  Client.SetTransport(std::make_unique<TRecordingTransport>(Sent, "HTTP/1.0 200 OK\r\n\r\nreply"));
  Client.GetRequestParameters().ContentType = "application/timestamp-query";
  // The space must be sent as %20 and the fragment left out. Port 8080 is not the default for
  // http, so it has to appear in the Host header.
  EXPECT_EQ(Client.Post("http://tsa.example:8080/a path?x=1#frag", BytesOf("QUERY")), 200);
  EXPECT_EQ(Sent, "tsa.example:8080\n"
                  "POST /a%20path?x=1 HTTP/1.0\r\n"
                  "Content-Type: application/timestamp-query\r\n"
                  "Host: tsa.example:8080\r\n"
                  "User-Agent: Ferrotype\r\n"
                  "Accept-Encoding: gzip, deflate\r\n"
                  "Connection: close\r\n"
                  "Content-Length: 5\r\n\r\nQUERY");
  EXPECT_EQ(StringOf(Client.GetResponseBody()), "reply");
  Client.SetTransport(std::make_unique<TRecordingTransport>(Sent, "HTTP/1.1 204 No Content\r\n\r\n"));
  EXPECT_EQ(Client.Post("https://tsa.example", BytesOf("Q")), 204);
  // With no port and no path in the URL, https gives port 443 and the path becomes "/". Adding 2
  // keeps the line end in the compared text.
  EXPECT_EQ(Sent.substr(0, Sent.find("\r\n") + 2), "tsa.example:443 tls\nPOST / HTTP/1.0\r\n");
  // The default port is left out of Host.
  EXPECT_NE(Sent.find("Host: tsa.example\r\n"), std::string::npos);
  EXPECT_THROW(Client.Post("ftp://tsa.example/", BytesOf("Q")), EOmHTTPSClientError);
  // If the line break were passed on, the rest of the URL would become a header line of its own in
  // the request.
  EXPECT_THROW(Client.Post("http://tsa.example/a\r\nX: y", BytesOf("Q")), EOmHTTPSClientError);
}

} // namespace
