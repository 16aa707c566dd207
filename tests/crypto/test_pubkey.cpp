// Key materials and the RSA crypto object over the built-in provider, against signatures made by
// `openssl pkeyutl -sign -pkeyopt digest:<alg>` with the same key (tests/data/pki/make.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "asn1/ZQASN1.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProvBuiltInPKI.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"

using namespace zq;

namespace {

// A file that cannot be opened yields an empty result, not an error. SetUp uses this to detect
// absent data; elsewhere it shows up as a failed comparison. Binary mode keeps the octets free of
// newline translation.
TBytes ReadData(const std::string& AName) {
  std::ifstream In(std::string(ZQ_TEST_DATA_DIR) + "/pki/" + AName, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Name is the part that varies in the data file names, digest_<name>.bin and sig_<name>.bin, so it
// must match the names on disk and belong to the same hash as Algorithm.
struct TDigestCase {
  const char* Name;
  int32_t Algorithm;
};

constexpr TDigestCase CDigests[] = {{"sha1", ZQ_ALGORITHM_DGST_SHA1},
                                    {"sha256", ZQ_ALGORITHM_DGST_SHA256},
                                    {"sha384", ZQ_ALGORITHM_DGST_SHA384},
                                    {"sha512", ZQ_ALGORITHM_DGST_SHA512}};

// The signing run's setup: a digest signed through the key material's provider with the
// DigestInfo prefix.
std::unique_ptr<TOmRSAPublicKeyCrypto> DigestSigner(TOmRSAKeyMaterial& AKey, int32_t AHash) {
  auto Crypto = std::make_unique<TOmRSAPublicKeyCrypto>(&DefaultCryptoProviderManager());
  Crypto->SetKeyMaterial(&AKey);
  Crypto->SetUseAlgorithmPrefix(true);
  // The OID goes into the DigestInfo and the algorithm governs hashing; both derive from AHash so
  // that they cannot disagree.
  Crypto->SetHashFuncOID(GetOIDByHashAlgorithm(AHash));
  Crypto->SetHashAlgorithm(AHash);
  // PKCS#1 v1.5 signing uses no random data, which is what lets the tests compare signatures octet
  // for octet with stored ones.
  Crypto->SetCryptoType(rsapktPKCS1);
  Crypto->SetInputIsHash(true);
  return Crypto;
}

class PubKeyTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running. Only this one file is probed, so a
    // partly generated directory leads to failures, not to a skip.
    if (ReadData("rsa2048.key").empty()) GTEST_SKIP() << "tests/data/pki not generated";
    Key.LoadSecret(ReadData("rsa2048.key"));
  }
  TOmRSAKeyMaterial Key;
};

} // namespace

TEST_F(PubKeyTest, SignsDigestsExactlyAsOpenSSL) {
  for (const auto& D : CDigests) {
    SCOPED_TRACE(D.Name);
    const TBytes Digest = ReadData(std::string("digest_") + D.Name + ".bin");
    // Checks the stored digest against the message first, so mismatched data files are reported
    // here and not as a wrong signature. The temporaries from ReadData live until the full
    // expression ends, long enough for Hash to read them.
    ASSERT_EQ(Digest, TOmHashFunction::Hash(D.Algorithm, ReadData("message.bin").data(),
                                            ReadData("message.bin").size()));
    auto Signer = DigestSigner(Key, D.Algorithm);
    EXPECT_EQ(Signer->SignDetached(Digest), ReadData(std::string("sig_") + D.Name + ".bin"));
  }
}

TEST_F(PubKeyTest, VerifiesOpenSSLSignaturesAndRejectsAlteredOnes) {
  for (const auto& D : CDigests) {
    SCOPED_TRACE(D.Name);
    const TBytes Digest = ReadData(std::string("digest_") + D.Name + ".bin");
    const TBytes Signature = ReadData(std::string("sig_") + D.Name + ".bin");
    auto Verifier = DigestSigner(Key, D.Algorithm);
    EXPECT_EQ(Verifier->VerifyDetached(Digest, Signature), pkvrSuccess);
    TBytes BadSig = Signature;
    // One flipped bit in the middle keeps the length at 256 octets, so the refusal comes from the
    // content.
    BadSig[BadSig.size() / 2] ^= 0x01;
    EXPECT_EQ(Verifier->VerifyDetached(Digest, BadSig), pkvrInvalidSignature);
    TBytes BadDigest = Digest;
    // The digest also keeps its length, so this is a plain mismatch and not the wrong-length case
    // that RefusesADigestOfTheWrongLength covers.
    BadDigest[0] ^= 0x80;
    EXPECT_EQ(Verifier->VerifyDetached(BadDigest, Signature), pkvrInvalidSignature);
    // A signature one octet short, 255 instead of 256, is reported as invalid through the result,
    // not by an exception.
    EXPECT_EQ(Verifier->VerifyDetached(Digest, TBytes(Signature.begin(), Signature.end() - 1)),
              pkvrInvalidSignature);
  }
}

TEST_F(PubKeyTest, HashesTheMessageWhenInputIsNotAHash) {
  auto Signer = DigestSigner(Key, ZQ_ALGORITHM_DGST_SHA256);
  // Only the input handling changes; the hash stays SHA-256. The message is hashed inside the
  // call, so the result must equal the signature made from the stored digest.
  Signer->SetInputIsHash(false);
  EXPECT_EQ(Signer->SignDetached(ReadData("message.bin")), ReadData("sig_sha256.bin"));
  EXPECT_EQ(Signer->VerifyDetached(ReadData("message.bin"), ReadData("sig_sha256.bin")), pkvrSuccess);
}

TEST_F(PubKeyTest, PublicKeyFromTheCertificateFormVerifies) {
  TOmRSAKeyMaterial Public;
  // Only the modulus and the public exponent are encoded, so the loaded key cannot contain a
  // secret part.
  Public.LoadPublic(EncodePublicKey(Key.GetPublicModulus(), Key.GetPublicExponent(), true));
  EXPECT_FALSE(Public.IsSecretKey());
  auto Verifier = DigestSigner(Public, ZQ_ALGORITHM_DGST_SHA384);
  EXPECT_EQ(Verifier->VerifyDetached(ReadData("digest_sha384.bin"), ReadData("sig_sha384.bin")), pkvrSuccess);
  // A key material holding only a public key refuses to sign.
  try {
    Verifier->SignDetached(ReadData("digest_sha384.bin"));
    FAIL();
  } catch (const EOmPublicKeyCryptoError& E) {
    EXPECT_STREQ(E.what(), "Secret key not found");
  }
}

TEST_F(PubKeyTest, TwoCallSizeProtocol) {
  auto Signer = DigestSigner(Key, ZQ_ALGORITHM_DGST_SHA256);
  const TBytes Digest = ReadData("digest_sha256.bin");
  size_t Size = 0;
  // A null buffer turns the call into a size query: 2048 bits give 256 octets.
  Signer->SignDetached(Digest.data(), Digest.size(), nullptr, Size);
  EXPECT_EQ(Size, 256u);
  uint8_t Small[10];
  // Size works both ways: it carries the buffer's capacity in and the length out. Ten octets
  // cannot hold 256, and the call throws rather than truncating.
  Size = sizeof Small;
  try {
    Signer->SignDetached(Digest.data(), Digest.size(), Small, Size);
    FAIL();
  } catch (const EOmPublicKeyCryptoError& E) {
    EXPECT_STREQ(E.what(), "Output buffer is too small");
  }
}

TEST_F(PubKeyTest, RefusesADigestOfTheWrongLength) {
  auto Signer = DigestSigner(Key, ZQ_ALGORITHM_DGST_SHA256);
  const TBytes Digest = ReadData("digest_sha1.bin");
  // A SHA-1 digest has 20 octets where SHA-256 needs 32. Signing it would produce a DigestInfo
  // whose OID and digest contradict each other; the exception type is the one AddAlgorithmPrefix
  // throws for this.
  EXPECT_THROW(Signer->SignDetached(Digest), EOmBuiltInCryptoProviderError);
}

TEST_F(PubKeyTest, PKCS8KeyLoadsTheSameKey) {
  TOmRSAKeyMaterial Other;
  Other.LoadSecret(ReadData("rsa2048_pkcs8.key"));
  // The key remembers the format it was loaded from, while Equals looks at the key itself: the
  // same key from another container is equal. With false as the second argument the secret part is
  // compared too.
  EXPECT_EQ(Other.GetStoreFormat(), ksfPKCS8);
  EXPECT_TRUE(Other.Equals(Key, false));
  EXPECT_EQ(Other.GetBits(), 2048);
}

TEST_F(PubKeyTest, PSSRoundTripWithDigestLengthSalt) {
  // The algorithm OID alone selects PSS, a signature-only scheme, so there is no SetCryptoType
  // call and encryption is reported as unsupported.
  TOmRSAPublicKeyCrypto Crypto(GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSAPSS));
  EXPECT_FALSE(Crypto.GetSupportsEncryption());
  Crypto.SetKeyMaterial(&Key);
  Crypto.SetInputIsHash(true);
  Crypto.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
  const TBytes Digest = ReadData("digest_sha256.bin");
  const TBytes Sig1 = Crypto.SignDetached(Digest);
  const TBytes Sig2 = Crypto.SignDetached(Digest);
  EXPECT_EQ(Sig1.size(), 256u);
  EXPECT_NE(Sig1, Sig2); // random salt
  EXPECT_EQ(Crypto.VerifyDetached(Digest, Sig1), pkvrSuccess);
  TBytes Bad = Sig1;
  Bad[7] ^= 4;
  EXPECT_EQ(Crypto.VerifyDetached(Digest, Bad), pkvrInvalidSignature);
  // The salt is the digest length: a verifier expecting 20 octets refuses.
  Crypto.SetSaltSize(20);
  // Sig1 was made with a 32-octet salt, the length of SHA-256, and verified a moment ago; only the
  // expected salt size has changed.
  EXPECT_EQ(Crypto.VerifyDetached(Digest, Sig1), pkvrInvalidSignature);
}

TEST_F(PubKeyTest, EncryptionRoundTrips) {
  // The first OID is rsaEncryption with PKCS#1 v1.5 padding, the second is OAEP. Both paddings are
  // random, so the test checks the round trip and not a fixed ciphertext.
  for (const char* OID : {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.7"}) {
    SCOPED_TRACE(OID);
    TOmRSAPublicKeyCrypto Crypto(OIDFromString(OID));
    Crypto.SetKeyMaterial(&Key);
    const TBytes Plain = BytesOf("session key bytes");
    const TBytes Cipher = Crypto.Encrypt(Plain);
    // The ciphertext is as long as the modulus, although the plaintext has only 17 octets.
    EXPECT_EQ(Cipher.size(), 256u);
    EXPECT_EQ(Crypto.Decrypt(Cipher), Plain);
  }
}

TEST(PubKeyObjects, AlgorithmChecks) {
  TOmRSAPublicKeyCrypto OAEP(OIDFromString("1.2.840.113549.1.1.7"));
  EXPECT_FALSE(OAEP.GetSupportsSigning());
  TOmRSAKeyMaterial Key;
  // Generated on the spot, so these tests run without the data files. The key includes its secret
  // part, so the refusal to sign below is due to the OAEP algorithm and not to a missing key.
  Key.Generate(1024);
  OAEP.SetKeyMaterial(&Key);
  try {
    OAEP.SignDetached(TBytes(20, 1));
    FAIL();
  } catch (const EOmPublicKeyCryptoError& E) {
    EXPECT_STREQ(E.what(), "Unsupported operation");
  }
  try {
    // The constructor itself throws, so an object with an unsupported algorithm never comes into
    // being.
    TOmRSAPublicKeyCrypto DSA(OIDFromString("1.2.840.10040.4.1"));
    FAIL();
  } catch (const EOmPublicKeyCryptoError& E) {
    EXPECT_STREQ(E.what(), "Unsupported algorithm: 1.2.840.10040.4.1");
  }
  // A combined signature algorithm fixes the hash as well; the default constructor leaves it
  // unknown until it is set.
  EXPECT_EQ(TOmRSAPublicKeyCrypto(ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION).GetHashAlgorithm(),
            ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(TOmRSAPublicKeyCrypto().GetHashAlgorithm(), ZQ_ALGORITHM_UNKNOWN);
}

TEST(PubKeyObjects, AssignKeepsTheKeyWithItsProviderAndCloneCanDropTheSecret) {
  TOmRSAKeyMaterial Key;
  Key.Generate(1024);
  TOmRSAKeyMaterial Copy;
  Copy.Assign(Key);
  EXPECT_TRUE(Copy.IsSecretKey());
  EXPECT_TRUE(Copy.Equals(Key, false));
  EXPECT_EQ(Copy.GetProvider(), Key.GetProvider());
  auto Clone = Key.Clone();
  // Clone returns a base class pointer, and the cast checks that the concrete type was kept.
  auto* RSA = dynamic_cast<TOmRSAKeyMaterial*>(Clone.get());
  ASSERT_NE(RSA, nullptr);
  // Clearing the clone must not reach the original, so the two cannot share their secret part.
  RSA->ClearSecret();
  EXPECT_FALSE(RSA->IsSecretKey());
  EXPECT_TRUE(Key.IsSecretKey());
  // True compares only the public parts, which still match; false includes the secret, which the
  // clone no longer has.
  EXPECT_TRUE(RSA->Equals(Key, true));
  EXPECT_FALSE(RSA->Equals(Key, false));
}

TEST(PubKeyObjects, LoadSecretRejectsGarbage) {
  TOmRSAKeyMaterial Key;
  EXPECT_THROW(Key.LoadSecret(BytesOf("not a key")), EOmCryptoKeyError);
  // A PKCS#8 key of another algorithm names it.
  const TBytes EC = WriteArraySequence({WriteInteger(0u),
                                        WriteArraySequence({WriteOID(OIDFromString("1.2.840.10045.2.1")),
                                                            WriteOID(OIDFromString("1.2.840.10045.3.1.7"))}),
                                        WriteOctetString(TBytes(8, 1))});
  // The outline is a proper PKCS#8 structure with version 0, and the key octets are dummies. The
  // refusal therefore has to come from the algorithm OID, and its exception type differs from the
  // one for unreadable input.
  try {
    Key.LoadSecret(EC);
    FAIL();
  } catch (const EOmPublicKeyCryptoError& E) {
    EXPECT_STREQ(E.what(), "Unsupported algorithm: 1.2.840.10045.2.1");
  }
}

TEST_F(PubKeyTest, Base64OutputAndInput) {
  auto Signer = DigestSigner(Key, ZQ_ALGORITHM_DGST_SHA1);
  Signer->SetOutputEncoding(pkeBase64);
  const TBytes Text = Signer->SignDetached(ReadData("digest_sha1.bin"));
  const TBytes Expected = ReadData("sig_sha1.bin");
  // The encoding affects only the form of the result: decoded, it is the same signature as the
  // stored one.
  EXPECT_EQ(StringOf(Text), Base64Encode(Expected));
  EXPECT_EQ(Base64Decode(StringOf(Text)), Expected);
  // Padding of one and two octets, and refusal of stray symbols.
  EXPECT_EQ(Base64Encode(BytesOf("ab")), "YWI=");
  EXPECT_EQ(Base64Encode(BytesOf("a")), "YQ==");
  // A line break inside the text is skipped. The refusals that follow are a symbol after padding,
  // a group of three symbols without padding, and more data after a padded group.
  EXPECT_EQ(StringOf(Base64Decode("YW\nI=")), "ab");
  EXPECT_THROW(Base64Decode("YQ=a"), EFerrotypeError);
  EXPECT_THROW(Base64Decode("YWJ"), EFerrotypeError);
  EXPECT_THROW(Base64Decode("YQ==YQ=="), EFerrotypeError);
}

TEST_F(PubKeyTest, Factory) {
  TOmPublicKeyCryptoFactory Factory;
  Factory.RegisterDefaultClasses();
  EXPECT_TRUE(Factory.IsAlgorithmSupported(ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION));
  EXPECT_TRUE(Factory.IsAlgorithmSupported(ZQ_ALGORITHM_PK_RSA));
  EXPECT_TRUE(Factory.IsAlgorithmSupported(ZQ_CERT_ALGORITHM_SHA256_ECDSA));
  auto ECDSA = Factory.CreateInstance(OIDFromString("1.2.840.10045.4.3.2"));
  ASSERT_NE(ECDSA, nullptr);
  EXPECT_EQ(ECDSA->GetName(), "ECDSA");
  // The hash comes from the OID, which is ecdsa-with-SHA256.
  EXPECT_EQ(ECDSA->GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_FALSE(Factory.IsAlgorithmSupported(ZQ_CERT_ALGORITHM_ID_DSA));
  // For an algorithm it does not know the factory returns null, whereas the constructor of
  // TOmRSAPublicKeyCrypto throws.
  EXPECT_EQ(Factory.CreateInstance(OIDFromString("1.2.840.10040.4.3")), nullptr);
  auto Crypto = Factory.CreateInstance(OIDFromString("1.2.840.113549.1.1.10"));
  ASSERT_NE(Crypto, nullptr);
  EXPECT_EQ(Crypto->GetName(), "RSA");
  EXPECT_FALSE(Crypto->GetSupportsEncryption());
  // The caller does not say what the data is: the factory tells a secret key from a public one by
  // the content, and answers null when it recognizes neither.
  auto Secret = Factory.CreateKeyInstance(ReadData("rsa2048.key"));
  ASSERT_NE(Secret, nullptr);
  EXPECT_TRUE(Secret->IsSecretKey());
  auto Public =
      Factory.CreateKeyInstance(EncodePublicKey(Key.GetPublicModulus(), Key.GetPublicExponent(), true));
  ASSERT_NE(Public, nullptr);
  EXPECT_FALSE(Public->IsSecretKey());
  EXPECT_EQ(Factory.CreateKeyInstance(BytesOf("junk")), nullptr);
}
