// Hostile and misconfigured exchanges through the real client: replies of the loopback server
// with stacked, expanding and reordered content codings; the deadline and Cancel while a body
// decodes; server credentials that would pass a proxy in the clear.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "net/ZQHTTPSClient.h"
#include "tests/net/loopback_tsa.h"
#include "tests/net/reply_transport.h"

using namespace zq;

namespace {

// The body tsa_server.py sends for coded/... paths.
std::string CodedText() {
  std::string Text;
  for (int I = 0; I < 50; ++I) Text += "Quillet coded body. ";
  return Text;
}

struct TOutcome {
  int Status = 0;
  int Error = 0;
  std::string Body;
};

TOutcome PostTo(TOmHTTPSClient& AClient, const std::string& AURL) {
  TOutcome Out;
  AClient.GetRequestParameters().ContentType = "application/timestamp-query";
  try {
    Out.Status = AClient.Post(AURL, BytesOf("query"));
  } catch (const EFerrotypeError& E) {
    Out.Error = E.GetErrorCode();
  }
  Out.Body = StringOf(AClient.GetResponseBody());
  return Out;
}

class HostileReplies : public ::testing::Test {
protected:
  static void SetUpTestSuite() { FServer = std::make_unique<test::TLoopbackTSA>(); }
  static void TearDownTestSuite() { FServer.reset(); }
  void SetUp() override {
    FHTTP.SetSocketTimeout(10000);
    FHTTP.SetRequestTimeout(30000);
  }

  static inline std::unique_ptr<test::TLoopbackTSA> FServer;
  TOmHTTPSClient FHTTP;
};

TEST_F(HostileReplies, CodingsRemovedInReverseOrder) {
  for (const char* Codings : {"gzip", "deflate,gzip", "gzip,deflate", "rawdeflate,gzip", "gzip,rawdeflate"}) {
    SCOPED_TRACE(Codings);
    const TOutcome R = PostTo(FHTTP, FServer->URL(std::string("coded/") + Codings));
    EXPECT_EQ(R.Error, 0);
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(R.Body, CodedText());
  }
}

TEST_F(HostileReplies, StackedAndExpandingCodingsFailCleanly) {
  struct TCase {
    const char* Path;
    int Error;
  };
  const TCase Cases[] = {
      // deflate listed 1000 times over 5 KB of nested stored blocks.
      {"stacked", ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      // A middle stage that inflates to megabytes of empty stored blocks.
      {"bomb/deflate,gzip", ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE},
      {"bomb/deflate,deflate", ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE},
      // Three codings: refused at the header.
      {"bomb/deflate,deflate,gzip", ZQ_HTTP_ERROR_COMPRESSION_ERROR},
      {"coded/gzip,deflate,deflate", ZQ_HTTP_ERROR_COMPRESSION_ERROR},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Path);
    const TOutcome R = PostTo(FHTTP, FServer->URL(C.Path));
    EXPECT_EQ(R.Error, C.Error);
    EXPECT_EQ(R.Body, "");
  }
  // The client is usable afterwards.
  EXPECT_EQ(PostTo(FHTTP, FServer->URL("coded/gzip")).Body, CodedText());
}

// Answers with a canned reply after a pause.
class TSlowTransport final : public test::TReplyTransport {
public:
  TSlowTransport(std::string AReply, std::chrono::milliseconds APause)
      : TReplyTransport(std::move(AReply)), FPause(APause) {}
  size_t Receive(uint8_t* ABuffer, size_t ASize, int ATimeoutMs, TOmDeadline ADeadline) override {
    std::this_thread::sleep_for(FPause);
    FPause = {};
    return TReplyTransport::Receive(ABuffer, ASize, ATimeoutMs, ADeadline);
  }

private:
  std::chrono::milliseconds FPause;
};

TEST(DecodingBudget, DeadlineAndCancelHeardWhileDecoding) {
  // A body that takes many decoding pieces: 900 KB of zeros, gzip inside deflate.
  const std::string Zeros(900000, '\0');
  const test::TShellResult Made =
      test::Shell("python3 -c \"import gzip,zlib,sys; "
                  "sys.stdout.buffer.write(zlib.compress(gzip.compress(bytes(900000))))\"",
                  false);
  ASSERT_EQ(Made.Status, 0);
  const std::string Reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, deflate\r\nContent-Length: " +
                            std::to_string(Made.Out.size()) + "\r\n\r\n" + Made.Out;
  {
    TOmHTTPSClient HTTP;
    HTTP.SetTransport(std::make_unique<test::TReplyTransport>(Reply));
    EXPECT_EQ(HTTP.Get("http://tsa.example/"), 200);
    EXPECT_EQ(StringOf(HTTP.GetResponseBody()), Zeros);
  }
  {
    // The transport never waits and so never asks: the only question is the client's, from
    // inside the decoding.
    TOmHTTPSClient HTTP;
    HTTP.SetTransport(std::make_unique<test::TReplyTransport>(Reply));
    int Asked = 0;
    HTTP.SetOnCancelCheck([&] { return ++Asked > 0; });
    try {
      HTTP.Get("http://tsa.example/");
      ADD_FAILURE() << "not cancelled";
    } catch (const EOmSSLClientConnectionLostError& E) {
      EXPECT_EQ(E.GetErrorCode(), ERROR_SSL_CONNECTION_CANCELLED_BY_USER);
    }
    EXPECT_EQ(Asked, 1);
    EXPECT_LT(HTTP.GetResponseBody().size(), Zeros.size());
  }
  {
    // The reply comes after the deadline has passed; decoding it stops at the first piece.
    TOmHTTPSClient HTTP;
    HTTP.SetRequestTimeout(1);
    HTTP.SetTransport(std::make_unique<TSlowTransport>(Reply, std::chrono::milliseconds(50)));
    try {
      HTTP.Get("http://tsa.example/");
      ADD_FAILURE() << "no time-out";
    } catch (const EOmSocketError& E) {
      EXPECT_EQ(E.GetErrorCode(), ZQ_SOCKET_ERROR_TIMEOUT);
    }
    EXPECT_LT(HTTP.GetResponseBody().size(), Zeros.size());
  }
}

std::string ReadText(const std::string& APath) {
  std::ifstream In(APath);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST(ProxyCredentials, ServerAccountNeverCrossesAProxyInTheClear) {
  test::TLoopbackTSA Server({"--auth", "alice:s3cret"});
  const std::string Log = ::testing::TempDir() + "/proxy-cred-" + std::to_string(::getpid()) + ".log";
  std::remove(Log.c_str());
  test::TLoopbackProxy Proxy(Log, "bob:pr0xy");
  for (const bool Environment : {false, true}) {
    SCOPED_TRACE(Environment ? "proxy from http_proxy" : "proxy set on the client");
    TOmHTTPSClient HTTP;
    HTTP.SetSocketTimeout(5000);
    HTTP.GetRequestParameters().Username = "alice";
    HTTP.GetRequestParameters().Password = "s3cret";
    if (Environment) {
      ::setenv("http_proxy", Proxy.URL("bob:pr0xy").c_str(), 1);
      HTTP.SetUseEnvironmentProxy(true);
    } else {
      HTTP.SetHTTPProxyURL(Proxy.URL("bob:pr0xy"));
    }
    try {
      HTTP.GetRequestParameters().ContentType = "application/timestamp-query";
      HTTP.Post(Server.URL("ok"), BytesOf("query"));
      ADD_FAILURE() << "sent";
    } catch (const EOmHTTPSClientError& E) {
      EXPECT_EQ(E.GetErrorCode(), ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI);
      const std::string What = E.what();
      EXPECT_NE(What.find("through the proxy 127.0.0.1:" + std::to_string(Proxy.Port())), std::string::npos)
          << What;
      EXPECT_NE(What.find("use an https URL"), std::string::npos) << What;
      EXPECT_EQ(What.find("s3cret"), std::string::npos) << What;
    }
    ::unsetenv("http_proxy");
  }
  // Nothing reached the proxy.
  EXPECT_EQ(ReadText(Log), "");
  std::remove(Log.c_str());
}

} // namespace
