// Credentials of an HTTP request must not survive in freed heap memory: while a scan is armed,
// every block handed back is searched for the Base64 form of the server's and of the proxy's basic
// credentials before it is released.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/ZQHTTPSClient.h"
#include "tests/net/reply_transport.h"
#include "tests/support/ZQFreedMemoryScan.h"

using namespace zq;
using namespace zq::test;

namespace {

// Plays a proxy's CONNECT reply (when asked for a tunnel) and then the server's reply; keeps
// nothing of what it is sent.
class TScriptedTransport final : public TReplyTransport {
public:
  void Send(TByteSpan AData, int, TOmDeadline) override {
    SetReply(AData.size() >= 8 && std::memcmp(AData.data(), "CONNECT ", 8) == 0
                 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                 : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  void StartTLS(const std::string&, int, TOmDeadline) override {}
};

void SetNeedle(TNeedle& ANeedle, const std::string& AUserPassword) {
  const std::string Encoded =
      Base64Encode(TByteSpan(reinterpret_cast<const uint8_t*>(AUserPassword.data()), AUserPassword.size()));
  ASSERT_LT(Encoded.size(), sizeof ANeedle.Bytes);
  std::memcpy(ANeedle.Bytes, Encoded.data(), Encoded.size());
  ANeedle.Size = Encoded.size();
}

TEST(HTTPSecretWipe, RequestsLeaveNoCredential) {
  // Long enough that the request outgrows any first guess of its size.
  const std::string Password(300, 'p'), ProxyPassword = std::string(200, 'x') + "pr0xy";
  SetNeedle(GNeedles[0], "alice:" + Password);
  SetNeedle(GNeedles[1], "bob:" + ProxyPassword);
  struct TCase {
    const char* Name;
    const char* URL;
    bool Proxy;
    bool ServerAccount;
  };
  const TCase Cases[] = {
      {"http, server account", "http://tsa.example/stamp", false, true},
      {"https, server account", "https://tsa.example/stamp", false, true},
      {"http through the proxy, proxy account", "http://tsa.example/stamp", true, false},
      {"https through a tunnel, both accounts", "https://tsa.example/stamp", true, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    int Status = 0;
    EXPECT_EQ(FreedBlocksHoldingNeedles([&] {
                auto HTTP = std::make_unique<TOmHTTPSClient>();
                HTTP->SetTransport(std::make_unique<TScriptedTransport>());
                HTTP->GetRequestParameters().ContentType = "application/timestamp-query";
                if (C.ServerAccount) {
                  HTTP->GetRequestParameters().Username = "alice";
                  HTTP->GetRequestParameters().Password = TSecureString(Password);
                }
                if (C.Proxy) {
                  HTTP->SetUseHTTPProxy(true);
                  HTTP->SetHTTPProxyHost("proxy.example");
                  HTTP->SetHTTPProxyUsername("bob");
                  HTTP->SetHTTPProxyPassword(TSecureString(ProxyPassword));
                  HTTP->SetHTTPProxyAuthentication(wtaBasic);
                }
                // A body larger than the header block, as a timestamp query with a nonce is.
                Status = HTTP->Post(C.URL, TBytes(3000, 0x30));
              }),
              0);
    EXPECT_EQ(Status, 200);
  }
}

} // namespace
