// Timestamp servers behind HTTP proxies and basic authentication, and the cancel check: the
// proxy rules as curl reads no_proxy and the proxy variables, then the timestamp client against
// the loopback TSA behind the loopback proxy (CONNECT for https, absolute URI for http).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "crypto/ZQHashFunction.h"
#include "net/ZQHTTPSClient.h"
#include "net/ZQHTTPTSPClient.h"
#include "tests/net/loopback_tsa.h"

using namespace zq;

namespace {

struct TNoProxyCase {
  const char* List;
  const char* Host;
  uint16_t Port;
  bool Exempt;
};

TEST(NoProxy, MatchesAsCurlDoes) {
  const TNoProxyCase Cases[] = {
      {"*", "tsa.example.com", 443, true},
      {"", "tsa.example.com", 443, false},
      {"example.com", "example.com", 80, true},
      {"example.com", "tsa.example.com", 80, true},
      {"example.com", "tsaexample.com", 80, false},
      {"example.com", "example.com.org", 80, false},
      {".example.com", "tsa.example.com", 80, true},
      {".example.com", "example.com", 80, true},
      {"*.example.com", "tsa.example.com", 80, true},
      {"EXAMPLE.com", "Tsa.Example.COM", 80, true},
      {"other.org, example.com", "tsa.example.com", 80, true},
      {"other.org example.com", "tsa.example.com", 80, true},
      {"other.org,,", "tsa.example.com", 80, false},
      {"example.com:8080", "tsa.example.com", 8080, true},
      {"example.com:8080", "tsa.example.com", 80, false},
      {"127.0.0.1", "127.0.0.1", 3180, true},
      {"127.0.0.1", "127.0.0.10", 3180, false},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"192.168.1.0/24", "192.168.1.77", 80, true},
      {"::1", "::1", 80, true},
      {"::1", "[::1]", 80, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
      {"localhost", "localhost.", 80, true},
      {"*example.com", "tsa.example.com", 80, false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(NoProxyMatches(C.List, C.Host, C.Port), C.Exempt) << C.List << " / " << C.Host << ":" << C.Port;
}

TEST(ProxyURL, ParsedWithItsCredentials) {
  TOmProxyURL P = ParseProxyURL("http://alice:p%40ss%3Aword@proxy.example:3128/");
  EXPECT_EQ(P.Host, "proxy.example");
  EXPECT_EQ(P.Port, 3128);
  EXPECT_EQ(P.Username, "alice");
  EXPECT_EQ(std::string(P.Password.begin(), P.Password.end()), "p@ss:word");
  P = ParseProxyURL("proxy.example");
  EXPECT_EQ(P.Host, "proxy.example");
  EXPECT_EQ(P.Port, 1080);
  EXPECT_TRUE(P.Username.empty());
  P = ParseProxyURL("http://[::1]:8080");
  EXPECT_EQ(P.Host, "::1");
  EXPECT_EQ(P.Port, 8080);
  for (const char* Bad : {"https://proxy:443", "socks5://proxy:1080", "http://proxy:0", "http://proxy:99999",
                          "http://:8080", "http://a:b%zz@proxy", "http://pro xy:1"})
    EXPECT_THROW(ParseProxyURL(Bad), EOmHTTPSClientError) << Bad;
}

TEST(ProxyEnvironment, VariablesChosenByScheme) {
  struct TCase {
    std::map<std::string, std::string> Env;
    bool TLS;
    const char* Host;
    const char* Expected;
  };
  const TCase Cases[] = {
      {{{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:1"}}, true, "tsa", "http://s:1"},
      {{{"HTTPS_PROXY", "http://S:1"}}, true, "tsa", "http://S:1"},
      {{{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:1"}}, false, "tsa", "http://p:1"},
      // HTTP_PROXY may come from a request header in CGI programs: never used.
      {{{"HTTP_PROXY", "http://P:1"}}, false, "tsa", ""},
      {{{"all_proxy", "http://a:1"}}, false, "tsa", "http://a:1"},
      {{{"ALL_PROXY", "http://A:1"}}, true, "tsa", "http://A:1"},
      {{{"https_proxy", "http://s:1"}, {"no_proxy", "tsa"}}, true, "tsa", ""},
      {{{"https_proxy", "http://s:1"}, {"NO_PROXY", "*"}}, true, "tsa", ""},
      {{{"https_proxy", "http://s:1"}, {"no_proxy", "other"}}, true, "tsa", "http://s:1"},
      {{}, true, "tsa", ""},
  };
  for (const auto& C : Cases) {
    const TGetEnv GetEnv = [&](const char* AName) -> const char* {
      const auto It = C.Env.find(AName);
      return It == C.Env.end() ? nullptr : It->second.c_str();
    };
    EXPECT_EQ(ProxyFromEnvironment(C.TLS, C.Host, 443, GetEnv), C.Expected) << C.Expected;
  }
}

TBytes Digest(const std::string& AText) {
  return TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA256, AText.data(), AText.size());
}

std::string ReadText(const std::string& APath) {
  std::ifstream In(APath);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

bool Has(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

// The TSA wants user "alice" with password "s3cret"; so does the proxy, with "bob"/"pr0xy".
class ProxiedTSA : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FPlain = std::make_unique<test::TLoopbackTSA>(std::vector<std::string>{"--auth", "alice:s3cret"});
    FTLS = std::make_unique<test::TLoopbackTSA>(
        std::vector<std::string>{"--tls", "CERT", "KEY", "--auth", "alice:s3cret"});
  }
  static void TearDownTestSuite() {
    FPlain.reset();
    FTLS.reset();
  }
  void SetUp() override {
    FLog = ::testing::TempDir() + "/proxy-" + std::to_string(::getpid()) + ".log";
    std::remove(FLog.c_str());
    FProxy = std::make_unique<test::TLoopbackProxy>(FLog, "bob:pr0xy");
    FClient.SetHTTPClient(&FHTTP);
    FHTTP.SetSocketTimeout(5000);
    FHTTP.SetRequestTimeout(15000);
    FHTTP.GetTLSSettings().CAFile = test::TestPKIDir() + "/ca.pem";
  }
  void TearDown() override {
    FProxy.reset();
    std::remove(FLog.c_str());
  }
  void Account(const std::string& AUser, const char* APassword) {
    FHTTP.GetRequestParameters().Username = AUser;
    FHTTP.GetRequestParameters().Password = APassword;
  }
  int Stamp() {
    TZQPKIStatus Status;
    int Failure;
    TBytes Token;
    const int Code = FClient.Timestamp(Digest("document"), Status, Failure, Token);
    EXPECT_EQ(Token.empty(), Code != 0);
    return Code;
  }

  static inline std::unique_ptr<test::TLoopbackTSA> FPlain, FTLS;
  std::unique_ptr<test::TLoopbackProxy> FProxy;
  std::string FLog;
  TOmHTTPSClient FHTTP;
  TOmHTTPTSPClient FClient;
};

TEST_F(ProxiedTSA, ThroughTheProxyWithBothAccounts) {
  Account("alice", "s3cret");
  FHTTP.SetHTTPProxyURL(FProxy->URL("bob:pr0xy"));
  // https: the server's account travels inside the tunnel.
  FClient.SetURL(FTLS->URL("ok", "https"));
  EXPECT_EQ(Stamp(), 0) << FClient.GetErrorText();
  EXPECT_TRUE(FHTTP.GetLastRequestProxied());
  // http: the proxy would read the server's account; refused before anything is sent.
  FClient.SetURL(FPlain->URL("ok"));
  try {
    Stamp();
    ADD_FAILURE() << "the server's account went to the proxy";
  } catch (const EOmHTTPSClientError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI);
    EXPECT_TRUE(Has(FClient.GetErrorText(), "use an https URL")) << FClient.GetErrorText();
  }
  // Without the server's account, http goes as an absolute URI with the proxy's (and the
  // server, which wants its account, answers 401).
  Account("", "");
  EXPECT_EQ(Stamp(), ZQ_TSP_ERROR_NO_REPLY);
  EXPECT_TRUE(FHTTP.GetLastRequestProxied());
  // The proxy saw an absolute URI with its own credentials, and a CONNECT that carried no
  // credentials of the server (the proxy refuses those); the server never saw the proxy's.
  const std::string Log = ReadText(FLog);
  EXPECT_TRUE(Has(Log, "POST " + FPlain->URL("ok") + " proxy-auth=True server-auth=False")) << Log;
  EXPECT_FALSE(Has(Log, "server-auth=True")) << Log;
  EXPECT_TRUE(
      Has(Log, "CONNECT 127.0.0.1:" + std::to_string(FTLS->Port()) + " proxy-auth=True server-auth=False"))
      << Log;
  // What the client keeps of the request shows no secret.
  for (const std::string& Line : FHTTP.GetRequestHeaders())
    EXPECT_FALSE(Has(Line, "YWxpY2U6czNjcmV0")) << Line;
}

TEST_F(ProxiedTSA, WrongCredentialsFailCleanly) {
  struct TCase {
    const char* User;
    const char* Password;
    const char* ProxyUser;
    bool TLS;
    const char* Detail;
  };
  const TCase Cases[] = {
      // Over http through a proxy the server's account is never sent.
      {"alice", "wrong", "bob:pr0xy", false, "use an https URL"},
      {"alice", "wrong", "bob:pr0xy", true, "the user name or password is wrong"},
      {"", "", "bob:pr0xy", true, "it needs a user name and password"},
      {"", "", "bob:wrong", false, "HTTP 407"},
      {"alice", "s3cret", "bob:wrong", true, "407 Proxy Authentication Required"},
      {"alice", "s3cret", "", true, "the proxy needs a user name and password"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.User) + "/" + C.ProxyUser + (C.TLS ? " https" : " http"));
    Account(C.User, C.Password);
    FHTTP.SetHTTPProxyURL(FProxy->URL(C.ProxyUser));
    const test::TLoopbackTSA& Server = C.TLS ? *FTLS : *FPlain;
    FClient.SetURL(Server.URL("ok", C.TLS ? "https" : "http"));
    std::string Error;
    try {
      EXPECT_EQ(Stamp(), ZQ_TSP_ERROR_NO_REPLY);
      Error = FClient.GetErrorText();
    } catch (const EOmHTTPSClientError& E) {
      // A tunnel the proxy refused never reached the server; an http request that would carry
      // the server's account never left.
      EXPECT_EQ(E.GetErrorCode(),
                C.TLS ? ZQ_HTTP_ERROR_CONNECT_FAILED : ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI);
      Error = FHTTP.GetLastErrorDetail();
    }
    EXPECT_TRUE(Has(Error, C.Detail)) << Error;
    if (std::string(C.ProxyUser) == "bob:pr0xy") {
      EXPECT_TRUE(Has(Error, "127.0.0.1:" + std::to_string(Server.Port())))
          << "the server is named: " << Error;
    }
    EXPECT_FALSE(Has(Error, "s3cret") || Has(Error, "pr0xy")) << Error;
  }
}

TEST_F(ProxiedTSA, EnvironmentProxyAndNoProxy) {
  Account("alice", "s3cret");
  FHTTP.SetUseEnvironmentProxy(true);
  ::setenv("https_proxy", FProxy->URL("bob:pr0xy").c_str(), 1);
  ::setenv("http_proxy", FProxy->URL("bob:pr0xy").c_str(), 1);
  FClient.SetURL(FTLS->URL("ok", "https"));
  ::setenv("no_proxy", "example.com", 1);
  EXPECT_EQ(Stamp(), 0) << FClient.GetErrorText();
  EXPECT_TRUE(FHTTP.GetLastRequestProxied());
  // Exempted by address and port: straight to the server.
  ::setenv("no_proxy", ("example.com,127.0.0.1:" + std::to_string(FTLS->Port())).c_str(), 1);
  EXPECT_EQ(Stamp(), 0) << FClient.GetErrorText();
  EXPECT_FALSE(FHTTP.GetLastRequestProxied());
  // An explicit no-proxy list of the client wins over the environment's.
  FHTTP.SetNoProxy("example.org");
  EXPECT_EQ(Stamp(), 0) << FClient.GetErrorText();
  EXPECT_TRUE(FHTTP.GetLastRequestProxied());
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(Stamp(), 0) << FClient.GetErrorText();
  EXPECT_FALSE(FHTTP.GetLastRequestProxied());
  // Without the environment switch the variables are not read.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  FHTTP.SetUseEnvironmentProxy(false);
  EXPECT_EQ(Stamp(), 0) << FClient.GetErrorText();
  ::unsetenv("https_proxy");
}

TEST(CancelCheck, AbandonsAWaitingRequest) {
  test::TLoopbackTSA Server;
  for (const char* Path : {"stall", "ok"}) {
    SCOPED_TRACE(Path);
    TOmHTTPSClient HTTP;
    HTTP.SetSocketTimeout(60000);
    int Asked = 0;
    // "ok" is cancelled before the connection opens, "stall" while its answer is awaited.
    const bool Early = std::string(Path) == "ok";
    HTTP.SetOnCancelCheck([&] { return ++Asked > (Early ? 0 : 3); });
    TOmHTTPTSPClient Client;
    Client.SetHTTPClient(&HTTP);
    Client.SetURL(Server.URL(Path));
    TZQPKIStatus Status;
    int Failure;
    TBytes Token;
    try {
      Client.Timestamp(Digest("document"), Status, Failure, Token);
      ADD_FAILURE() << "the request was not cancelled";
    } catch (const EOmSSLClientConnectionLostError& E) {
      EXPECT_EQ(E.GetErrorCode(), ERROR_SSL_CONNECTION_CANCELLED_BY_USER);
    }
    EXPECT_EQ(Asked, Early ? 1 : 4);
    EXPECT_TRUE(Token.empty());
    EXPECT_TRUE(Has(Client.GetErrorText(), "cancelled")) << Client.GetErrorText();
  }
}

} // namespace
