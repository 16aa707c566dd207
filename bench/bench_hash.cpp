// Digest throughput, ours against OpenSSL's libcrypto on the same input in the same run.
// Prints "<what>: ours <x> MB/s, peer <y> MB/s, ratio <ours/peer>" (higher is better for us).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto/ZQHashFunction.h"

using namespace zq;

namespace {

using TClock = std::chrono::steady_clock;

// Best of several rounds, each hashing ATotal octets in pieces of APiece.
double MeasureMBs(const std::function<void(const uint8_t*, size_t, size_t)>& ARun,
                  const std::vector<uint8_t>& AData, size_t APiece, size_t ATotal) {
  double Best = 0;
  for (int Round = 0; Round < 5; ++Round) {
    const auto Start = TClock::now();
    ARun(AData.data(), APiece, ATotal);
    const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
    Best = std::max(Best, static_cast<double>(ATotal) / Seconds / 1e6);
  }
  return Best;
}

void Compare(const char* AName, int32_t AAlgorithm, const EVP_MD* APeer, size_t APiece, size_t ATotal) {
  std::vector<uint8_t> Data(APiece);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 131 + 7);
  volatile uint8_t Sink = 0;
  const auto Ours = [&](const uint8_t* AData, size_t ASize, size_t ATotalSize) {
    TOmHashFunction Function(AAlgorithm);
    for (size_t Done = 0; Done < ATotalSize; Done += ASize) Function.Update(AData, ASize);
    Sink = Sink ^ Function.Finish()[0];
  };
  const auto Peer = [&](const uint8_t* AData, size_t ASize, size_t ATotalSize) {
    EVP_MD_CTX* Context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(Context, APeer, nullptr);
    for (size_t Done = 0; Done < ATotalSize; Done += ASize) EVP_DigestUpdate(Context, AData, ASize);
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned Size = 0;
    EVP_DigestFinal_ex(Context, Digest, &Size);
    EVP_MD_CTX_free(Context);
    Sink = Sink ^ Digest[0];
  };
  // Interleave to share any frequency drift between both sides.
  const double PeerFirst = MeasureMBs(Peer, Data, APiece, ATotal);
  const double OursSpeed = MeasureMBs(Ours, Data, APiece, ATotal);
  const double PeerSpeed = std::max(PeerFirst, MeasureMBs(Peer, Data, APiece, ATotal));
  std::printf("%s: ours %.1f MB/s, peer %.1f MB/s, ratio %.2f\n", AName, OursSpeed, PeerSpeed,
              OursSpeed / PeerSpeed);
}

} // namespace

int main() {
  constexpr size_t Total = 256u << 20;
  std::printf("# SHA extensions used by our code: %s\n", UseSHAExtensions() ? "yes" : "no");
  for (int Pass = 0; Pass < 2; ++Pass) {
    const bool Portable = Pass == 1;
    if (Portable && !UseSHAExtensions()) break;
    SetSHAExtensionsEnabled(!Portable);
    const std::string Suffix = Portable ? " (our portable code)" : "";
    Compare(("SHA-1 8 KiB updates" + Suffix).c_str(), ZQ_ALGORITHM_DGST_SHA1, EVP_sha1(), 8192, Total);
    Compare(("SHA-1 1 MiB buffers" + Suffix).c_str(), ZQ_ALGORITHM_DGST_SHA1, EVP_sha1(), 1 << 20, Total);
    Compare(("SHA-256 8 KiB updates" + Suffix).c_str(), ZQ_ALGORITHM_DGST_SHA256, EVP_sha256(), 8192, Total);
    Compare(("SHA-256 1 MiB buffers" + Suffix).c_str(), ZQ_ALGORITHM_DGST_SHA256, EVP_sha256(), 1 << 20,
            Total);
  }
  SetSHAExtensionsEnabled(true);
  Compare("SHA-512 8 KiB updates", ZQ_ALGORITHM_DGST_SHA512, EVP_sha512(), 8192, Total / 2);
  Compare("SHA-384 1 MiB buffers", ZQ_ALGORITHM_DGST_SHA384, EVP_sha384(), 1 << 20, Total / 2);
  Compare("MD5 8 KiB updates", ZQ_ALGORITHM_DGST_MD5, EVP_md5(), 8192, Total / 2);
  Compare("RIPEMD-160 8 KiB updates", ZQ_ALGORITHM_DGST_RIPEMD160, EVP_ripemd160(), 8192, Total / 4);
  return 0;
}
