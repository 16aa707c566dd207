// Reading a CRL of about three thousand entries and looking up every listed serial number plus as
// many absent ones, ours (TOmX509CRL) against OpenSSL (d2i_X509_CRL, X509_CRL_get0_by_serial) on
// the same octets. Prints "<what>: ours <x> us, peer <y> us, ratio <ours/peer>". The CRL is
// argv[1], or made by make_revocation.sh in a temporary directory.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include "bench/bench_util.h"
#include "pki/ZQCRL.h"

namespace {

using zq::bench::BestPerCall;
using zq::bench::ReadFile;

} // namespace

int main(int argc, char** argv) {
  std::string Path;
  std::string Made;
  if (argc > 1) {
    Path = argv[1];
  } else {
    char Template[] = "/tmp/qlt-bench-crl-XXXXXX";
    if (!mkdtemp(Template)) return 1;
    Made = Template;
    if (std::system(("sh '" ZQ_MAKE_REVOCATION "' '" + Made + "'").c_str()) != 0) return 1;
    Path = Made + "/crl.der";
  }
  const zq::TBytes DER = ReadFile(Path);
  zq::TOmX509CRL Probe;
  Probe.LoadFromBuffer(DER);
  // The serials to look up: every listed one, and each of them plus one in its last octet.
  std::vector<zq::TBytes> Serials;
  for (const zq::TOmCRLEntry& Entry : Probe.GetEntries()) {
    Serials.push_back(Entry.SerialNumber);
    zq::TBytes Other = Entry.SerialNumber;
    Other.back() = static_cast<uint8_t>(Other.back() ^ 0x01);
    Serials.push_back(Other);
  }
  std::vector<ASN1_INTEGER*> PeerSerials;
  for (const zq::TBytes& S : Serials) {
    BIGNUM* N = BN_bin2bn(S.data(), static_cast<int>(S.size()), nullptr);
    PeerSerials.push_back(BN_to_ASN1_INTEGER(N, nullptr));
    BN_free(N);
  }

  size_t OursFound = 0, PeerFound = 0;
  const auto [OursUs, PeerUs] = BestPerCall(
      [&] {
        zq::TOmX509CRL CRL;
        CRL.LoadFromBuffer(DER);
        OursFound = 0;
        for (const zq::TBytes& S : Serials) OursFound += CRL.FindEntry(S) != nullptr;
      },
      [&] {
        const unsigned char* P = DER.data();
        X509_CRL* CRL = d2i_X509_CRL(nullptr, &P, static_cast<long>(DER.size()));
        PeerFound = 0;
        for (ASN1_INTEGER* S : PeerSerials) {
          X509_REVOKED* Entry = nullptr;
          PeerFound += X509_CRL_get0_by_serial(CRL, &Entry, S) == 1;
        }
        X509_CRL_free(CRL);
      });
  for (ASN1_INTEGER* S : PeerSerials) ASN1_INTEGER_free(S);
  if (!Made.empty()) std::filesystem::remove_all(Made);
  if (OursFound != PeerFound) {
    std::fprintf(stderr, "found %zu entries, the peer %zu\n", OursFound, PeerFound);
    return 1;
  }
  char What[96];
  std::snprintf(What, sizeof What, "CRL of %zu entries read, %zu lookups", Probe.GetEntries().size(),
                Serials.size());
  zq::bench::Report(What, OursUs, PeerUs, "us");
  return 0;
}
