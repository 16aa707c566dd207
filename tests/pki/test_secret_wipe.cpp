// Secrets must not survive in freed heap memory: while a scan is armed, every block handed back
// is searched for the RSA key's prime q (as big-endian bytes and as the little-endian limbs the
// arithmetic keeps) and for a short password, before it is released.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "crypto/ZQRSA.h"
#include "files_test_util.h"
#include "pki/ZQPKCS12.h"
#include "pki/ZQX509.h"
#include "tests/support/ZQFreedMemoryScan.h"

namespace {

// Short enough for any string's inline buffer.
constexpr char CPassword[] = "Zq7#kW!";

} // namespace

using namespace zq;
using namespace zq::test;

namespace {

// Deleter that takes the OpenSSL free function as a template argument, so the unique_ptr stores no
// function pointer. F must return void, which is why PBio uses BIO_free_all: BIO_free returns int
// and would not match.
template <class T, void (*F)(T*)> struct TFree {
  void operator()(T* P) const { F(P); }
};
using PKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using PCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using PBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

// The pointer leads into the BIO's own buffer, so the octets are copied while the caller's BIO is
// still alive.
TBytes BioBytes(BIO* ABio) {
  char* Data = nullptr;
  const long Size = BIO_get_mem_data(ABio, &Data);
  return TBytes(Data, Data + Size);
}

// Parses the key and certificate with OpenSSL and fills the global GNeedles with the three
// patterns to search for. Tests build their input files outside Hits, so that OpenSSL's own frees
// are not counted.
class SecretWipe : public ::testing::Test {
protected:
  void SetUp() override {
    const TBytes KeyPem = ReadFixture("leaf.key"), CertDer = ReadFixture("leaf.der");
    // The BIO reads KeyPem in place without copying, so KeyPem has to outlive it.
    PBio KeyBio(BIO_new_mem_buf(KeyPem.data(), static_cast<int>(KeyPem.size())));
    FKey.reset(PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, nullptr, nullptr));
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* P = CertDer.data();
    FCert.reset(d2i_X509(nullptr, &P, static_cast<long>(CertDer.size())));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // needles; TearDown still runs.
    ASSERT_TRUE(FKey && FCert);
    BIGNUM* Q = nullptr;
    // With Q null, OpenSSL allocates the number and the caller has to free it.
    ASSERT_EQ(EVP_PKEY_get_bn_param(FKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &Q), 1);
    const int Size = BN_num_bytes(Q);
    ASSERT_LE(static_cast<size_t>(Size), sizeof GNeedles[0].Bytes);
    // Big-endian, and as limbs in memory: a whole number of 64-bit limbs, bytes reversed.
    BN_bn2bin(Q, GNeedles[0].Bytes);
    GNeedles[0].Size = static_cast<size_t>(Size);
    // Rounds up to whole 8-octet limbs: 128 stays 128, and 125 becomes 132 / 8 * 8 = 128.
    const size_t LimbBytes = (static_cast<size_t>(Size) + 7) / 8 * 8;
    BN_bn2binpad(Q, GNeedles[1].Bytes, static_cast<int>(LimbBytes));
    std::reverse(GNeedles[1].Bytes, GNeedles[1].Bytes + LimbBytes);
    // Padding zeros are written in front and land at the end after the reversal. The unpadded size
    // leaves them out, so a 125-octet prime is searched for by its 125 octets alone.
    GNeedles[1].Size = static_cast<size_t>(Size);
    BN_free(Q);
    // Without the terminating zero, so that the password is also found where other characters
    // follow it.
    std::memcpy(GNeedles[2].Bytes, CPassword, sizeof CPassword - 1);
    GNeedles[2].Size = sizeof CPassword - 1;
    FBlob = ReadFixture("leaf_pkcs1.der");
  }
  void TearDown() override {
    // Disarmed first, because the fixture's own copies of the key are released after this point.
    GArmed = false;
    SecureZero(FBlob);
  }

  // Runs AWork with the scan armed; the number of freed blocks that held a secret.
  template <class TWork> int Hits(TWork&& AWork) { return FreedBlocksHoldingNeedles(AWork); }

  TBytes Pkcs12(bool AShroudKey) {
    // For the key, 0 selects OpenSSL's default encryption and -1 none, which puts it into a plain
    // key bag.
    PKCS12* P12 = PKCS12_create(CPassword, "leaf", FKey.get(), FCert.get(), nullptr, AShroudKey ? 0 : -1, 0,
                                2048, 2048, 0);
    PBio Out(BIO_new(BIO_s_mem()));
    i2d_PKCS12_bio(Out.get(), P12);
    PKCS12_free(P12);
    return BioBytes(Out.get());
  }

  // The certificate and its key under the password: traditional RSA PRIVATE KEY with DEK-Info,
  // or PKCS#8 ENCRYPTED PRIVATE KEY.
  TBytes CertAndEncryptedKeyPem(bool APkcs8) {
    PBio Out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(Out.get(), FCert.get());
    const auto* Pass = reinterpret_cast<const unsigned char*>(CPassword);
    const int PassSize = sizeof CPassword - 1;
    // PEM_write_bio_PrivateKey writes PKCS#8, so the traditional form needs its own function.
    if (APkcs8)
      PEM_write_bio_PrivateKey(Out.get(), FKey.get(), EVP_aes_128_cbc(), Pass, PassSize, nullptr, nullptr);
    else
      PEM_write_bio_PrivateKey_traditional(Out.get(), FKey.get(), EVP_aes_128_cbc(), Pass, PassSize, nullptr,
                                           nullptr);
    return BioBytes(Out.get());
  }

  PKey FKey;
  PCert FCert;
  TBytes FBlob;
};

TEST_F(SecretWipe, SigningLeavesNoPrime) {
  uint8_t Digest[32] = {1, 2, 3};
  uint8_t Out[1024];
  EXPECT_EQ(Hits([&] {
              size_t Size = sizeof Out;
              Sign(Digest, sizeof Digest, FBlob.data(), FBlob.size(), Out, Size, nullptr);
            }),
            0);
  EXPECT_EQ(Hits([&] {
              // On the heap, so that the object's own storage is searched when it is freed; on the
              // stack only its separate allocations would be.
              auto Params = std::make_unique<TOmRSAAntiTimingParams>();
              TOmRSAKeyParts Parts;
              DecodePrivateKey(FBlob, Parts);
              Params->Init(Parts.N, Parts.E);
              size_t Size = sizeof Out;
              Sign(Digest, sizeof Digest, FBlob.data(), FBlob.size(), Out, Size, Params.get());
              Params->Reset();
            }),
            0);
}

TEST_F(SecretWipe, KeyDecodingAndEncodingLeaveNoPrime) {
  EXPECT_EQ(Hits([&] {
              TOmRSAKeyParts Parts;
              DecodePrivateKey(FBlob, Parts);
            }),
            0);
  EXPECT_EQ(Hits([&] {
              TOmRSAKeyParts Parts;
              DecodePrivateKey(FBlob, Parts);
              TBytes Again = EncodePrivateKey(Parts);
              TBytes Q = FormatIntegerValue(Parts.Q);
              // Both buffers hold the prime and belong to the test, so it has to wipe them itself
              // before they are freed, or they would count as hits.
              SecureZero(Again);
              SecureZero(Q);
            }),
            0);
  EXPECT_EQ(Hits([&] { IsValidKey(FBlob); }), 0);
}

TEST_F(SecretWipe, ShortPasswordStringLeavesNothing) {
  EXPECT_EQ(Hits([&] {
              // The short password sits inside the string object itself, so the object is put on
              // the heap to have that inline buffer searched on reset.
              auto S = std::make_unique<TSecureString>(CPassword);
              TSecureString Copy = *S;
              // The 7 + 100 characters outgrow the inline buffer, so the password also moves into
              // a heap block, which is freed at the end of the lambda.
              Copy += std::string(100, 'x'); // reallocates
              S.reset();
            }),
            0);
}

TEST_F(SecretWipe, Pkcs12LoadsLeaveNoSecret) {
  for (bool Shrouded : {false, true}) {
    SCOPED_TRACE(Shrouded ? "shrouded key" : "key bag in the clear");
    const TBytes File = Pkcs12(Shrouded);
    ASSERT_FALSE(File.empty());
    // Starts as a failure and is checked after each scan: a load that stopped early could leave no
    // secret simply because it never decoded one.
    int Result = -1;
    EXPECT_EQ(Hits([&] {
                auto Message = std::make_unique<TOmPKCS12Message>();
                Message->SetPassword(CPassword);
                Result = Message->LoadFromBuffer(File);
              }),
              0);
    EXPECT_EQ(Result, 0);
    EXPECT_EQ(Hits([&] {
                auto Cert = std::make_unique<TOmX509Certificate>();
                Result = Cert->LoadFromBufferPFX(File, CPassword);
              }),
              0);
    EXPECT_EQ(Result, 0);
  }
}

TEST_F(SecretWipe, PemLoadsLeaveNoSecret) {
  for (bool Pkcs8 : {false, true}) {
    SCOPED_TRACE(Pkcs8 ? "PKCS#8" : "traditional");
    const TBytes File = CertAndEncryptedKeyPem(Pkcs8);
    int CertResult = -1, KeyResult = -1;
    EXPECT_EQ(Hits([&] {
                auto Cert = std::make_unique<TOmX509Certificate>();
                CertResult = Cert->LoadFromBufferPEM(File, CPassword);
                // The same buffer serves both calls, since it holds the certificate followed by
                // the encrypted key. Loading the key into the same object means its destruction is
                // searched too.
                KeyResult = Cert->LoadKeyFromBufferPEM(File, CPassword);
              }),
              0);
    EXPECT_EQ(CertResult, 0);
    EXPECT_EQ(KeyResult, 0);
  }
}

} // namespace
