// Memory storage: copies, chains, issuer lookup, lookups, cycles.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cert_builder.h"
#include "crypto/ZQCryptoProvBuiltIn.h"
#include "pki/ZQCustomCertStorage.h"

using namespace zq;
using namespace zq::testing_certs;

namespace {

const std::string DataDir = std::string(ZQ_TEST_DATA_DIR) + "/pki/";

// Reads a generated certificate from the data folder and parses it. A file that can't be opened
// gives an empty buffer here, not an error of its own, so the tests that need the data call
// HaveData first. A given provider is handed to the certificate, which lets a test watch its key
// objects.
std::unique_ptr<TOmX509Certificate> Load(const std::string& AName,
                                         TOmCustomCryptoProvider* AProvider = nullptr) {
  std::ifstream In(DataDir + AName + ".der", std::ios::binary);
  // The empty braces become a default-constructed iterator, the end-of-stream mark. Stream buffer
  // iterators take the octets as they are, where formatted reading would skip whitespace values
  // inside the DER.
  const TBytes DER(std::istreambuf_iterator<char>(In), {});
  auto Cert = std::make_unique<TOmX509Certificate>(nullptr, AProvider);
  Cert->LoadFromBuffer(DER);
  return Cert;
}

// Encodes a certificate from a template in memory, so the tests built on it run without the data
// folder.
std::unique_ptr<TOmX509Certificate> Built(const TCertTemplate& ASpec) {
  auto Cert = std::make_unique<TOmX509Certificate>();
  Cert->LoadFromBuffer(BuildCert(ASpec));
  return Cert;
}

// One probe, leaf.der, stands for the whole generated set; the other names are then taken to be
// present.
bool HaveData() { return std::ifstream(DataDir + "leaf.der").good(); }

} // namespace

// The certificates go in out of chain order (root 0, leaf 1, inter 2), so a result that merely
// followed storage order would differ from the expected indexes.
TEST(PkiStorage, ChainsEndAtTheLeaf) {
  if (!HaveData()) GTEST_SKIP();
  TOmMemoryCertStorage Storage;
  // The loaded certificate dies at the end of this statement. The storage must therefore hold its
  // own copy for the later lookups to work.
  Storage.Add(Load("root").get());
  Storage.Add(Load("leaf").get());
  Storage.Add(Load("inter").get());
  ASSERT_EQ(Storage.GetCount(), 3);
  // A chain is counted by its end certificate, the one that issued nothing else in the storage.
  // Root issued inter and inter issued leaf, so one chain remains and GetChain(0) gives the leaf's
  // storage index, 1.
  EXPECT_EQ(Storage.GetChainCount(), 1);
  EXPECT_EQ(Storage.GetChain(0), 1);
  EXPECT_EQ(Storage.GetChain(1), -1);
  EXPECT_EQ(Storage.GetIssuerCertificate(*Storage.GetCertificate(1)), 2);
  EXPECT_EQ(Storage.GetIssuerCertificate(*Storage.GetCertificate(0)), -1); // the root, not itself
  // Built from the leaf upwards: leaf at 0, inter at 1, root at 2, whatever their storage indexes
  // are.
  auto Chain = Storage.BuildChain(1);
  ASSERT_EQ(Chain->GetCount(), 3);
  EXPECT_EQ(Chain->GetCertificate(2)->GetSubjectName().CommonName, "Test Root CA");
  EXPECT_TRUE(Chain->Complete());

  // A certificate whose issuer is absent still counts as the end of a chain.
  TOmMemoryCertStorage Alone;
  Alone.Add(Load("leaf").get());
  EXPECT_EQ(Alone.GetChainCount(), 1);
  EXPECT_EQ(Alone.GetChain(0), 0);
}

TEST(PkiStorage, DuplicatesNullsAndIndexes) {
  if (!HaveData()) GTEST_SKIP();
  TOmMemoryCertStorage Storage;
  auto Leaf = Load("leaf");
  Storage.Add(Leaf.get());
  Storage.Add(Leaf.get());
  // A null pointer is ignored, so the count stays at the two copies of the leaf.
  Storage.Add(nullptr);
  EXPECT_EQ(Storage.GetCount(), 2);
  EXPECT_NE(Storage.GetCertificate(0), Leaf.get()); // a copy
  EXPECT_EQ(Storage.GetCertificate(2), nullptr);
  EXPECT_EQ(Storage.GetCertificate(-1), nullptr);
  // The comparison is by content: Leaf is not the stored object, yet it is found, at the first of
  // its two equal copies.
  EXPECT_EQ(Storage.IndexOf(*Leaf), 0);
  EXPECT_EQ(Storage.IndexOf(*Load("root")), -1);
  EXPECT_EQ(Storage.GetCertificate(0)->GetCertStorage(), &Storage);
  std::vector<TOmX509Certificate*> Issuers;
  Storage.Add(Load("inter").get());
  Storage.Add(Load("inter").get());
  // With true, the two equal copies of inter are reported as one issuer; with false both come
  // back. The vector is emptied in between so that the second size belongs to the second call
  // alone.
  Storage.GetIssuerCertificates(*Leaf, Issuers, true);
  EXPECT_EQ(Issuers.size(), 1u);
  Issuers.clear();
  Storage.GetIssuerCertificates(*Leaf, Issuers, false);
  EXPECT_EQ(Issuers.size(), 2u);
  Storage.Remove(10); // out of range: nothing
  // Two leaves and two inters make four entries; the first removal does nothing and this one
  // leaves three.
  Storage.Remove(0);
  EXPECT_EQ(Storage.GetCount(), 3);
}

TEST(PkiStorage, ClearFreesTheCopiesAndTheirKeys) {
  if (!HaveData()) GTEST_SKIP();
  TOmBuiltInCryptoProvider Provider;
  // Balance of the provider's create and destroy callbacks, that is, the number of its key objects
  // alive at the moment.
  int Live = 0;
  Provider.SetOnCreateObject([&](TOmCustomCryptoProvider&, const void*) { ++Live; });
  Provider.SetOnDestroyObject([&](TOmCustomCryptoProvider&, const void*) { --Live; });
  {
    auto Leaf = Load("leaf", &Provider);
    EXPECT_EQ(Live, 1);
    TOmMemoryCertStorage Storage;
    Storage.Add(Leaf.get());
    Storage.Add(Leaf.get());
    // The storage's copies hold key objects of their own; how many is left open, so the check asks
    // for more than the original's one.
    EXPECT_GT(Live, 1);
    Storage.Clear();
    EXPECT_EQ(Storage.GetCount(), 0);
    // Checked while Storage still exists: Clear itself must release the copies' keys and leave
    // just the one owned by Leaf.
    EXPECT_EQ(Live, 1);
  }
  EXPECT_EQ(Live, 0);
}

TEST(PkiStorage, CyclesTerminate) {
  // A issued by B, B issued by A (cross-certification), and C issued by A.
  TCertTemplate A, B, C;
  A.IssuerCN = "B";
  A.SubjectCN = "A";
  B.IssuerCN = "A";
  B.SubjectCN = "B";
  B.Serial = {2};
  C.IssuerCN = "A";
  C.SubjectCN = "C";
  C.Serial = {3};
  TOmMemoryCertStorage Storage;
  Storage.Add(Built(A).get());
  Storage.Add(Built(B).get());
  Storage.Add(Built(C).get());
  // A issued B and C, and B issued A, so C at index 2 is the sole certificate that issued none of
  // the others.
  EXPECT_EQ(Storage.GetChainCount(), 1);
  EXPECT_EQ(Storage.GetChain(0), 2);
  auto Chain = Storage.BuildChain(2);
  EXPECT_EQ(Chain->GetCount(), 3); // C, A, B; then A again is refused
  // The chain stopped because of the repetition and not at a self-issued root, so it is not
  // complete.
  EXPECT_FALSE(Chain->Complete());
  auto FromA = Storage.BuildChain(0);
  // Starting inside the cycle gives A, then B; the next issuer would be A again.
  EXPECT_EQ(FromA->GetCount(), 2);
}

// The names agree, so the key identifiers alone decide: the issuer carries 1,1,1 and the child
// asks for 2,2,2. Strict comparison refuses the pair, the other mode accepts it by name.
TEST(PkiStorage, StrictChainBuildingComparesKeyIdentifiers) {
  TCertTemplate Issuer, Child;
  Issuer.IssuerCN = Issuer.SubjectCN = "CA";
  Issuer.Extensions = {KeyIdExtension(false, TBytes{1, 1, 1})};
  Child.IssuerCN = "CA";
  Child.Serial = {9};
  Child.Extensions = {KeyIdExtension(true, TBytes{2, 2, 2})};
  auto CA = Built(Issuer);
  auto Leaf = Built(Child);
  EXPECT_FALSE(TOmCustomCertStorage::IsIssuerCertificate(*Leaf, *CA, true));
  EXPECT_TRUE(TOmCustomCertStorage::IsIssuerCertificate(*Leaf, *CA, false));
}

TEST(PkiStorage, Lookup) {
  if (!HaveData()) GTEST_SKIP();
  TOmMemoryCertStorage Storage;
  // The order fixes the indexes used below: root 0, inter 1, leaf 2, constrained 3, rsa2048 4.
  for (const char* Name : {"root", "inter", "leaf", "constrained", "rsa2048"}) Storage.Add(Load(Name).get());
  TOmCertificateLookup Lookup;
  Lookup.Criteria = {lcIssuer};
  Lookup.Options = {loExactMatch, loMatchAll};
  // The wanted issuer is the root's subject. The root names itself as issuer and so is found too,
  // next to inter and constrained.
  Lookup.IssuerRDN.Assign(Storage.GetCertificate(0)->GetSubjectRDN());
  std::vector<int> Found;
  // FindNext goes on after the previous hit and a negative index ends the search, so FindFirst has
  // to come first.
  for (int I = Storage.FindFirst(Lookup); I >= 0; I = Storage.FindNext(Lookup)) Found.push_back(I);
  EXPECT_EQ(Found, (std::vector<int>{0, 1, 3}));
  TOmCertificateLookup BySerial;
  BySerial.Criteria = {lcSerialNumber, lcEmail};
  BySerial.Options = {loMatchAll};
  BySerial.SerialNumber = {0x0B, 0xAD, 0xC0, 0xFF, 0xEE};
  // Spelled in capitals to show that letter case does not matter for the e-mail criterion. With
  // loMatchAll both serial and e-mail must fit, which leaves the leaf alone.
  BySerial.EMailAddress = "SIGNER@example.test";
  EXPECT_EQ(Storage.FindFirst(BySerial), 2);
  EXPECT_EQ(Storage.FindNext(BySerial), -1);
  // Without loMatchAll one fitting criterion is enough. Entry 4 fits by its own SHA-1 hash, and
  // nothing before it fits either criterion.
  TOmCertificateLookup Any;
  Any.Criteria = {lcPublicKeySize, lcCertificateHash};
  Any.PublicKeySizeMin = 4096;
  Any.CertificateHash = Storage.GetCertificate(4)->GetHashSHA1();
  EXPECT_EQ(Storage.FindFirst(Any), 4);
}
