// ECDSA over P-256 and P-384 (and, for information, the other curves): signing a SHA-256/384
// digest and verifying it, ours against OpenSSL with the same key in the same process. Prints
// "<what>: ours <x> us/op, peer <y> us/op, ratio <ours/peer>" (lower is better for us), each the
// best of alternating runs. Our signing line is what users get: RFC 6979 nonce with fresh
// randomness, blinded scalar, and the full verification of every signature before it is
// released (for P-256 with the comb of the signer's Q kept after its second signature). The
// "raw" line leaves the check out to show what it costs. "bench_ec P-256" runs one curve.

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQEC.h"
#include "crypto/ZQHashFunction.h"

namespace {

using zq::bench::BestPerCall;
using zq::bench::Report;

bool Run(zq::TZQECCurveID AID, const char* APeerName, int32_t AHash, bool AAll) {
  const zq::TOmECCurve& Curve = zq::TOmECCurve::Get(AID);
  EVP_PKEY* Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", APeerName);
  if (!Key) return false;
  BIGNUM* Priv = nullptr;
  EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_PRIV_KEY, &Priv);
  zq::TBytes D(static_cast<size_t>(BN_num_bytes(Priv)));
  BN_bn2bin(Priv, D.data());
  BN_clear_free(Priv);
  size_t QLen = 0;
  EVP_PKEY_get_octet_string_param(Key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &QLen);
  zq::TBytes Q(QLen);
  EVP_PKEY_get_octet_string_param(Key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, Q.data(), QLen, &QLen);
  const zq::TBytes Digest = zq::TOmHashFunction::Hash(AHash, "quillet", 7);

  EVP_PKEY_CTX* Sign = EVP_PKEY_CTX_new(Key, nullptr);
  EVP_PKEY_CTX* Verify = EVP_PKEY_CTX_new(Key, nullptr);
  EVP_PKEY_sign_init(Sign);
  EVP_PKEY_verify_init(Verify);
  bool Ok = true;
  zq::TBytes PeerSig(256);
  size_t PeerLen = 0;
  auto PeerSignOnce = [&] {
    PeerLen = PeerSig.size();
    Ok &= EVP_PKEY_sign(Sign, PeerSig.data(), &PeerLen, Digest.data(), Digest.size()) == 1;
  };
  zq::TBytes OurSig;
  zq::TBytes R, S;
  // Best of alternating runs (a shared machine): ours and the peer see the same load.
  const auto [OurSign, PeerSign] =
      BestPerCall([&] { OurSig = Curve.Sign(D, Q, Digest, AHash); }, PeerSignOnce);
  PeerSig.resize(PeerLen);
  const double OurRaw =
      AAll ? BestPerCall([&] { Curve.SignRaw(D, Digest, AHash, {}, R, S); }, [] {}, 3).first : 0;
  const auto [OurVerify, PeerVerify] = BestPerCall(
      [&] { Ok &= Curve.Verify(Q, Digest, PeerSig); },
      [&] {
        Ok &= EVP_PKEY_verify(Verify, OurSig.data(), OurSig.size(), Digest.data(), Digest.size()) == 1;
      });
  EVP_PKEY_CTX_free(Sign);
  EVP_PKEY_CTX_free(Verify);
  EVP_PKEY_free(Key);
  if (!Ok) {
    std::fprintf(stderr, "%s: a signature failed to verify\n", APeerName);
    return false;
  }
  const std::string Name(Curve.GetName());
  Report(("ECDSA " + Name + " sign").c_str(), OurSign, PeerSign, "us/op");
  if (AAll) Report(("ECDSA " + Name + " sign, raw (no self-check)").c_str(), OurRaw, PeerSign, "us/op");
  Report(("ECDSA " + Name + " verify").c_str(), OurVerify, PeerVerify, "us/op");
  return true;
}

} // namespace

int main(int argc, char** argv) {
  // "--all" adds the other curves; a curve name ("P-256") runs that one alone (for profiling).
  const char* Only = argc > 1 && std::strcmp(argv[1], "--all") != 0 ? argv[1] : nullptr;
  const bool All = argc > 1 && !Only;
  struct TCase {
    zq::TZQECCurveID ID;
    const char* PeerName;
    int32_t Hash;
    bool Main;
  };
  const TCase Cases[] = {
      {zq::eccP256, "P-256", zq::ZQ_ALGORITHM_DGST_SHA256, true},
      {zq::eccP384, "P-384", zq::ZQ_ALGORITHM_DGST_SHA384, true},
      {zq::eccP521, "P-521", zq::ZQ_ALGORITHM_DGST_SHA512, false},
      {zq::eccBrainpoolP256r1, "brainpoolP256r1", zq::ZQ_ALGORITHM_DGST_SHA256, false},
      {zq::eccBrainpoolP384r1, "brainpoolP384r1", zq::ZQ_ALGORITHM_DGST_SHA384, false},
      {zq::eccBrainpoolP512r1, "brainpoolP512r1", zq::ZQ_ALGORITHM_DGST_SHA512, false},
  };
  bool Ok = true;
  for (const auto& C : Cases)
    if (Only ? std::strcmp(Only, C.PeerName) == 0 : C.Main || All)
      Ok &= Run(C.ID, C.PeerName, C.Hash, C.Main);
  return Ok ? 0 : 1;
}
