// Constant-time check of ECDSA signing in the manner of ctgrind: the private scalar and every
// random octet (blinding, hedging) are marked undefined for valgrind's memcheck, which then
// reports each conditional jump and each memory index that depends on them. The nonce is derived
// from the key and the randomness, so it is covered too. Run under
//   valgrind --error-exitcode=1 --suppressions=ct_ecdsa.supp ct_ecdsa
// the suppressions naming the only places where a secret-derived bit is meant to be public.
// Without valgrind the marks do nothing and the program simply signs.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <string_view>

#include "common/ZQRandom.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQEC.h"
#include "crypto/ZQHashFunction.h"

using namespace zq;

int main(int argc, char** argv) {
  // "fast": P-256 on its MULX/ADX and AVX2 code, which valgrind runs without reporting ADX.
  if (argc > 1 && std::string_view(argv[1]) == "fast") internal::ForceP256FastCode();
  // Every random octet is secret.
  TOmRandom::Default().SetSource([](uint8_t* ABuffer, size_t ASize) {
    SystemRandomBytes(ABuffer, ASize);
    VALGRIND_MAKE_MEM_UNDEFINED(ABuffer, ASize);
  });
  const TBytes Digest = TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA256, "ct", 2);
  int Failures = 0;
  for (auto ID : {eccP256, eccP384, eccP521, eccBrainpoolP256r1}) {
    const TOmECCurve& Curve = TOmECCurve::Get(ID);
    // A fixed key of full length with a low and a high bit pattern.
    TBytes D(Curve.GetOrderBytes(), 0x5A);
    D[0] = 0x00;
    D[1] = 0x81;
    VALGRIND_MAKE_MEM_UNDEFINED(D.data(), D.size());
    TBytes Q = Curve.PublicFromPrivate(D);
    VALGRIND_MAKE_MEM_DEFINED(Q.data(), Q.size()); // the public key is public
    for (int Round = 0; Round < 2; ++Round) {
      TBytes R, S;
      const TBytes Extra = TOmRandom::Default().Generate(Curve.GetOrderBytes());
      Curve.SignRaw(D, Digest, ZQ_ALGORITHM_DGST_SHA256, Extra, R, S);
      // The signature is published.
      VALGRIND_MAKE_MEM_DEFINED(R.data(), R.size());
      VALGRIND_MAKE_MEM_DEFINED(S.data(), S.size());
      if (!Curve.VerifyRaw(Q, Digest, R, S)) ++Failures;
    }
  }
  std::printf("%s\n", Failures == 0 ? "signatures verified" : "a signature failed");
  return Failures == 0 ? 0 : 1;
}
