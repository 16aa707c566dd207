// The provider framework: the manager's choice of provider, the built-in provider's contexts
// and the DigestInfo it builds.
#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProvBuiltInPKI.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQCryptoProvUtils.h"
#include "crypto/ZQPublicKeyCrypto.h"

using namespace zq;

namespace {

// A provider whose keys are held outside the process: never exportable, so the built-in
// provider refuses them, and it signs by answering a fixed value.
class TFakeExternalProvider : public TOmExternalCryptoProvider {
public:
  // Holds no key data: every answer is a constant, so any two instances differ only in the
  // provider they are bound to.
  class TKey : public TOmCustomCryptoKey {
  public:
    using TOmCustomCryptoKey::TOmCustomCryptoKey;
    bool GetIsPublic() const override { return true; }
    bool GetIsSecret() const override { return true; }
    bool GetIsExportable() const override { return false; }
    bool GetIsValid() const override { return true; }
    // 64 bits agree with the 8 octets that SignFinal reports and writes.
    int GetBits() const override { return 64; }
    int32_t GetAlgorithm() const override { return ZQ_ALGORITHM_PK_RSA; }
    void Reset() override {}
    // The clone is bound to the same provider and is again a TKey, so it still passes the
    // dynamic_cast in IsOperationSupported.
    std::unique_ptr<TOmCustomCryptoKey> Clone(const TOmCryptoParams*) const override {
      return std::make_unique<TKey>(GetCryptoProvider());
    }
    std::unique_ptr<TOmCustomCryptoKey> ClonePublic(const TOmCryptoParams* P) const override {
      return Clone(P);
    }
    void ClearPublic() override {}
    void ClearSecret() override {}
    // Never equal, not even to itself, so a test must not compare these keys by value.
    bool Equals(const TOmCustomCryptoKey&, bool, const TOmCryptoParams*) const override { return false; }
  };
  class TContext : public TOmCustomCryptoContext {
  public:
    using TOmCustomCryptoContext::TOmCustomCryptoContext;
    int32_t GetAlgorithm() const override { return ZQ_ALGORITHM_PK_RSA; }
    int32_t GetAlgorithmClass() const override { return ZQ_ALGCLASS_PUBLICKEY; }
  };

  // Counts finished signatures: SignFinal raises it only when it is given a buffer, so size
  // queries leave it alone.
  int Signatures = 0;

  bool IsAlgorithmSupported(int32_t AAlgorithm, int32_t) override {
    return AAlgorithm == ZQ_ALGORITHM_PK_RSA;
  }
  // Accepts one combination: detached RSA signing with a key of this class. A null key is refused,
  // and so is another provider's key, because the dynamic_cast fails. That is why registering this
  // provider does not draw ordinary RSA keys to it.
  bool IsOperationSupported(int32_t AOperation, int32_t AAlgorithm, int32_t, const TOmCustomCryptoKey* AKey,
                            const TOmCryptoParams*) override {
    return AOperation == ZQ_OPTYPE_SIGN_DETACHED && AAlgorithm == ZQ_ALGORITHM_PK_RSA && AKey &&
           dynamic_cast<const TKey*>(AKey);
  }
  PCryptoKey CreateKey(int32_t, int32_t, const TOmCryptoParams*) override {
    return std::make_unique<TKey>(*this);
  }
  PCryptoContext SignInit(int32_t, TOmCustomCryptoKey&, bool, const TOmCryptoParams*) override {
    return std::make_unique<TContext>(*this);
  }
  PCryptoContext VerifyInit(int32_t, TOmCustomCryptoKey&, TByteSpan, const TOmCryptoParams*) override {
    throw EOmCryptoProviderError(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
  }
  // Asked for a size with a null AOut it answers 1, and with a buffer it reports 0 octets written.
  // The built-in provider is expected to answer the same way in ContextPropertiesAndTwoCallFinal.
  void SignUpdate(TOmCustomCryptoContext&, TByteSpan, uint8_t* AOut, size_t& AOutSize,
                  const TOmCryptoParams*) override {
    AOutSize = AOut ? 0 : 1;
  }
  // First call with a null AOut to learn the size, second call with a buffer. AOutSize is only
  // written here, not read, so the caller must provide room for 8 octets.
  void SignFinal(TOmCustomCryptoContext&, uint8_t* AOut, size_t& AOutSize, const TOmCryptoParams*) override {
    if (AOut) {
      for (size_t I = 0; I < 8; ++I) AOut[I] = 0xEE;
      ++Signatures;
    }
    AOutSize = 8;
  }
  void VerifyUpdate(TOmCustomCryptoContext&, TByteSpan, const TOmCryptoParams*) override {}
  int32_t VerifyFinal(TOmCustomCryptoContext&, const TOmCryptoParams*) override { return ZQ_VR_FAILURE; }
  PCryptoContext HashInit(int32_t, TOmCustomCryptoKey*, const TOmCryptoParams*) override {
    throw EOmCryptoProviderError(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
  }
  void HashUpdate(TOmCustomCryptoContext&, TByteSpan, const TOmCryptoParams*) override {}
  TBytes HashFinal(TOmCustomCryptoContext&, const TOmCryptoParams*) override { return {}; }
};

} // namespace

TEST(ProvTest, OperationGroups) {
  for (int32_t Op : {1, 2, 3, 4, 5, 6, 8, 9}) EXPECT_TRUE(IsKeyDrivenOperation(Op)) << Op;
  // The values that are not key-driven include 0, 10 and 12, which the last loop expects to be
  // independent of the algorithm. The streamed Op names the failing value.
  for (int32_t Op : {0, 7, 10, 11, 12}) EXPECT_FALSE(IsKeyDrivenOperation(Op)) << Op;
  // These four also appear in the key-driven list above: an operation that needs the secret key
  // needs a key in the first place.
  for (int32_t Op : {2, 3, 4, 9}) EXPECT_TRUE(IsSecretKeyOperation(Op)) << Op;
  for (int32_t Op : {0, 10, 12}) EXPECT_TRUE(IsAlgorithmIndependentOperation(Op)) << Op;
}

TEST(ProvTest, DefaultManagerChoosesByKey) {
  // This manager is shared by the whole process, so whatever the test registers has to be
  // unregistered again before it ends.
  auto& Manager = DefaultCryptoProviderManager();
  auto& BuiltIn = BuiltInCryptoProviderEx();
  EXPECT_EQ(Manager.GetDefaultCryptoProvider(), &BuiltIn);
  TOmRSAKeyMaterial Key;
  Key.Generate(1024);
  EXPECT_EQ(
      &Manager.GetSuitableProvider(ZQ_OPTYPE_SIGN_DETACHED, ZQ_ALGORITHM_PK_RSA, nullptr, Key.GetKey(), 0),
      &BuiltIn);
  // Enveloping signatures are never the built-in provider's.
  try {
    // FAIL is reached only when no exception was thrown; it ends the test at once.
    Manager.GetSuitableProvider(ZQ_OPTYPE_SIGN, ZQ_ALGORITHM_PK_RSA, nullptr, Key.GetKey(), 0);
    FAIL();
  } catch (const EOmCryptoProviderManagerError& E) {
    EXPECT_EQ(E.GetErrorCode(), ERROR_CP_NO_SUITABLE_PROV);
    // The text prints the numeric values of the operation, the algorithm and the mode, so
    // renumbering those constants changes it.
    EXPECT_STREQ(E.what(), "Unsupported cryptographic operation. Operation: 3, Algorithm: 29697, Mode: 0.");
  }

  // Declared before Held, Copy and Crypto, so it is destroyed after them: their keys refer back to
  // this provider.
  TFakeExternalProvider External;
  Manager.RegisterCryptoProvider(External);
  EXPECT_EQ(External.GetCryptoProviderManager(), &Manager);
  TOmRSAKeyMaterial Held;
  Held.AssignCryptoKey(External.CreateKey(ZQ_ALGORITHM_PK_RSA, 0, nullptr));
  EXPECT_EQ(
      &Manager.GetSuitableProvider(ZQ_OPTYPE_SIGN_DETACHED, ZQ_ALGORITHM_PK_RSA, nullptr, Held.GetKey(), 0),
      &External);
  // The crypto object routes a key held outside the process to its provider, although the
  // built-in provider is the default; an Assign'ed copy keeps it there.
  TOmRSAKeyMaterial Copy;
  Copy.Assign(Held);
  EXPECT_EQ(Copy.GetProvider(), &External);
  TOmRSAPublicKeyCrypto Crypto(&Manager);
  Crypto.SetKeyMaterial(&Copy);
  Crypto.SetInputIsHash(true);
  // The 32 octets are passed as a ready digest. Eight octets of 0xEE can only come from the fake
  // SignFinal, and the count of 1 shows it filled a buffer exactly once.
  EXPECT_EQ(Crypto.SignDetached(TBytes(32, 7)), TBytes(8, 0xEE));
  EXPECT_EQ(External.Signatures, 1);

  try {
    Manager.UnregisterCryptoProvider(BuiltIn);
    FAIL();
  } catch (const EOmCryptoProviderManagerError& E) {
    EXPECT_STREQ(E.what(), "Cannot unregister the default cryptographic provider");
  }
  // Unregistering also clears the provider's pointer to the manager. The count of 1 is the
  // built-in provider, which the refused call above left in place.
  Manager.UnregisterCryptoProvider(External);
  EXPECT_EQ(External.GetCryptoProviderManager(), nullptr);
  EXPECT_EQ(Manager.GetCount(), 1);
}

TEST(ProvTest, DestroyedProviderLeavesTheManager) {
  TOmCustomCryptoProviderManager Manager;
  {
    // The inner scope destroys the provider while the manager lives on. SetDefaultCryptoProvider
    // also registers it, hence the count of 1 with no separate registration. Destruction must
    // clear both the list entry and the default, or the manager would keep dangling pointers.
    TFakeExternalProvider P;
    Manager.SetDefaultCryptoProvider(P);
    EXPECT_EQ(Manager.GetCount(), 1);
  }
  EXPECT_EQ(Manager.GetCount(), 0);
  EXPECT_EQ(Manager.GetDefaultCryptoProvider(), nullptr);
}

TEST(ProvTest, DigestInfoPrefix) {
  const TBytes D256(32, 0xAB);
  const TBytes Info =
      TOmBuiltInRSAPublicKeyCrypto::AddAlgorithmPrefix(D256, GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256));
  // 19 octets of header plus the 32-octet digest make 51. In the header, 31 (49) is the length of
  // everything after the first two octets, 0D (13) covers the OID and the NULL, and 0420
  // introduces the 32 digest octets.
  ASSERT_EQ(Info.size(), 51u);
  EXPECT_EQ(HexEncode(TByteSpan(Info).first(19)), "3031300D060960864801650304020105000420");
  const TBytes Info1 = TOmBuiltInRSAPublicKeyCrypto::AddAlgorithmPrefix(
      TBytes(20, 1), GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA1));
  // 15 octets of header plus 20 of digest; the header is shorter because the SHA-1 OID takes 5
  // octets where SHA-256's takes 9.
  EXPECT_EQ(Info1.size(), 35u);
  EXPECT_EQ(HexEncode(TByteSpan(Info1).first(15)), "3021300906052B0E03021A05000414");
  // A digest that does not match its algorithm is refused.
  EXPECT_THROW(TOmBuiltInRSAPublicKeyCrypto::AddAlgorithmPrefix(
                   TBytes(20, 1), GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256)),
               EOmBuiltInCryptoProviderError);
  // An OID without a known digest size: the lengths are still proper DER (long form past 127).
  const TBytes Long =
      TOmBuiltInRSAPublicKeyCrypto::AddAlgorithmPrefix(TBytes(200, 2), OIDFromString("1.2.3.4"));
  // The algorithm sequence takes 9 octets and the octet string 203 (04 81 C8 and 200 of data).
  // Together that is 212, or D4, which needs the 81 length form.
  EXPECT_EQ(HexEncode(TByteSpan(Long).first(3)), "3081D4");
  TBytes OID, Digest;
  ASSERT_TRUE(TOmBuiltInRSAPublicKeyCrypto::RemoveAlgorithmPrefix(Long, OID, Digest));
  EXPECT_EQ(Digest, TBytes(200, 2));
  // One octet after the outer sequence is enough for refusal: the DigestInfo must fill the input
  // exactly.
  TBytes Trailing = Info;
  Trailing.push_back(0);
  EXPECT_FALSE(TOmBuiltInRSAPublicKeyCrypto::RemoveAlgorithmPrefix(Trailing, OID, Digest));
}

TEST(ProvTest, ContextPropertiesAndTwoCallFinal) {
  auto& P = BuiltInCryptoProviderEx();
  PCryptoKey Key = P.CreateKey(ZQ_ALGORITHM_PK_RSA, 0, nullptr);
  Key->Generate(1024, nullptr);
  TOmCryptoParams Params;
  Params.Add(ZQ_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
  Params.Add(ZQ_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA512));
  PCryptoContext Ctx = P.SignInit(ZQ_ALGORITHM_PK_RSA, *Key, true, &Params);
  size_t Size = 0;
  // A null output only queries the size and must not absorb the data. Otherwise the context would
  // hold 128 octets after the second call instead of the 64 that a SHA-512 digest has, and the
  // verification below could not succeed.
  P.SignUpdate(*Ctx, TBytes(64, 3), nullptr, Size, nullptr);
  EXPECT_EQ(Size, 1u);
  TBytes Dummy(1);
  P.SignUpdate(*Ctx, TBytes(64, 3), Dummy.data(), Size, nullptr);
  EXPECT_EQ(Size, 0u);
  P.SignFinal(*Ctx, nullptr, Size, nullptr);
  // A 1024-bit modulus gives a signature of 128 octets.
  EXPECT_EQ(Size, 128u);
  TBytes Sig(Size);
  P.SignFinal(*Ctx, Sig.data(), Size, nullptr);
  // The DigestInfo carries SHA-512's OID: verification with the same settings succeeds.
  EXPECT_EQ(P.VerifyDetached(ZQ_ALGORITHM_PK_RSA, *Key, TBytes(64, 3), Sig, &Params), ZQ_VR_SUCCESS);
  // A signing context refuses to be cloned, unlike the hash contexts in
  // HashThroughTheProviderAndCloning.
  EXPECT_THROW(Ctx->Clone(nullptr), EOmCryptoProviderError);
  // Takes the pointer by reference and leaves it null, so a released context cannot be used by
  // mistake.
  P.ReleaseCryptoContext(Ctx);
  EXPECT_EQ(Ctx, nullptr);

  TOmCryptoParams Bad;
  Bad.Add(ZQ_CTXPROP_ALGORITHM_SCHEME, BytesOf("xyz"));
  try {
    P.SignInit(ZQ_ALGORITHM_PK_RSA, *Key, true, &Bad);
    FAIL();
  } catch (const EOmBuiltInCryptoProviderError& E) {
    // The message shows the rejected value in hex: 78, 79 and 7A are the letters x, y and z.
    EXPECT_STREQ(E.what(), "Unsupported property value (78797A)");
  }
  TOmCryptoParams PSS;
  PSS.Add(ZQ_CTXPROP_ALGORITHM_SCHEME, ZQ_ALGSCHEME_PSS);
  PCryptoContext PSSCtx = P.SignInit(ZQ_ALGORITHM_PK_RSA, *Key, true, &PSS);
  // Looks inside the context to see that the scheme property reached the crypto object. The
  // static_cast below relies on the context having been opened for RSA.
  auto* BuiltIn = dynamic_cast<TOmBuiltInCryptoContext*>(PSSCtx.get());
  ASSERT_NE(BuiltIn, nullptr);
  EXPECT_EQ(static_cast<TOmBuiltInRSAPublicKeyCrypto*>(BuiltIn->GetPKICrypto())->GetCryptoType(), rsapktPSS);
  P.ReleaseCryptoContext(PSSCtx);
  P.ReleaseKey(Key);
}

TEST(ProvTest, HashThroughTheProviderAndCloning) {
  auto& P = BuiltInCryptoProviderEx();
  const TBytes Data = BytesOf("abc");
  EXPECT_EQ(HexEncode(P.Hash(ZQ_ALGORITHM_DGST_SHA256, nullptr, Data, nullptr)),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  PCryptoContext Ctx = P.HashInit(ZQ_ALGORITHM_DGST_SHA1, nullptr, nullptr);
  P.HashUpdate(*Ctx, BytesOf("ab"), nullptr);
  // Cloned after "ab", so both contexts continue from the same state and each needs its own "c".
  // The check compares the two results with each other, not with a fixed digest.
  PCryptoContext Copy = Ctx->Clone(nullptr);
  P.HashUpdate(*Ctx, BytesOf("c"), nullptr);
  P.HashUpdate(*Copy, BytesOf("c"), nullptr);
  EXPECT_EQ(P.HashFinal(*Ctx, nullptr), P.HashFinal(*Copy, nullptr));
  P.ReleaseCryptoContext(Ctx);
  P.ReleaseCryptoContext(Copy);
  // HMAC keys are provider keys.
  PCryptoKey MAC = P.CreateKey(ZQ_ALGORITHM_MAC_HMACSHA256, 0, nullptr);
  MAC->ImportSecret(BytesOf("key"), nullptr);
  EXPECT_EQ(HexEncode(P.Hash(ZQ_ALGORITHM_MAC_HMACSHA256, MAC.get(),
                             BytesOf("The quick brown fox jumps over the lazy dog"), nullptr)),
            "F7BC83F430538424B13298E6AA6FB143EF4D59A14946175997479DBC2D1A3CD8");
  EXPECT_EQ(GetIntFromBuffer(P.GetAlgorithmProperty(ZQ_ALGORITHM_DGST_SHA384, 0, ZQ_ALGPROP_DIGEST_SIZE)),
            48u);
  EXPECT_THROW(P.CreateKey(ZQ_ALGORITHM_PK_DSA, 0, nullptr), EOmBuiltInCryptoProviderError);
}

TEST(ProvTest, ReleaseRefusesAForeignContext) {
  TOmBuiltInCryptoProvider A, B;
  PCryptoContext Ctx = A.HashInit(ZQ_ALGORITHM_DGST_SHA1, nullptr, nullptr);
  // Both providers are of the same class, so the refusal depends on which instance made the
  // context. The pointer must survive the refusal, because A still has to release it.
  EXPECT_THROW(B.ReleaseCryptoContext(Ctx), EOmCryptoProviderError);
  A.ReleaseCryptoContext(Ctx);
}

TEST(ProvTest, HashFunctionThroughAProvider) {
  TOmBuiltInCryptoProvider Provider;
  int Contexts = 0;
  // The callback counts the objects Provider creates; Direct is built without Provider and does
  // not add to it.
  Provider.SetOnCreateObject([&](TOmCustomCryptoProvider&, const void*) { ++Contexts; });
  const TBytes Data = BytesOf("The quick brown fox jumps over the lazy dog");
  for (int32_t Alg : {ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_DGST_SHA256, ZQ_ALGORITHM_DGST_SHA512}) {
    TOmHashFunction Direct(Alg);
    TOmHashFunction Via(Alg, Provider);
    EXPECT_EQ(Via.GetAlgorithm(), Alg);
    Direct.Update(Data);
    Via.Update(TByteSpan(Data).first(10));
    // Cloned after 10 octets: the copy and the original must each reach the full digest from the
    // remaining data.
    auto Copy = Via.Clone();
    Via.Update(TByteSpan(Data).subspan(10));
    Copy->Update(TByteSpan(Data).subspan(10));
    const TBytes Expected = Direct.Finish();
    EXPECT_EQ(Via.Finish(), Expected);
    EXPECT_EQ(Copy->Finish(), Expected);
    // Makes the object usable again after Finish, with the same algorithm and provider.
    Via.Reset();
    TMemoryStream Stream{TBytes(Data)};
    // With 0 as the second argument the whole stream is hashed, as the equal digest shows.
    Via.UpdateStream(Stream, 0);
    EXPECT_EQ(Via.Finish(), Expected);
  }
  // Three algorithms, each with one start in the constructor and one in Reset, give 6; Clone adds
  // none. The MAC below comes after this check and so is not in the count.
  EXPECT_EQ(Contexts, 6); // one per start and restart
  TOmHMACKeyMaterial Key(BytesOf("key"));
  TOmHashFunction MAC(ZQ_ALGORITHM_MAC_HMACSHA256, Key, Provider);
  MAC.Update(Data);
  EXPECT_EQ(MAC.Finish(), TOmHashFunction::Hash(ZQ_ALGORITHM_MAC_HMACSHA256, Key, Data.data(), Data.size()));
}
