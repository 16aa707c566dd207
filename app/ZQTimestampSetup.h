#pragma once

// Signature timestamps for a signing run and for verification: the HTTP and RFC 3161 clients a
// run configures once, hooked into the public-key handler, and the report of the token that a
// signature carries.

#include <cstdint>
#include <string>

#include "common/ZQUtils.h"
#include "net/ZQHTTPSClient.h"
#include "net/ZQHTTPTSPClient.h"

namespace zq {

class TOmPDFPublicKeySecurityHandler;

// How a run reaches its timestamp server.
struct TOmTimestampOptions {
  // http or https.
  std::string URL;
  // The request digest (the signature's hash; SHA-256 when 0).
  int32_t Hash = 0;
  // HTTP basic authentication to the server; none without a user name.
  std::string User;
  TSecureString Password;
  // An HTTP proxy "http://[user[:password]@]host[:port]"; empty: https_proxy, http_proxy and
  // no_proxy from the environment.
  std::string Proxy;
  // The proxy's password for the user that Proxy names, kept off the URL (and so off the
  // command line); empty: the URL's own, if any.
  TSecureString ProxyPassword;
  // Trust anchors of an https server (empty: the system's).
  std::string CAFile;
  // Asked while the request waits; true abandons it.
  TOmCancelCheck Cancelled;
};

// Owns the clients; must outlive the signing of every handler it configured.
class TOmTimestampSetup {
public:
  TOmTimestampSetup();

  // Has AHandler timestamp its signature through the TSA at AURL (http or https), with the
  // request digest made by AHash (the signature's hash; SHA-256 when 0).
  void Configure(TOmPDFPublicKeySecurityHandler& AHandler, const std::string& AURL, int32_t AHash);
  void Configure(TOmPDFPublicKeySecurityHandler& AHandler, const TOmTimestampOptions& AOptions);

  TOmHTTPSClient& GetHTTPClient() noexcept { return FHTTP; }
  TOmHTTPTSPClient& GetTSPClient() noexcept { return FTSP; }

private:
  TOmHTTPSClient FHTTP;
  TOmHTTPTSPClient FTSP;
};

// What the timestamp token of a signature says.
struct TOmSignatureTimestamp {
  bool Present = false;
  double Time = 0; // genTime, days since 1899-12-30 (UTC)
  std::string TSAName;
  bool TokenValid = false;      // CMS signature, ESS binding and TSA key usage hold
  bool CoversSignature = false; // the imprint is the digest of the signature value
  std::string Detail;
};

// Reads the id-aa-timeStampToken of the first signer of a CMS SignedData (a PDF signature's
// Contents; trailing zero padding allowed).
TOmSignatureTimestamp ReadSignatureTimestamp(TByteSpan AContents);

} // namespace zq
