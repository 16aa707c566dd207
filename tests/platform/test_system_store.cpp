// The system store over a throw-away NSS database (made by tests/data/platform/make_nssdb.sh):
// listing, signatures made by NSS-held keys that match openssl's byte for byte, PSS, and a
// SoftHSM2 token whose PIN handling is watched through OpenSC's PKCS#11 spy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProvWin32.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "pki/ZQWinCertStorage.h"
#include "platform/ZQNSS.h"

using namespace zq;

// The PKCS#11 modules NSS loads here (SoftHSM2, OpenSC's spy and the libcrypto they use) keep
// allocations to the end of the process; they are not ours to free. NSS_DISABLE_UNLOAD (set
// below) keeps the modules mapped so that their frames can be named.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:pkcs11-spy.so\nleak:libsofthsm2.so\n";
}

namespace {

std::string ReadText(const std::string& AFile) {
  std::ifstream In(AFile);
  std::stringstream S;
  S << In.rdbuf();
  std::string T = S.str();
  while (!T.empty() && (T.back() == '\n' || T.back() == '\r')) T.pop_back();
  return T;
}

TBytes HashOf(int32_t AAlgorithm, const TBytes& AData) {
  return TOmHashFunction::Hash(AAlgorithm, AData.data(), AData.size());
}

int CountLogins(const std::string& ALog) {
  const std::string Text = ReadText(ALog);
  int N = 0;
  for (size_t P = Text.find("C_Login"); P != std::string::npos; P = Text.find("C_Login", P + 1)) ++N;
  return N;
}

class SystemStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FDir = std::filesystem::temp_directory_path() / ("quillet_nss_" + std::to_string(::getpid()));
    std::filesystem::remove_all(FDir);
    const std::string Cmd = std::string(ZQ_TEST_DATA_DIR) + "/platform/make_nssdb.sh " + FDir;
    if (std::system("command -v certutil >/dev/null && command -v pk12util >/dev/null") != 0 ||
        std::system(Cmd.c_str()) != 0)
      return;
    FHaveCard = std::filesystem::exists(FDir + "/spy.txt");
    ::setenv("NSS_DISABLE_UNLOAD", "1", 1);
    if (FHaveCard) {
      // The spy in front of SoftHSM2 must know its module before NSS loads it.
      ::setenv("SOFTHSM2_CONF", (FDir + "/softhsm2.conf").c_str(), 1);
      ::setenv("PKCS11SPY", ReadText(FDir + "/module.txt").c_str(), 1);
      ::setenv("PKCS11SPY_OUTPUT", (FDir + "/spy.log").c_str(), 1);
    }
    FStore = new TZQNSSStore("sql:" + FDir + "/db");
    SetSystemStore(FStore);
    RegisterWin32CryptoProvider();
  }
  static void TearDownTestSuite() {
    if (FStore) {
      SetSystemStore(nullptr);
      FStore->Shutdown();
      delete FStore;
      FStore = nullptr;
    }
    std::filesystem::remove_all(FDir);
  }
  void SetUp() override {
    if (!FStore) GTEST_SKIP() << "certutil, pk12util or openssl missing";
    FStore->SetPinPrompt({});
  }

  // The storage's certificate whose subject common name is ACN.
  static TOmX509Certificate* Find(TOmWinCertStorage& AStorage, const std::string& ACN) {
    for (int I = 0; I < AStorage.GetCount(); ++I)
      if (TOmX509Certificate* C = AStorage.GetCertificate(I); C && C->GetSubjectName().CommonName == ACN)
        return C;
    return nullptr;
  }

  static TBytes Sign(const TOmX509Certificate& ACert, int32_t AHash, TByteSpan ADigest, bool APSS = false) {
    TOmRSAPublicKeyCrypto Crypto(&DefaultCryptoProviderManager());
    Crypto.SetKeyMaterial(ACert.GetKeyMaterial());
    Crypto.SetHashAlgorithm(AHash);
    Crypto.SetHashFuncOID(GetOIDByHashAlgorithm(AHash));
    Crypto.SetInputIsHash(true);
    if (APSS) Crypto.SetCryptoType(rsapktPSS);
    return Crypto.SignDetached(ADigest);
  }

  // openssl's PKCS#1 v1.5 signature of the digest with the oracle's copy of the key.
  static TBytes OpenSSLSign(const std::string& AKey, const char* AHash, TByteSpan ADigest) {
    const std::string In = FDir + "/digest.bin", Out = FDir + "/sig.bin";
    WriteFileBytes(In, ADigest);
    const std::string Cmd = "openssl pkeyutl -sign -inkey " + FDir + "/" + AKey +
                            " -pkeyopt digest:" + AHash + " -in " + In + " -out " + Out + " 2>/dev/null";
    if (std::system(Cmd.c_str()) != 0) return {};
    return ReadFileBytes(Out);
  }

  static bool OpenSSLVerifyPSS(const std::string& ACert, const char* AHash, TByteSpan ADigest,
                               TByteSpan ASig) {
    const std::string In = FDir + "/digest.bin", Sig = FDir + "/sig.bin";
    WriteFileBytes(In, ADigest);
    WriteFileBytes(Sig, ASig);
    const std::string Cmd =
        "openssl pkeyutl -verify -certin -inkey " + FDir + "/" + ACert +
        " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:" + AHash + " -in " +
        In + " -sigfile " + Sig + " >/dev/null 2>&1";
    return std::system(Cmd.c_str()) == 0;
  }

  static inline std::string FDir;
  static inline TZQNSSStore* FStore = nullptr;
  static inline bool FHaveCard = false;
};

} // namespace

TEST_F(SystemStore, ListsCertificatesWithAKeyOnceInAFixedOrderWithoutLoggingIn) {
  TOmWinCertStorage Storage;
  Storage.SetSystemStores({"My"});
  std::vector<std::string> Names;
  for (int I = 0; I < Storage.GetCount(); ++I) {
    TOmX509Certificate* Cert = Storage.GetCertificate(I);
    ASSERT_NE(Cert, nullptr);
    EXPECT_TRUE(Cert->PrivateKeyExists()) << Cert->GetSubjectName().CommonName;
    EXPECT_EQ(Cert->GetBelongsTo(), BT_WINDOWS);
    EXPECT_NE(Cert->GetCertHandle(), 0u);
    Names.push_back(Cert->GetFriendlyName() + "|" + Storage.GetTokenName(I));
  }
  std::vector<std::string> Expected = {"alice|NSS Certificate DB", "bob|NSS Certificate DB",
                                       "old|NSS Certificate DB"};
  if (FHaveCard) Expected.insert(Expected.begin(), "Quillet Card:card|Quillet Card");
  EXPECT_EQ(Names, Expected);
  EXPECT_EQ(Storage.GetCertificate(Storage.GetCount()), nullptr);
  EXPECT_THROW(Storage.GetCertificate(-1), EOmCertStorageError);
  if (FHaveCard) {
    EXPECT_EQ(CountLogins(FDir + "/spy.log"), 0);
  }

  // A second enumeration gives the same order.
  TOmWinCertStorage Again;
  Again.SetSystemStores({"my"});
  ASSERT_EQ(Again.GetCount(), Storage.GetCount());
  for (int I = 0; I < Again.GetCount(); ++I)
    EXPECT_TRUE(Again.GetCertificate(I)->SameCertificate(*Storage.GetCertificate(I)));
}

TEST_F(SystemStore, StoresThatDoNotExist) {
  TOmWinCertStorage Storage;
  EXPECT_THROW(Storage.SetSystemStores({"Root", "CA"}), EOmCertStorageError);
  Storage.SetSystemStores({});
  EXPECT_EQ(Storage.GetCount(), 0);

  // A missing database is an empty store.
  TZQNSSStore Missing("sql:" + FDir + "/no-such-db");
  EXPECT_FALSE(Missing.GetIsOpen());
  EXPECT_TRUE(Missing.EnumCertificates().empty());
}

TEST_F(SystemStore, SoftTokenSignaturesMatchOpenSSLForEveryHashAndSurviveACopy) {
  TOmWinCertStorage Storage;
  Storage.SetSystemStores({"My"});
  struct {
    const char* CN;
    const char* Key;
  } const Keys[] = {{"Alice Signer", "alice.key.pem"}, {"Bob Signer", "bob.key.pem"}};
  struct {
    int32_t Alg;
    const char* Name;
  } const Hashes[] = {{ZQ_ALGORITHM_DGST_SHA1, "sha1"},
                      {ZQ_ALGORITHM_DGST_SHA256, "sha256"},
                      {ZQ_ALGORITHM_DGST_SHA384, "sha384"},
                      {ZQ_ALGORITHM_DGST_SHA512, "sha512"}};
  for (const auto& K : Keys) {
    TOmX509Certificate* Cert = Find(Storage, K.CN);
    ASSERT_NE(Cert, nullptr) << K.CN;
    for (const auto& H : Hashes) {
      const TBytes Digest = HashOf(H.Alg, BytesOf(std::string("quillet ") + H.Name));
      const TBytes Expected = OpenSSLSign(K.Key, H.Name, Digest);
      ASSERT_FALSE(Expected.empty());
      EXPECT_EQ(Sign(*Cert, H.Alg, Digest), Expected) << K.CN << " " << H.Name;
    }
  }

  // The dialog copies the chosen certificate into its memory storage: the copy keeps the link.
  TOmMemoryCertStorage Memory;
  Memory.Add(Find(Storage, "Alice Signer"), true);
  const TBytes Digest = HashOf(ZQ_ALGORITHM_DGST_SHA256, BytesOf("copy"));
  EXPECT_EQ(Sign(*Memory.GetCertificate(0), ZQ_ALGORITHM_DGST_SHA256, Digest),
            OpenSSLSign("alice.key.pem", "sha256", Digest));
  // Without the private key the copy cannot sign.
  TOmMemoryCertStorage PublicOnly;
  PublicOnly.Add(Find(Storage, "Alice Signer"), false);
  EXPECT_FALSE(PublicOnly.GetCertificate(0)->PrivateKeyExists());
}

TEST_F(SystemStore, PSSSignaturesVerifyWithOpenSSL) {
  TOmWinCertStorage Storage;
  Storage.SetSystemStores({"My"});
  TOmX509Certificate* Cert = Find(Storage, "Alice Signer");
  ASSERT_NE(Cert, nullptr);
  const TBytes Digest = HashOf(ZQ_ALGORITHM_DGST_SHA256, BytesOf("pss"));
  const TBytes Sig = Sign(*Cert, ZQ_ALGORITHM_DGST_SHA256, Digest, true);
  EXPECT_EQ(Sig.size(), 256u);
  EXPECT_TRUE(OpenSSLVerifyPSS("alice.pem", "sha256", Digest, Sig));
}

TEST_F(SystemStore, CardPINIsAskedOnlyToSignAndAWrongOneIsSentOnce) {
  if (!FHaveCard) GTEST_SKIP() << "SoftHSM2 or OpenSC missing";
  TOmWinCertStorage Storage;
  Storage.SetSystemStores({"My"});
  TOmX509Certificate* Cert = Find(Storage, "Carol Card");
  ASSERT_NE(Cert, nullptr);
  const TBytes Digest = HashOf(ZQ_ALGORITHM_DGST_SHA256, BytesOf("card"));
  const std::string Log = FDir + "/spy.log";
  const int Before = CountLogins(Log);

  // No PIN available: fails at once, nothing sent.
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_THROW(Sign(*Cert, ZQ_ALGORITHM_DGST_SHA256, Digest), EOmWin32CryptoProviderError);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
  EXPECT_EQ(CountLogins(Log), Before);

  // A wrong PIN: one C_Login, and the error says the PIN is incorrect.
  int Asked = 0;
  FStore->SetPinPrompt([&](const std::string& AToken, TSecureBytes& APin) {
    ++Asked;
    EXPECT_EQ(AToken, "Quillet Card");
    APin.assign({'0', '0', '0', '0'});
    return true;
  });
  try {
    Sign(*Cert, ZQ_ALGORITHM_DGST_SHA256, Digest);
    ADD_FAILURE() << "signed with a wrong PIN";
  } catch (const EOmWin32CryptoProviderError& E) {
    EXPECT_EQ(E.GetSupplErrorCode(), ZQ_SYSSTORE_ERROR_PIN_INCORRECT) << E.what();
  }
  EXPECT_EQ(Asked, 1);
  EXPECT_EQ(CountLogins(Log), Before + 1);
  // The same wrong PIN is never sent again.
  EXPECT_THROW(Sign(*Cert, ZQ_ALGORITHM_DGST_SHA256, Digest), EOmWin32CryptoProviderError);
  EXPECT_EQ(CountLogins(Log), Before + 1);

  // The right PIN signs, and the card's signature is openssl's.
  FStore->SetPinPrompt([](const std::string&, TSecureBytes& APin) {
    APin.assign({'1', '2', '3', '4'});
    return true;
  });
  EXPECT_EQ(Sign(*Cert, ZQ_ALGORITHM_DGST_SHA256, Digest), OpenSSLSign("card.key.pem", "sha256", Digest));
}

namespace {

// A store whose token answers with a signature of the wrong key.
class TWrongKeyStore : public TZQSystemStore {
public:
  TWrongKeyStore(TBytes ACert, TBytes ASignature)
      : FCert(std::move(ACert)), FSignature(std::move(ASignature)) {}
  std::vector<TZQCertHandle> EnumCertificates() override { return {1}; }
  TZQCertHandle DuplicateCertificate(TZQCertHandle) override { return 1; }
  void FreeCertificate(TZQCertHandle) noexcept override {}
  TBytes GetEncoded(TZQCertHandle) override { return FCert; }
  std::string GetFriendlyName(TZQCertHandle) override { return "wrong"; }
  std::string GetTokenName(TZQCertHandle) override { return "Faulty Token"; }
  bool HasPrivateKey(TZQCertHandle) override { return true; }
  std::vector<TBytes> GetIssuerChain(TZQCertHandle) override { return {}; }
  TBytes SignDigest(TZQCertHandle, TByteSpan, const TZQSystemSignParams&, const TSecureBytes*) override {
    ++FCalls;
    return FSignature;
  }
  TBytes FCert, FSignature;
  int FCalls = 0;
};

} // namespace

TEST_F(SystemStore, ASignatureThatDoesNotMatchTheCertificateIsAnError) {
  // Bob's key signs for Alice's certificate: a token holding the wrong key.
  const TBytes Digest = HashOf(ZQ_ALGORITHM_DGST_SHA256, BytesOf("wrong key"));
  TOmX509Certificate Alice;
  Alice.LoadFromBufferPEM(ReadFileBytes(FDir + "/alice.pem"));
  TWrongKeyStore Wrong(
      TBytes(Alice.GetCertificateBinary().begin(), Alice.GetCertificateBinary().end()),
      OpenSSLSign("alice.key.pem", "sha256", HashOf(ZQ_ALGORITHM_DGST_SHA256, BytesOf("other"))));
  TZQSystemStore* Saved = GetSystemStore();
  SetSystemStore(&Wrong);
  {
    TOmWinCertStorage Storage;
    Storage.SetSystemStores({"My"});
    ASSERT_EQ(Storage.GetCount(), 1);
    EXPECT_THROW(Sign(*Storage.GetCertificate(0), ZQ_ALGORITHM_DGST_SHA256, Digest),
                 EOmWin32CryptoProviderError);
    EXPECT_EQ(Wrong.FCalls, 1);
    // A digest of the wrong length never reaches the token.
    EXPECT_THROW(Sign(*Storage.GetCertificate(0), ZQ_ALGORITHM_DGST_SHA256, TBytes(20, 1)), EFerrotypeError);
    EXPECT_EQ(Wrong.FCalls, 1);
  }
  SetSystemStore(Saved);
}
