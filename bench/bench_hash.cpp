// Digest throughput, ours against OpenSSL's libcrypto on the same input in the same run.
// Prints "<what>: ours <x> MB/s, peer <y> MB/s, ratio <ours/peer>" (higher is better for us).
// With --child SHA-1 and SHA-256 run as on a processor without the SHA extensions: the peer with
// them masked by OPENSSL_ia32cap, ours with them switched off.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto/ZQHashFunction.h"

using namespace zq;

namespace {

using TClock = std::chrono::steady_clock;

// One run hashing ATotal octets in pieces of APiece.
double MeasureMBs(const std::function<void(const uint8_t*, size_t, size_t)>& ARun,
                  const std::vector<uint8_t>& AData, size_t APiece, size_t ATotal) {
  const auto Start = TClock::now();
  ARun(AData.data(), APiece, ATotal);
  const double Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  return static_cast<double>(ATotal) / Seconds / 1e6;
}

// ATotal octets hashed by each side, in runs of max(APiece, 1 MiB).
void Compare(const char* AName, int32_t AAlgorithm, const EVP_MD* APeer, size_t APiece, size_t ATotal) {
  const size_t Sample = std::max<size_t>(APiece, 1 << 20);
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
  // Many short runs, alternating, and the best of each: on a shared machine other processes
  // take the processor now and then, and a short run is often left alone.
  double OursSpeed = 0, PeerSpeed = 0;
  for (size_t Done = 0; Done < ATotal; Done += 2 * Sample) {
    PeerSpeed = std::max(PeerSpeed, MeasureMBs(Peer, Data, APiece, Sample));
    OursSpeed = std::max(OursSpeed, MeasureMBs(Ours, Data, APiece, Sample));
  }
  std::printf("%s: ours %.1f MB/s, peer %.1f MB/s, ratio %.2f\n", AName, OursSpeed, PeerSpeed,
              OursSpeed / PeerSpeed);
}

} // namespace

int main(int argc, char** argv) {
  constexpr size_t Total = 192u << 20;
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
    SetSHAExtensionsEnabled(false);
    std::printf("# without SHA extensions; AVX2 code used by ours: %s\n", UseSHAVectorCode() ? "yes" : "no");
    const char* Label = " (both without SHA extensions)";
    Compare((std::string("SHA-1 8 KiB updates") + Label).c_str(), ZQ_ALGORITHM_DGST_SHA1, EVP_sha1(), 8192,
            Total);
    Compare((std::string("SHA-1 1 MiB buffers") + Label).c_str(), ZQ_ALGORITHM_DGST_SHA1, EVP_sha1(), 1 << 20,
            Total);
    Compare((std::string("SHA-256 8 KiB updates") + Label).c_str(), ZQ_ALGORITHM_DGST_SHA256, EVP_sha256(),
            8192, Total);
    Compare((std::string("SHA-256 1 MiB buffers") + Label).c_str(), ZQ_ALGORITHM_DGST_SHA256, EVP_sha256(),
            1 << 20, Total);
    return 0;
  }
  std::printf("# SHA extensions used by our code: %s\n", UseSHAExtensions() ? "yes" : "no");
  Compare("SHA-1 8 KiB updates", ZQ_ALGORITHM_DGST_SHA1, EVP_sha1(), 8192, Total);
  Compare("SHA-1 1 MiB buffers", ZQ_ALGORITHM_DGST_SHA1, EVP_sha1(), 1 << 20, Total);
  Compare("SHA-256 8 KiB updates", ZQ_ALGORITHM_DGST_SHA256, EVP_sha256(), 8192, Total);
  Compare("SHA-256 1 MiB buffers", ZQ_ALGORITHM_DGST_SHA256, EVP_sha256(), 1 << 20, Total);
  Compare("SHA-512 8 KiB updates", ZQ_ALGORITHM_DGST_SHA512, EVP_sha512(), 8192, Total / 2);
  Compare("SHA-384 1 MiB buffers", ZQ_ALGORITHM_DGST_SHA384, EVP_sha384(), 1 << 20, Total / 2);
  Compare("MD5 8 KiB updates", ZQ_ALGORITHM_DGST_MD5, EVP_md5(), 8192, Total / 2);
  Compare("RIPEMD-160 8 KiB updates", ZQ_ALGORITHM_DGST_RIPEMD160, EVP_ripemd160(), 8192, Total / 4);
  std::fflush(stdout);
  // OpenSSL reads its processor capabilities once, so the run without SHA extensions is a child
  // process: bit 29 of CPUID leaf 7 EBX (SHA) masked in the second word of OPENSSL_ia32cap.
  char Self[4096] = {};
  if (::readlink("/proc/self/exe", Self, sizeof Self - 1) <= 0) return 1;
  const std::string Cmd = std::string("OPENSSL_ia32cap=':~0x20000000' '") + Self + "' --child";
  return std::system(Cmd.c_str()) == 0 ? 0 : 1;
}
