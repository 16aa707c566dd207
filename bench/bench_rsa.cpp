// RSA-2048 and RSA-4096 PKCS#1 v1.5 signing of a SHA-256 digest, ours against OpenSSL with the
// same key. Prints "<what>: ours <x> us/sig, peer <y> us/sig, ratio <ours/peer>" (lower is better
// for us). With --child both sides run without AVX-512 IFMA: the peer as configured by
// OPENSSL_ia32cap, ours with only its MULX/ADX kernel (what a processor without IFMA runs).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bench/bench_util.h"
#include "crypto/ZQRSA.h"

namespace {

using zq::bench::BestPerCall;
using zq::bench::ReadFile;

bool Run(int ABits, const char* ALabel) {
  const std::string Dir = ZQ_RSA_DATA_DIR;
  const zq::TBytes Blob = ReadFile(Dir + "/key-" + std::to_string(ABits) + ".der");
  const zq::TBytes Message = ReadFile(Dir + "/message.txt");
  if (Blob.empty() || Message.empty()) {
    std::fprintf(stderr, "missing key data in %s\n", Dir.c_str());
    return false;
  }
  unsigned char Digest[32];
  unsigned int DigestLen = 0;
  EVP_Digest(Message.data(), Message.size(), Digest, &DigestLen, EVP_sha256(), nullptr);
  // The DigestInfo (RFC 8017 §9.2 note 1) is what our primitive signs; OpenSSL builds the same
  // from the digest.
  zq::TBytes Input = zq::HexDecode("3031300d060960864801650304020105000420");
  Input.insert(Input.end(), Digest, Digest + 32);

  zq::TOmRSAKeyParts Parts;
  if (!zq::DecodePrivateKey(Blob, Parts)) return false;
  zq::TOmRSAAntiTimingParams Params;
  Params.Init(Parts.N, Parts.E);
  std::vector<uint8_t> Ours(Parts.N.size()), Peer(Parts.N.size() + 16);

  const unsigned char* P = Blob.data();
  EVP_PKEY* Key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &P, static_cast<long>(Blob.size()));
  EVP_PKEY_CTX* Ctx = EVP_PKEY_CTX_new(Key, nullptr);
  EVP_PKEY_sign_init(Ctx);
  EVP_PKEY_CTX_set_rsa_padding(Ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(Ctx, EVP_sha256());

  bool Ok = true;
  size_t PeerSize = 0;
  const auto [OursUs, PeerUs] = BestPerCall(
      [&] {
        size_t Size = Ours.size();
        Ok &= zq::Sign(Input.data(), Input.size(), Blob.data(), Blob.size(), Ours.data(), Size, &Params);
      },
      [&] {
        PeerSize = Peer.size();
        Ok &= EVP_PKEY_sign(Ctx, Peer.data(), &PeerSize, Digest, DigestLen) == 1;
      });
  Ok &= PeerSize == Ours.size() && std::memcmp(Peer.data(), Ours.data(), PeerSize) == 0;
  EVP_PKEY_CTX_free(Ctx);
  EVP_PKEY_free(Key);
  if (!Ok) {
    std::fprintf(stderr, "RSA-%d: signatures failed or differ\n", ABits);
    return false;
  }
  std::printf("RSA-%d PKCS#1 v1.5 sign SHA-256%s: ours %.1f us/sig, peer %.1f us/sig, ratio %.2f\n", ABits,
              ALabel, OursUs, PeerUs, OursUs / PeerUs);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const bool Child = argc > 1 && std::strcmp(argv[1], "--child") == 0;
  if (Child) zq::SetMathKernelsEnabled(zq::mkADX);
  bool Ok = true;
  for (int Bits : {2048, 4096}) Ok &= Run(Bits, Child ? " (both without AVX-512 IFMA)" : "");
  if (!Child) {
    std::printf("# CPU has AVX-512 IFMA: %s (OpenSSL 3 signs RSA-2048 with it when present)\n",
                __builtin_cpu_supports("avx512ifma") ? "yes" : "no");
    std::fflush(stdout);
    // The same comparison with the peer's AVX-512 IFMA path masked off (bit 21 of CPUID leaf 7 EBX).
    char Self[4096] = {};
    if (::readlink("/proc/self/exe", Self, sizeof Self - 1) <= 0) return 1;
    const std::string Cmd = std::string("OPENSSL_ia32cap=':~0x200000' '") + Self + "' --child";
    Ok &= std::system(Cmd.c_str()) == 0;
  }
  return Ok ? 0 : 1;
}
