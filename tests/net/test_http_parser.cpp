#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "net/ZQHTTPSClient.h"
#include "net/ZQHTTPSCommon.h"

using namespace zq;

namespace {

// windowBits 31: gzip, 15: zlib, -15: raw deflate.
std::string Compress(const std::string& AData, int AWindowBits) {
  z_stream S{};
  deflateInit2(&S, 6, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY);
  std::string Out(compressBound(static_cast<uLong>(AData.size())) + 32, '\0');
  S.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
  S.avail_in = static_cast<uInt>(AData.size());
  S.next_out = reinterpret_cast<Bytef*>(Out.data());
  S.avail_out = static_cast<uInt>(Out.size());
  deflate(&S, Z_FINISH);
  Out.resize(S.total_out);
  deflateEnd(&S);
  return Out;
}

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
    for (size_t I = 0; I < AResponse.size() && !P.GetComplete(); I += APiece) {
      const std::string Piece = AResponse.substr(I, APiece);
      P.Feed(reinterpret_cast<const uint8_t*>(Piece.data()), Piece.size());
    }
    if (!P.GetComplete()) P.ConnectionClosed();
  } catch (const EFerrotypeError& E) {
    R.Error = E.GetErrorCode();
  }
  R.Status = P.GetStatusCode();
  R.Complete = P.GetComplete();
  return R;
}

const std::string kBody = "The quick brown fox jumps over the lazy dog. 0123456789";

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
  BadCrc[BadCrc.size() - 6] ^= 1;
  std::string BadLen = Gz;
  BadLen[BadLen.size() - 2] ^= 1;
  const std::string L = std::to_string(kBody.size());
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
  };
}

class HTTPParserTable : public ::testing::TestWithParam<size_t> {};

TEST_P(HTTPParserTable, SameResultForEveryPieceSize) {
  const TCase C = Cases()[GetParam()];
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
      EXPECT_EQ(R.Body.substr(0, std::min(R.Body.size(), C.Body.size())), C.Body.substr(0, R.Body.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, HTTPParserTable, ::testing::Range(size_t{0}, Cases().size()),
                         [](const auto& AInfo) { return std::string(Cases()[AInfo.param].Name); });

TEST(HTTPParser, BodyAndHeaderLimits) {
  TOmHTTPResponseLimits Small;
  Small.MaxBodySize = 1000;
  const std::string Big(5000, 'x');
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\n\r\n" + Big, 512, Small).Error, ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n", 512, Small).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  // A gzip bomb: small on the wire, large once inflated.
  const std::string Bomb = Compress(std::string(1 << 20, '\0'), 31);
  EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + Bomb, 4096, Small).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  std::string ManyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int I = 0; I < 200; ++I) ManyHeaders += "X-" + std::to_string(I) + ": 1\r\n";
  EXPECT_EQ(Parse(ManyHeaders + "\r\n", 4096).Error, ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\nX: " + std::string(10000, 'a') + "\r\n\r\n", 4096).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  // A header block that never ends is cut off at the block limit.
  EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\n" + std::string(100000, 'a'), 4096).Error,
            ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  std::string Interims;
  for (int I = 0; I < 20; ++I) Interims += "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(Parse(Interims, 4096).Error, ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
}

TEST(HTTPParser, HeadResponseHasNoBody) {
  const TResult R = Parse("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 4096, {}, true);
  EXPECT_EQ(R.Error, 0);
  EXPECT_TRUE(R.Complete);
}

TEST(HTTPHeaders, GetAndSetByName) {
  std::vector<std::string> H = {"HTTP/1.1 200 OK", "Content-Type:application/timestamp-reply", "X-A:  b \t"};
  EXPECT_EQ(GetHeaderByName(H, "content-type"), "application/timestamp-reply");
  EXPECT_EQ(GetHeaderByName(H, "X-A"), "b");
  EXPECT_EQ(GetHeaderByName(H, "Missing"), "");
  SetHeaderByName(H, "x-a", "c");
  EXPECT_EQ(H[2], "x-a: c");
  SetHeaderByName(H, "New", "1");
  EXPECT_EQ(H.back(), "New: 1");
}

} // namespace

namespace {

// Records what the client sends and answers with a canned response.
class TRecordingTransport final : public TOmHTTPTransport {
public:
  TRecordingTransport(std::string& ASent, std::string AReply) : FSent(ASent), FReply(std::move(AReply)) {}
  void Open(const std::string& AHost, uint16_t APort, bool ATLS, int, TOmDeadline) override {
    FSent = AHost + ":" + std::to_string(APort) + (ATLS ? " tls\n" : "\n");
    FActive = true;
  }
  void Send(TByteSpan AData, int, TOmDeadline) override { FSent.append(AData.begin(), AData.end()); }
  size_t Receive(uint8_t* ABuffer, size_t ASize, int, TOmDeadline) override {
    const size_t N = std::min(ASize, FReply.size() - FPos);
    std::copy_n(FReply.data() + FPos, N, ABuffer);
    FPos += N;
    return N;
  }
  void Close() noexcept override { FActive = false; }
  bool Active() const noexcept override { return FActive; }

private:
  std::string& FSent;
  std::string FReply;
  size_t FPos = 0;
  bool FActive = false;
};

TEST(HTTPClient, RequestLineAndHeaders) {
  std::string Sent;
  TOmHTTPSClient Client;
  Client.SetTransport(std::make_unique<TRecordingTransport>(Sent, "HTTP/1.0 200 OK\r\n\r\nreply"));
  Client.GetRequestParameters().ContentType = "application/timestamp-query";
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
  EXPECT_EQ(Sent.substr(0, Sent.find("\r\n") + 2), "tsa.example:443 tls\nPOST / HTTP/1.0\r\n");
  EXPECT_NE(Sent.find("Host: tsa.example\r\n"), std::string::npos);
  EXPECT_THROW(Client.Post("ftp://tsa.example/", BytesOf("Q")), EOmHTTPSClientError);
  EXPECT_THROW(Client.Post("http://tsa.example/a\r\nX: y", BytesOf("Q")), EOmHTTPSClientError);
}

} // namespace
