/*
 * Sends one HTTP or HTTPS request per connection and returns the status code, going directly,
 * through an HTTP proxy, or through a CONNECT tunnel. PerformRequest drives it: split the URL,
 * pick the proxy, build the request octets, open the transport, then feed what arrives to a
 * response parser until the response is complete. The socket transport underneath is non-blocking
 * and does its waiting in one place, where the socket time-out, the request deadline and the
 * user's cancel meet. Its TLS part is added either while opening or later over a tunnel. Failures
 * travel as exceptions, and the client keeps a readable reason in FLastErrorDetail.
 */
#include "net/ZQHTTPSClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/ZQStreams.h"

namespace zq {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds to wait: the time-out, cut to what is left before the deadline; -1 when the
// deadline has passed.
int WaitBudget(int ATimeoutMs, TOmDeadline ADeadline) {
  // Truncation to whole milliseconds means a remainder under 1 ms already counts as passed. A
  // time-out of zero or less stands for 60000. So time-out 0 with 1500 ms left gives 1500, and
  // time-out 500 with the same remainder gives 500.
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
  if (Left <= 0) return -1;
  const int Timeout = ATimeoutMs > 0 ? ATimeoutMs : 60000;
  return static_cast<int>(std::min<long long>(Timeout, Left));
}

// Thrown as EOmSocketError, which Connect catches to try the next address and PerformRequest
// catches to report a connect failure.
[[noreturn]] void Timeout() { throw EOmSocketError(ZQ_SOCKET_ERROR_TIMEOUT, "Connection timeout"); }

// How often a silent wait asks whether the user cancelled.
constexpr long long kCancelPollMs = 200;

// The error code, not the exception type, marks a cancel: a lost connection uses the same type
// with another code, and IsCancelled tells them apart.
[[noreturn]] void RaiseCancelled() {
  throw EOmSSLClientConnectionLostError(ERROR_SSL_CONNECTION_CANCELLED_BY_USER,
                                        "Connection lost: the request was cancelled");
}

bool IsCancelled(const EFerrotypeError& AError) noexcept {
  return AError.GetErrorCode() == ERROR_SSL_CONNECTION_CANCELLED_BY_USER;
}

// Empties the calling thread's OpenSSL error queue into one line joined by "; ". Reading removes
// the entries, so a second call returns an empty string, and Handshake relies on the empty case to
// say "connection closed" instead.
std::string OpenSSLErrors() {
  std::string Result;
  while (const unsigned long Code = ERR_get_error()) {
    char Text[256];
    ERR_error_string_n(Code, Text, sizeof Text);
    if (!Result.empty()) Result += "; ";
    Result += Text;
  }
  return Result;
}

// Owns one socket and, once TLS has started, the OpenSSL objects over it. Send and Receive try the
// operation first and wait only when it would block, then try again. After a failure the object
// may still hold a half-open connection; Close or the next Open releases it.
class TSocketTransport final : public TOmHTTPTransport {
public:
  explicit TSocketTransport(TOmTLSSettings ASettings) : FSettings(std::move(ASettings)) {}
  ~TSocketTransport() override { Close(); }
  // A copy would close the same descriptor and free the same OpenSSL objects a second time.
  TSocketTransport(const TSocketTransport&) = delete;
  TSocketTransport& operator=(const TSocketTransport&) = delete;

  void Open(const std::string& AHost, uint16_t APort, bool ATLS, int ATimeoutMs,
            TOmDeadline ADeadline) override {
    // Closing first lets one transport serve several requests. The cancel check comes before
    // Connect because the name lookup there blocks without polling for it.
    Close();
    CheckCancel();
    Connect(AHost, APort, ATimeoutMs, ADeadline);
    if (ATLS) Handshake(AHost, ATimeoutMs, ADeadline);
  }

  void StartTLS(const std::string& AHost, int ATimeoutMs, TOmDeadline ADeadline) override {
    // TLS can be added just once, and only over a connected plain socket. A set FSSL means it is
    // already running.
    if (FSocket < 0 || FSSL) throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "TLS: no plain connection");
    Handshake(AHost, ATimeoutMs, ADeadline);
  }

  void Send(TByteSpan AData, int ATimeoutMs, TOmDeadline ADeadline) override {
    // Returns only when all octets have been accepted, otherwise it throws. The time-out applies
    // to each wait, so a long upload that keeps moving is bounded by the deadline alone.
    size_t Sent = 0;
    while (Sent < AData.size()) {
      const size_t Left = AData.size() - Sent;
      if (FSSL) {
        size_t Written = 0;
        // After a want-read or want-write OpenSSL expects the same write to be repeated. Sent has
        // not moved in that case, so the next pass offers the same pointer and length.
        const int Ok = SSL_write_ex(FSSL, AData.data() + Sent, Left, &Written);
        if (Ok == 1) {
          Sent += Written;
          continue;
        }
        WaitSSL(SSL_get_error(FSSL, Ok), ATimeoutMs, ADeadline);
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process. With it the call fails with EPIPE and becomes a lost
        // connection.
        const ssize_t N = ::send(FSocket, AData.data() + Sent, Left, MSG_NOSIGNAL);
        if (N > 0) {
          Sent += static_cast<size_t>(N);
          continue;
        }
        // An interrupted call goes to Wait as well, which returns at once if the socket is still
        // writable.
        if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Lost(std::strerror(errno));
        Wait(POLLOUT, ATimeoutMs, ADeadline);
      }
    }
  }

  // Returns as soon as some octets are there, not when the buffer is full. Zero means the peer has
  // ended the data; running out of time throws.
  size_t Receive(uint8_t* ABuffer, size_t ASize, int ATimeoutMs, TOmDeadline ADeadline) override {
    for (;;) {
      if (FSSL) {
        size_t Read = 0;
        const int Ok = SSL_read_ex(FSSL, ABuffer, ASize, &Read);
        if (Ok == 1) return Read;
        const int Error = SSL_get_error(FSSL, Ok);
        // The peer sent close_notify, the orderly end of a TLS stream.
        if (Error == SSL_ERROR_ZERO_RETURN) return 0;
        // A peer that closes without close_notify ends the data as well; the parser decides
        // whether the response was complete.
        if (Error == SSL_ERROR_SYSCALL ||
            (Error == SSL_ERROR_SSL &&
             ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
          // The end of data is not reported as an error here, so its queue entry must go, or a
          // later OpenSSLErrors call would list it.
          ERR_clear_error();
          return 0;
        }
        WaitSSL(Error, ATimeoutMs, ADeadline);
      } else {
        const ssize_t N = ::recv(FSocket, ABuffer, ASize, 0);
        // A result of 0 is the peer's orderly close and passes through as the end-of-data value. A
        // reset connection is mapped to the same value below.
        if (N >= 0) return static_cast<size_t>(N);
        if (errno == ECONNRESET) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Lost(std::strerror(errno));
        Wait(POLLIN, ATimeoutMs, ADeadline);
      }
    }
  }

  // May be called at any time and repeatedly, since each field is reset once released. SSL_set_fd
  // does not hand over the descriptor, so freeing the SSL object leaves the socket open and it has
  // to be closed separately.
  void Close() noexcept override {
    if (FSSL) {
      SSL_free(FSSL);
      FSSL = nullptr;
    }
    if (FContext) {
      SSL_CTX_free(FContext);
      FContext = nullptr;
    }
    if (FSocket >= 0) {
      ::close(FSocket);
      FSocket = -1;
    }
  }
  bool Active() const noexcept override { return FSocket >= 0; }

private:
  // Takes its text from the caller, so errno must be turned into a string before anything else can
  // change it.
  [[noreturn]] void Lost(const std::string& AWhy) {
    throw EOmSSLClientConnectionLostError(ZQ_SSL_ERROR_SOCKET, "Connection lost: " + AWhy);
  }

  // Waits in slices of at most 200 ms so that a cancel is heard while the peer is silent.
  void Wait(short AEvents, int ATimeoutMs, TOmDeadline ADeadline) {
    // The budget is worked out once and turned into a fixed end, so neither the slices nor
    // interrupted polls extend it. A budget of 500 ms gives polls of about 200, 200 and 100 ms,
    // then the time-out.
    const int Budget = WaitBudget(ATimeoutMs, ADeadline);
    if (Budget < 0) Timeout();
    const auto End = Clock::now() + std::chrono::milliseconds(Budget);
    pollfd P{FSocket, AEvents, 0};
    for (;;) {
      CheckCancel();
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - Clock::now()).count();
      if (Left <= 0) Timeout();
      const int N = ::poll(&P, 1, static_cast<int>(std::min<long long>(Left, kCancelPollMs)));
      // An error or hang-up on the socket also wakes poll. It is not examined here: the caller
      // repeats its operation, and that reports the actual error.
      if (N > 0) return;
      if (N < 0 && errno != EINTR) Lost(std::strerror(errno));
    }
  }

  void CheckCancel() const {
    // Without a callback no request can be cancelled. The callback runs on the thread doing the
    // request, at least once in each wait.
    if (FCancelCheck && FCancelCheck()) RaiseCancelled();
  }

  void WaitSSL(int AError, int ATimeoutMs, TOmDeadline ADeadline) {
    // The direction comes from OpenSSL and not from the caller, since a TLS write may first need
    // to read from the peer, and the other way round. Errors other than these two end the
    // connection.
    if (AError == SSL_ERROR_WANT_READ)
      Wait(POLLIN, ATimeoutMs, ADeadline);
    else if (AError == SSL_ERROR_WANT_WRITE)
      Wait(POLLOUT, ATimeoutMs, ADeadline);
    else
      Lost(OpenSSLErrors());
  }

  void Connect(const std::string& AHost, uint16_t APort, int ATimeoutMs, TOmDeadline ADeadline) {
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses. They are tried one after another in the
    // order the resolver returns, and the first that connects is kept.
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* List = nullptr;
    const std::string Port = std::to_string(APort);
    if (const int Code = ::getaddrinfo(AHost.c_str(), Port.c_str(), &Hints, &List); Code != 0)
      throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET,
                                    "Cannot resolve " + AHost + ": " + gai_strerror(Code));
    // Frees the address list on every way out, including a cancel thrown from Wait in the middle
    // of the loop.
    struct TFree {
      addrinfo* L;
      ~TFree() { ::freeaddrinfo(L); }
    } Free{List};
    std::string LastError = "no address";
    for (addrinfo* A = List; A; A = A->ai_next) {
      // The socket is non-blocking from the start, so connect returns at once and Wait can apply
      // the time limits. SOCK_CLOEXEC keeps the descriptor out of programs the process starts.
      FSocket = ::socket(A->ai_family, A->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->ai_protocol);
      if (FSocket < 0) continue;
      if (::connect(FSocket, A->ai_addr, A->ai_addrlen) == 0) break;
      if (errno == EINPROGRESS) {
        try {
          // Each address gets the full socket time-out: three silent addresses at 10 s can take 30
          // s, unless the deadline is nearer. Once the deadline has passed, Wait throws straight
          // away, so the remaining ones fail quickly.
          Wait(POLLOUT, ATimeoutMs, ADeadline);
          int Error = 0;
          socklen_t Len = sizeof Error;
          ::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &Error, &Len);
          // Writable only means the attempt is over. SO_ERROR says how it ended, and 0 is success.
          if (Error == 0) break;
          LastError = std::strerror(Error);
        } catch (const EOmSocketError&) {
          // Only the time-out is absorbed, so that the next address gets its turn.
          LastError = "connect timed out";
        }
      } else {
        LastError = std::strerror(errno);
      }
      ::close(FSocket);
      // The check after the loop takes -1 to mean that no address worked, so a failed descriptor
      // must not stay in the field.
      FSocket = -1;
    }
    if (FSocket < 0)
      throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "Cannot connect to " + AHost + ": " + LastError);
  }

  void Handshake(const std::string& AHost, int ATimeoutMs, TOmDeadline ADeadline) {
    // Entries left in the queue by earlier OpenSSL use on this thread would otherwise be reported
    // as the reason for this handshake's failure. Whatever is created from here on stays in the
    // fields when a step throws, for Close to free.
    ERR_clear_error();
    FContext = SSL_CTX_new(TLS_client_method());
    if (!FContext) throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "TLS: " + OpenSSLErrors());
    // SSL 2/3, TLS 1.0 and 1.1 are broken (RFC 8996); no session resumption either.
    SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
    SSL_CTX_set_options(FContext, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(FContext, SSL_SESS_CACHE_OFF);
    // With SSL_VERIFY_PEER and no callback, a certificate chain that does not verify makes
    // SSL_connect fail. The host name is a separate check, set up further down.
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    // A configured file or directory replaces the system directory and does not add to it. OpenSSL
    // takes a null pointer for the part that is absent, hence the conversion of empty strings.
    const bool Custom = !FSettings.CAFile.empty() || !FSettings.CAPath.empty();
    const int Loaded = Custom ? SSL_CTX_load_verify_locations(
                                    FContext, FSettings.CAFile.empty() ? nullptr : FSettings.CAFile.c_str(),
                                    FSettings.CAPath.empty() ? nullptr : FSettings.CAPath.c_str())
                              : SSL_CTX_load_verify_locations(FContext, nullptr, "/etc/ssl/certs");
    if (Loaded != 1) throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "TLS: cannot load the trust anchors");
    FSSL = SSL_new(FContext);
    if (!FSSL) throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "TLS: " + OpenSSLErrors());
    SSL_set_fd(FSSL, FSocket);
    in6_addr Address6{};
    in_addr Address4{};
    const bool IsIP = inet_pton(AF_INET, AHost.c_str(), &Address4) == 1 ||
                      inet_pton(AF_INET6, AHost.c_str(), &Address6) == 1;
    // RFC 6066 §3: no IP literals in server_name.
    if (!IsIP) SSL_set_tlsext_host_name(FSSL, AHost.c_str());
    if (FSettings.VerifyHostName) {
      X509_VERIFY_PARAM* Param = SSL_get0_param(FSSL);
      // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot. An
      // address is compared with the IP entries of the certificate, not its DNS names.
      X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (IsIP ? X509_VERIFY_PARAM_set1_ip_asc(Param, AHost.c_str()) != 1
               : X509_VERIFY_PARAM_set1_host(Param, AHost.c_str(), 0) != 1)
        throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "TLS: bad host name");
    }
    // On a non-blocking socket the handshake takes several calls. Each want-read or want-write
    // waits for that direction and calls SSL_connect again, each wait with its own time-out.
    for (;;) {
      const int Ok = SSL_connect(FSSL);
      if (Ok == 1) break;
      const int Error = SSL_get_error(FSSL, Ok);
      if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE) {
        Wait(Error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ATimeoutMs, ADeadline);
        continue;
      }
      std::string Why = OpenSSLErrors();
      // A failed verification is more telling than the general OpenSSL text, so it replaces it. If
      // neither says anything, the peer simply closed the connection.
      const long Verify = SSL_get_verify_result(FSSL);
      if (Verify != X509_V_OK)
        Why = std::string("certificate rejected: ") + X509_verify_cert_error_string(Verify);
      throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "TLS handshake with " + AHost + " failed: " +
                                                             (Why.empty() ? "connection closed" : Why));
    }
  }

  TOmTLSSettings FSettings;
  int FSocket = -1;
  SSL_CTX* FContext = nullptr;
  // Null while the connection is plain. Send and Receive choose between TLS and the bare socket by
  // this field alone.
  SSL* FSSL = nullptr;
};

} // namespace

std::unique_ptr<TOmHTTPTransport> CreateSocketTransport(const TOmTLSSettings& ASettings) {
  return std::make_unique<TSocketTransport>(ASettings);
}

// Default for transports without an upgrade to TLS. With such a transport an https request through
// a proxy fails once the proxy has accepted the tunnel.
void TOmHTTPTransport::StartTLS(const std::string&, int, TOmDeadline) {
  throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "This transport cannot start TLS on a connection");
}

TOmHTTPSClient::TOmHTTPSClient() = default;
TOmHTTPSClient::~TOmHTTPSClient() = default;

void TOmHTTPSClient::SetTransport(std::unique_ptr<TOmHTTPTransport> ATransport) {
  // The client owns the transport from here on and uses it for later requests. Passing null makes
  // the next request create a socket transport.
  FTransport = std::move(ATransport);
}

void TOmHTTPSClient::SetHTTPProxyURL(std::string_view AURL) {
  // A blank URL switches the explicit proxy off but leaves its stored host and credentials; an
  // environment proxy can then apply.
  if (AURL.find_first_not_of(" \t") == std::string_view::npos) {
    FUseHTTPProxy = false;
    return;
  }
  // Parsed before any field changes, so an exception leaves the previous proxy settings whole.
  TOmProxyURL Proxy = ParseProxyURL(AURL);
  FUseHTTPProxy = true;
  FHTTPProxyHost = std::move(Proxy.Host);
  FHTTPProxyPort = Proxy.Port;
  FHTTPProxyUsername = std::move(Proxy.Username);
  FHTTPProxyPassword = std::move(Proxy.Password);
  FHTTPProxyAuthentication = FHTTPProxyUsername.empty() ? wtaNoAuthentication : wtaBasic;
}

// An empty Host in the result means a direct connection. The exclusion list is asked first, then
// the explicit proxy, and the environment only when no explicit proxy is set.
TOmHTTPSClient::TProxy TOmHTTPSClient::SelectProxy(const TTarget& ATarget) const {
  TProxy Result;
  const TGetEnv GetEnv = [](const char* AName) { return std::getenv(AName); };
  std::string NoProxy = FNoProxy;
  if (FUseEnvironmentProxy && NoProxy.empty()) NoProxy = NoProxyFromEnvironment(GetEnv);
  if (NoProxyMatches(NoProxy, ATarget.Host, ATarget.Port)) return Result;
  if (FUseHTTPProxy) {
    Result.Host = FHTTPProxyHost;
    Result.Port = FHTTPProxyPort;
    Result.Username = FHTTPProxyUsername;
    Result.Password = FHTTPProxyPassword;
    Result.Basic = FHTTPProxyAuthentication == wtaBasic && !FHTTPProxyUsername.empty();
  } else if (FUseEnvironmentProxy) {
    // no_proxy was applied above (the client's own list wins over the environment's).
    const std::string URL = ProxyVariable(ATarget.TLS, GetEnv);
    if (URL.empty()) return Result;
    TOmProxyURL Proxy = ParseProxyURL(URL);
    Result.Host = std::move(Proxy.Host);
    Result.Port = Proxy.Port;
    Result.Username = std::move(Proxy.Username);
    Result.Password = std::move(Proxy.Password);
    Result.Basic = !Result.Username.empty();
  }
  // An explicit proxy without a host is an error; treating it as a direct connection would
  // silently bypass the proxy the caller asked for.
  if (Result.Host.empty() && FUseHTTPProxy)
    throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "No proxy host");
  return Result;
}

int TOmHTTPSClient::Post(const std::string& AURL, TByteSpan AContent) {
  return PerformRequest(ZQ_HTTP_REQUEST_POST, AURL, AContent);
}

int TOmHTTPSClient::Get(const std::string& AURL) { return PerformRequest(ZQ_HTTP_REQUEST_GET, AURL, {}); }

TOmHTTPSClient::TTarget TOmHTTPSClient::SplitURL(const std::string& AURL) const {
  std::string_view URL = AURL;
  while (!URL.empty() && std::isspace(static_cast<unsigned char>(URL.front()))) URL.remove_prefix(1);
  while (!URL.empty() && std::isspace(static_cast<unsigned char>(URL.back()))) URL.remove_suffix(1);
  TTarget Target;
  // Applies only when the URL has no "://", so "example.com/a" follows the FSSLEnabled setting.
  std::string Scheme = FSSLEnabled ? "https" : "http";
  if (const size_t Sep = URL.find("://"); Sep != std::string_view::npos) {
    Scheme.assign(URL.substr(0, Sep));
    for (char& C : Scheme) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    URL.remove_prefix(Sep + 3);
  }
  if (Scheme == "https" || Scheme == "wss")
    Target.TLS = true;
  else if (Scheme != "http" && Scheme != "ws")
    throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI,
                              "Unsupported protocol name (" + Scheme + ") specified in URL");
  const size_t PathStart = URL.find_first_of("/?#");
  std::string_view Authority = URL.substr(0, PathStart);
  std::string_view Rest = PathStart == std::string_view::npos ? std::string_view() : URL.substr(PathStart);
  // User information in the URL is never used: credentials come from the request parameters
  // (a password in a URL ends up in process arguments, logs and histories).
  if (const size_t At = Authority.rfind('@'); At != std::string_view::npos) Authority.remove_prefix(At + 1);
  std::string_view Host = Authority, Port;
  if (!Authority.empty() && Authority.front() == '[') {
    const size_t Close = Authority.find(']');
    if (Close == std::string_view::npos)
      throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "Malformed host in URL");
    // The brackets are dropped because the resolver and the certificate check need the bare
    // address. HostValue puts them back for headers and messages.
    Host = Authority.substr(1, Close - 1);
    if (Close + 1 < Authority.size() && Authority[Close + 1] == ':') Port = Authority.substr(Close + 2);
  } else if (const size_t Colon = Authority.rfind(':'); Colon != std::string_view::npos) {
    Host = Authority.substr(0, Colon);
    Port = Authority.substr(Colon + 1);
  }
  if (Host.empty()) throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "No host in URL");
  Target.Host.assign(Host);
  Target.Port = Target.TLS ? 443 : 80;
  // An empty port, as in "example.com:", keeps the default for the scheme.
  if (!Port.empty()) {
    unsigned Value = 0;
    for (char C : Port) {
      // Testing Value before the multiplication keeps it at 655359 or less, so a long row of
      // digits cannot wrap round to a valid port. "99999" passes the loop and is refused by the
      // range check after it.
      if (C < '0' || C > '9' || Value > 65535)
        throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "Bad port in URL");
      Value = Value * 10 + static_cast<unsigned>(C - '0');
    }
    if (Value == 0 || Value > 65535)
      throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "Bad port in URL");
    Target.Port = static_cast<uint16_t>(Value);
  }
  // The fragment is not sent; spaces travel as %20; control octets never reach the request line.
  if (const size_t Hash = Rest.find('#'); Hash != std::string_view::npos) Rest = Rest.substr(0, Hash);
  // The request target must begin with a slash: an empty rest becomes "/", and "?x=1" becomes
  // "/?x=1".
  if (Rest.empty() || Rest.front() == '?') Target.Path = "/";
  for (char C : Rest) {
    if (C == ' ')
      Target.Path += "%20";
    else if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
      throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "Control character in URL");
    else
      Target.Path += C;
  }
  // The host is copied into the Host header and the CONNECT line, where a space or line break
  // would change the meaning of the request.
  for (char C : Target.Host)
    if (static_cast<unsigned char>(C) <= 0x20 || C == 0x7F)
      throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, "Malformed host in URL");
  return Target;
}

namespace {

// RFC 7617 §2: "Basic " + Base64(user-id ":" password).
TSecureString BasicCredentials(const std::string& AUser, const TSecureString& APassword) {
  TSecureString Pair;
  Pair.append(AUser).append(":").append(APassword);
  // User "a" with password "b" is encoded from "a:b" and gives "Basic YTpi". The encoder returns
  // an ordinary string, which is why it is overwritten once its content has been copied.
  std::string Encoded = Base64Encode(TByteSpan(reinterpret_cast<const uint8_t*>(Pair.data()), Pair.size()));
  TSecureString Result("Basic ");
  Result.append(Encoded);
  SecureZero(Encoded.data(), Encoded.size());
  return Result;
}

// What the request header list keeps in place of a credential.
constexpr const char* kHiddenCredentials = "Basic <hidden>";

// Whether ALine is the header AName (compared without case).
bool HeaderIs(std::string_view ALine, std::string_view AName) {
  // The length test comes first so that the index is valid. The colon right after the name rules
  // out longer names that merely begin with it.
  return ALine.size() > AName.size() && ALine[AName.size()] == ':' &&
         ::strncasecmp(ALine.data(), AName.data(), AName.size()) == 0;
}

// A request that may carry credentials, assembled from views of its pieces into wiped storage
// allocated once at its final size: no growth leaves a copy of a credential in freed memory.
class TRequestOctets {
public:
  // Keeps a view, not a copy, so the text must stay alive and unchanged until Join. A temporary
  // string passed here would be gone by then.
  void Add(std::string_view AText) { FPieces.push_back(AText); }
  void Add(TByteSpan AData) {
    FPieces.emplace_back(reinterpret_cast<const char*>(AData.data()), AData.size());
  }
  TSecureBytes Join() const {
    size_t Size = 0;
    for (const std::string_view Piece : FPieces) Size += Piece.size();
    TSecureBytes Result;
    // With the full size reserved, the inserts below never reallocate.
    Result.reserve(Size);
    for (const std::string_view Piece : FPieces) Result.insert(Result.end(), Piece.begin(), Piece.end());
    return Result;
  }

private:
  std::vector<std::string_view> FPieces;
};

std::string HostValue(const std::string& AHost, uint16_t APort, bool AWithPort) {
  // A colon in the host can only mean an IPv6 address here. "::1" with port 8443 gives
  // "[::1]:8443", and without the port "[::1]".
  std::string Value = AHost.find(':') != std::string::npos ? "[" + AHost + "]" : AHost;
  if (AWithPort) Value += ":" + std::to_string(APort);
  return Value;
}

} // namespace

TSecureBytes TOmHTTPSClient::BuildRequest(int AMethod, const TTarget& ATarget, const TProxy& AProxy,
                                          TByteSpan AContent) {
  const bool HasBody = AMethod == ZQ_HTTP_REQUEST_POST || AMethod == ZQ_HTTP_REQUEST_PUT;
  // This list stays readable after the request, so it gets a placeholder where a credential
  // belongs. The real values are put in only while the octets are assembled at the end.
  FRequestHeaders.clear();
  auto& H = FRequestHeaders;
  if (!FRequestParameters.Accept.empty()) SetHeaderByName(H, "Accept", FRequestParameters.Accept);
  if (HasBody && !FRequestParameters.ContentType.empty())
    SetHeaderByName(H, "Content-Type", FRequestParameters.ContentType);
  // The port appears in Host only when it is not the scheme's own: https on 443 gives
  // "example.com", on 8443 "example.com:8443".
  const bool DefaultPort = ATarget.Port == (ATarget.TLS ? 443 : 80);
  const std::string Host = HostValue(ATarget.Host, ATarget.Port, !DefaultPort);
  SetHeaderByName(H, "Host", Host);
  // The server's credentials travel only inside the connection to the server (a CONNECT
  // tunnel's request carries none); the proxy's only to the proxy.
  TSecureString Authorization, ProxyAuthorization;
  if (!FRequestParameters.Username.empty()) {
    Authorization = BasicCredentials(FRequestParameters.Username, FRequestParameters.Password);
    SetHeaderByName(H, "Authorization", kHiddenCredentials);
  }
  // True only for plain http through a proxy. For https the proxy sees just the CONNECT request,
  // and OpenTunnel gives it the proxy credentials there.
  const bool AbsoluteURI = !AProxy.Host.empty() && !ATarget.TLS;
  if (AbsoluteURI && AProxy.Basic) {
    ProxyAuthorization = BasicCredentials(AProxy.Username, AProxy.Password);
    SetHeaderByName(H, "Proxy-Authorization", kHiddenCredentials);
  }
  if (!FRequestParameters.UserAgent.empty()) SetHeaderByName(H, "User-Agent", FRequestParameters.UserAgent);
  // Has to agree with SetUseCompression on the parser in PerformRequest: both follow the same
  // flag, so compression is offered only when the parser is told to handle it.
  if (FUseCompression) SetHeaderByName(H, "Accept-Encoding", "gzip, deflate");
  // One exchange per connection: the client always closes after the response.
  SetHeaderByName(H, "Connection", "close");
  for (const std::string& Line : FRequestParameters.CustomHeaders) {
    const size_t Colon = Line.find(':');
    // Lines without a colon are skipped silently, as are those with a line break, which would
    // otherwise start a further header or end the header block.
    if (Colon == std::string::npos || Line.find_first_of("\r\n") != std::string::npos) continue;
    std::string_view Name = std::string_view(Line).substr(0, Colon);
    std::string_view Value = std::string_view(Line).substr(Colon + 1);
    while (!Name.empty() && (Name.back() == ' ' || Name.back() == '\t')) Name.remove_suffix(1);
    while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t')) Value.remove_prefix(1);
    SetHeaderByName(H, Name, Value);
  }
  // Counted from the actual body and set after the custom headers. A POST with an empty body still
  // sends 0.
  if (HasBody) SetHeaderByName(H, "Content-Length", std::to_string(AContent.size()));
  // Method codes start at 1 and the table at 0. A code outside the table makes at() throw instead
  // of reading past its end.
  const std::string_view Method = HTTPCommandStrings.at(static_cast<size_t>(AMethod - 1));
  // Through a proxy without a tunnel the request target is the absolute URI (RFC 7230 §5.3.2).
  const std::string RequestTarget = AbsoluteURI ? "http://" + Host + ATarget.Path : ATarget.Path;
  // The request line goes to the front last, so that the header calls above work on a list of
  // headers only.
  H.insert(H.begin(),
           std::string(Method) + " " + RequestTarget + " " + std::string(HTTPVersionStrings[FHTTPVersion]));
  // The pieces point into the header list, the two credential strings and the caller's body, all
  // of which outlive the Join at the end.
  TRequestOctets Request;
  for (const std::string& Line : H) {
    const bool Server = HeaderIs(Line, "Authorization"), Proxy = HeaderIs(Line, "Proxy-Authorization");
    const std::string_view Value = std::string_view(Line).substr(Line.find(':') + 1);
    // Only a line holding the placeholder gets the stored credential. An Authorization line with
    // another value is sent as it stands.
    if ((Server || Proxy) && Value.find(kHiddenCredentials) != std::string_view::npos) {
      const TSecureString& Secret = Proxy ? ProxyAuthorization : Authorization;
      // Keeps the name, the colon and the space: for "Authorization: " that is 15 characters, with
      // the colon at index 13. The credential brings its own "Basic ".
      Request.Add(std::string_view(Line).substr(0, Line.find(':') + 2));
      Request.Add(std::string_view(Secret.data(), Secret.size()));
    } else {
      Request.Add(Line);
    }
    Request.Add("\r\n");
  }
  Request.Add("\r\n");
  if (HasBody) Request.Add(AContent);
  return Request.Join();
}

void TOmHTTPSClient::OpenTunnel(const TTarget& ATarget, const TProxy& AProxy, TOmDeadline ADeadline) {
  // RFC 7231 §4.3.6: CONNECT names the server's authority; only the proxy's credentials go here.
  const std::string Authority = HostValue(ATarget.Host, ATarget.Port, true);
  std::string Head = "CONNECT " + Authority + " HTTP/1.1\r\nHost: " + Authority + "\r\n";
  if (!FRequestParameters.UserAgent.empty()) Head += "User-Agent: " + FRequestParameters.UserAgent + "\r\n";
  TRequestOctets Request;
  Request.Add(Head);
  // Declared outside the condition because the request holds a view of it until Join has run.
  TSecureString Credentials;
  if (AProxy.Basic) {
    Credentials = BasicCredentials(AProxy.Username, AProxy.Password);
    Request.Add("Proxy-Authorization: ");
    Request.Add(std::string_view(Credentials.data(), Credentials.size()));
    Request.Add("\r\n");
  }
  Request.Add("\r\n");
  FTransport->Send(Request.Join(), FSocketTimeout, ADeadline);

  // The reply to CONNECT has no body (RFC 7231 §4.3.6); after it the tunnel carries TLS.
  TOmHTTPResponseParser Parser;
  Parser.SetLimits(FLimits);
  // True tells the parser to expect no body, the same setting PerformRequest uses for HEAD.
  Parser.Reset(true);
  uint8_t Buffer[1024];
  bool Early = false;
  while (!Parser.GetComplete()) {
    const size_t N = FTransport->Receive(Buffer, sizeof Buffer, FSocketTimeout, ADeadline);
    if (N == 0) {
      Parser.ConnectionClosed();
      break;
    }
    // Feed returns how many octets it used. If 100 arrive and the reply ends after 80, the other
    // 20 mark the data as early.
    Early = Parser.Feed(Buffer, N) != N;
  }
  const int Status = Parser.GetStatusCode();
  // Octets after a 2xx header would be the server's, before the TLS handshake began.
  if (Early && Status >= 200 && Status <= 299)
    throw EOmSimpleSSLClientError(ZQ_SSL_ERROR_SOCKET, "The proxy sent data before the tunnel opened");
  if (Status < 200 || Status > 299) {
    // The proxy's answer is stored as if it were the server's, so a caller can see a 407 and its
    // headers although the request ends in an exception.
    FResponseHeaders = Parser.GetHeaders();
    FServerStatusCode = Status;
    FServerReasonPhrase = Parser.GetReasonPhrase();
    throw EOmSimpleSSLClientError(
        ZQ_SSL_ERROR_SOCKET,
        "The proxy " + HostValue(AProxy.Host, AProxy.Port, true) + " refused the tunnel to " + Authority +
            ": HTTP " + std::to_string(Status) + " " + Parser.GetReasonPhrase() +
            (Status == 407 ? (AProxy.Basic ? " (the proxy's user name or password is wrong)"
                                           : " (the proxy needs a user name and password)")
                           : ""));
  }
  // The handshake names the server, not the proxy, so the certificate is checked against the host
  // in the URL and the proxy only passes on encrypted octets.
  FTransport->StartTLS(ATarget.Host, FSocketTimeout, ADeadline);
}

int TOmHTTPSClient::PerformRequest(int AMethod, const std::string& AURL, TByteSpan AContent) {
  // Cleared before anything can throw, so a failed request does not show the previous one's
  // answer. A status of 0 means no response header was received.
  FServerStatusCode = 0;
  FServerReasonPhrase.clear();
  FResponseHeaders.clear();
  FContentLength = -1;
  FResponseBody.clear();
  FLastErrorDetail.clear();
  // The URL, the proxy choice and the credentials rule are all settled before a connection is
  // opened.
  const TTarget Target = SplitURL(AURL);
  const TProxy Proxy = SelectProxy(Target);
  FLastRequestProxied = !Proxy.Host.empty();
  // An http request through a proxy is read by the proxy (and whoever sits between): the
  // server's credentials are never sent that way.
  if (FLastRequestProxied && !Target.TLS && !FRequestParameters.Username.empty()) {
    FLastErrorDetail =
        "Refused to send credentials over http through a proxy: the user name and password for " +
        HostValue(Target.Host, Target.Port, true) + " would pass through the proxy " +
        HostValue(Proxy.Host, Proxy.Port, true) +
        " unencrypted: use an https URL for a server that needs a password, or no proxy";
    throw EOmHTTPSClientError(ZQ_HTTP_ERROR_INVALID_PROTOCOL_IN_URI, FLastErrorDetail);
  }
  const TSecureBytes Request = BuildRequest(AMethod, Target, Proxy, AContent);
  // One fixed moment limits connecting, sending, receiving and decoding together, while
  // FSocketTimeout limits each silent wait. With 30 s per wait and 60 s in all, a peer sending one
  // octet every 20 s passes every wait but is cut off at 60 s. Zero or less sets no overall limit.
  const TOmDeadline Deadline =
      FRequestTimeout > 0 ? Clock::now() + std::chrono::milliseconds(FRequestTimeout) : TOmDeadline::max();
  // Created only when none is set, with the TLS settings as they are at that moment.
  if (!FTransport) FTransport = CreateSocketTransport(FTLSSettings);
  FTransport->SetCancelCheck(FCancelCheck);
  // Closes the connection on every way out, exceptions included, but keeps the transport object
  // for the next request.
  struct TCloser {
    TOmHTTPTransport& T;
    ~TCloser() { T.Close(); }
  } Closer{*FTransport};

  try {
    if (Proxy.Host.empty()) {
      FTransport->Open(Target.Host, Target.Port, Target.TLS, FSocketTimeout, Deadline);
    } else {
      // The connection to the proxy is plain even for an https URL. TLS begins inside it once the
      // tunnel is open.
      FTransport->Open(Proxy.Host, Proxy.Port, false, FSocketTimeout, Deadline);
      if (Target.TLS) OpenTunnel(Target, Proxy, Deadline);
    }
  } catch (const EOmSimpleSSLClientError& E) {
    FLastErrorDetail = E.what();
    // A cancel passes through unchanged so the caller can tell it from a failed connection. Other
    // failures here become one connect error, with the particular reason kept in FLastErrorDetail.
    if (IsCancelled(E)) throw;
    throw EOmHTTPSConnectionShutdownError(ZQ_HTTP_ERROR_CONNECT_FAILED, "Connection lost");
  } catch (const EOmSocketError&) {
    FLastErrorDetail = "connect or TLS handshake timed out";
    throw EOmHTTPSConnectionShutdownError(ZQ_HTTP_ERROR_CONNECT_FAILED, "Connection lost");
  } catch (const EOmHTTPSError& E) {
    // A malformed reply of the proxy to CONNECT.
    FLastErrorDetail = std::string("the proxy's reply: ") + E.what();
    throw EOmHTTPSConnectionShutdownError(ZQ_HTTP_ERROR_CONNECT_FAILED, "Connection lost");
  }

  TOmHTTPResponseParser Parser;
  Parser.SetLimits(FLimits);
  Parser.SetUseCompression(FUseCompression);
  // The response to HEAD may announce a length but carries no body, so the parser must not wait
  // for one.
  Parser.Reset(AMethod == ZQ_HTTP_REQUEST_HEAD);
  // Body data goes straight to the output stream if there is one, and FResponseBody then stays
  // empty. What was written before a failure is not taken back.
  Parser.SetOnData([this](const uint8_t* ABuffer, size_t ASize) {
    if (FOutputStream)
      FOutputStream->Write(ABuffer, ASize);
    else
      FResponseBody.insert(FResponseBody.end(), ABuffer, ABuffer + ASize);
  });
  // Decoding a body is work the peer chooses: the deadline and Cancel are heard inside it too.
  Clock::time_point LastCancelPoll{};
  // The deadline is tested on each call, the cancel callback at most every 200 ms. LastCancelPoll
  // starts at the clock's epoch, so normally the first call already asks. The lambda refers to
  // locals, which is fine because the parser does not outlive this method.
  Parser.SetOnCheck([&] {
    const Clock::time_point Now = Clock::now();
    if (Now >= Deadline) Timeout();
    if (FCancelCheck && Now - LastCancelPoll >= std::chrono::milliseconds(kCancelPollMs)) {
      LastCancelPoll = Now;
      if (FCancelCheck()) RaiseCancelled();
    }
  });
  try {
    FTransport->Send(Request, FSocketTimeout, Deadline);
    TBytes Buffer(16384);
    while (!Parser.GetComplete()) {
      const size_t N = FTransport->Receive(Buffer.data(), Buffer.size(), FSocketTimeout, Deadline);
      // The parser is told of the close and judges whether the response was complete, since a body
      // without a stated length ends this way.
      if (N == 0) {
        Parser.ConnectionClosed();
        break;
      }
      Parser.Feed(Buffer.data(), N);
      // Published as soon as the header is parsed, so the status and headers remain available if
      // the body fails later.
      if (Parser.GetHeaderParsed() && FResponseHeaders.empty()) {
        FResponseHeaders = Parser.GetHeaders();
        FServerStatusCode = Parser.GetStatusCode();
        FServerReasonPhrase = Parser.GetReasonPhrase();
        FContentLength = Parser.GetContentLength();
      }
    }
  } catch (const EFerrotypeError& E) {
    // The exception itself goes on unchanged; unlike connect failures, errors after the request
    // has begun keep their own type and code.
    FLastErrorDetail = E.what();
    throw;
  }
  // Taken again because the loop can end on a closed connection without passing the copy above.
  FResponseHeaders = Parser.GetHeaders();
  FServerStatusCode = Parser.GetStatusCode();
  FServerReasonPhrase = Parser.GetReasonPhrase();
  FContentLength = Parser.GetContentLength();
  // An HTTP error status such as 404 is an ordinary result here and is returned, not thrown.
  return FServerStatusCode;
}

} // namespace zq
