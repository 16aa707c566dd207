#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"
#include "files_test_util.h"
#include "pki/ZQPKCS12.h"

using namespace zq;
using namespace zq::test;

namespace {

const char* const CNonAscii = "p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC";

struct TPFXFile {
  const char* Name;
  const char* Password;
  size_t Certificates;
  int KeyCertificate; // index of the certificate that has the key
  int WrongPasswordCode;
};

// Files made by OpenSSL 3 (default, -legacy, -nomac, -macalg sha512, -certpbe NONE, empty and
// non-ASCII passwords, a CA chain in both orders) and NSS pk12util open with the right password
// and refuse a wrong one with the reader's codes.
TEST(PKCS12, FileMatrix) {
  const TPFXFile Files[] = {
      {"default.p12", "secret", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"legacy.p12", "secret", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"nomac.p12", "secret", 1, 0, ZQ_PKCS12_ERROR_INVALID_PASSWORD},
      {"sha512.p12", "secret", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"certpbe_none.p12", "secret", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"empty.p12", "", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"empty_legacy.p12", "", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"nonascii.p12", CNonAscii, 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"nonascii_legacy.p12", CNonAscii, 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"chain.p12", "secret", 2, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"chain_reversed.p12", "secret", 2, 1, 0},
      {"iter1.p12", "secret", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
      {"nss.p12", "secret", 1, 0, ZQ_PKCS12_ERROR_INVALID_MAC},
  };
  const TBytes Leaf = ReadFixture("leaf.der");
  const TBytes Key = ReadFixture("leaf_pkcs1.der");
  for (const TPFXFile& File : Files) {
    SCOPED_TRACE(File.Name);
    const TBytes Data = ReadFixture(File.Name);
    EXPECT_TRUE(IsPKCS12Structure(Data));
    TOmPKCS12Message Message;
    Message.SetPassword(File.Password);
    ASSERT_EQ(Message.LoadFromBuffer(Data), 0);
    ASSERT_EQ(Message.GetCertificates().size(), File.Certificates);
    ASSERT_EQ(Message.GetPrivateKeys().size(), 1u);
    EXPECT_EQ(HexEncode(Message.GetCertificates()[static_cast<size_t>(File.KeyCertificate)]),
              HexEncode(Leaf));
    const TSecureBytes& Loaded = Message.GetPrivateKeys()[0];
    EXPECT_EQ(HexEncode({Loaded.data(), Loaded.size()}), HexEncode(Key));
    for (size_t I = 0; I < File.Certificates; ++I)
      EXPECT_EQ(Message.FindKeyForCertificate(I), static_cast<int>(I) == File.KeyCertificate ? 0 : -1);

    Message.SetPassword(std::string(File.Password).empty() ? "x" : "wrong");
    const int Wrong = Message.LoadFromBuffer(Data);
    if (File.WrongPasswordCode == 0) {
      // Nothing is encrypted: a password has nothing to decide.
      EXPECT_EQ(Wrong, 0);
    } else {
      EXPECT_EQ(Wrong, File.WrongPasswordCode);
      EXPECT_TRUE(Message.GetCertificates().empty());
      EXPECT_TRUE(Message.GetPrivateKeys().empty());
    }
  }
}

TEST(PKCS12, TwoHundredWrongPasswordsAreAllRefused) {
  for (const char* Name : {"legacy.p12", "nomac.p12"}) {
    const TBytes Data = ReadFixture(Name);
    TOmPKCS12Message Message;
    for (int I = 0; I < 200; ++I) {
      Message.SetPassword("secret" + std::to_string(I));
      const int Result = Message.LoadFromBuffer(Data);
      ASSERT_TRUE(Result == ZQ_PKCS12_ERROR_INVALID_MAC || Result == ZQ_PKCS12_ERROR_INVALID_PASSWORD)
          << Name << " password " << I << " gave " << Result;
      ASSERT_TRUE(Message.GetPrivateKeys().empty());
    }
  }
}

// OpenSSL writes an empty password as the two-octet terminator; the reader finds that form only
// with the workaround on.
TEST(PKCS12, EmptyPasswordWorkaround) {
  const TBytes Data = ReadFixture("empty.p12");
  TOmPKCS12Message Message;
  Message.SetPassword("");
  Message.SetUseEmptyPasswordWorkaround(false);
  EXPECT_EQ(Message.LoadFromBuffer(Data), ZQ_PKCS12_ERROR_INVALID_MAC);
  Message.SetUseEmptyPasswordWorkaround(true);
  EXPECT_EQ(Message.LoadFromBuffer(Data), 0);
}

// Every derivation of a file (MAC, encrypted safes, shrouded keys; key and IV for the PKCS#12
// schemes) draws on one budget: default.p12 needs 3 × 2048 iterations, legacy.p12 2048 for the
// MAC and 2 × 2 × 2048 for its two PKCS#12-scheme bags.
TEST(PKCS12, WholeFileIterationBudget) {
  EXPECT_EQ(TOmPKCS12Message().GetMaxTotalIterations(), ZQ_PKCS12_DEFAULT_MAX_TOTAL_ITERATIONS);
  const struct {
    const char* Name;
    int64_t Needed;
  } Files[] = {{"default.p12", 3 * 2048}, {"legacy.p12", 5 * 2048}};
  for (const auto& File : Files) {
    SCOPED_TRACE(File.Name);
    const TBytes Data = ReadFixture(File.Name);
    for (int64_t Budget : {File.Needed, File.Needed - 1, int64_t{2048}, int64_t{0}}) {
      TOmPKCS12Message Message;
      Message.SetPassword("secret");
      Message.SetMaxTotalIterations(Budget);
      const int Result = Message.LoadFromBuffer(Data);
      if (Budget >= File.Needed) {
        EXPECT_EQ(Result, 0);
      } else {
        // Refused like an iteration count out of range, never as a wrong password.
        EXPECT_NE(Result, 0) << Budget;
        EXPECT_NE(Result, ZQ_PKCS12_ERROR_INVALID_PASSWORD) << Budget;
        EXPECT_TRUE(Message.GetPrivateKeys().empty());
      }
    }
  }
  // NSS's 600,000 iterations on the MAC and two bags fit the default.
  TOmPKCS12Message Message;
  Message.SetPassword("secret");
  EXPECT_EQ(Message.LoadFromBuffer(ReadFixture("nss.p12")), 0);
}

// ---- crafted files: the PFX of default.p12 rebuilt with other MAC data ----

struct TSplit {
  TBytes AuthSafe;   // the whole ContentInfo element
  TBytes DigestInfo; // the whole element
  TBytes Salt;       // the whole element
};

size_t ElementEnd(const TBytes& AData, size_t AStart, size_t& AContentStart) {
  size_t Pos = AStart + 1;
  size_t Length = AData[Pos++];
  if (Length & 0x80) {
    const size_t Count = Length & 0x7F;
    Length = 0;
    for (size_t I = 0; I < Count; ++I) Length = (Length << 8) | AData[Pos++];
  }
  AContentStart = Pos;
  return Pos + Length;
}

std::vector<TBytes> Children(const TBytes& AElement) {
  size_t Pos = 0;
  const size_t End = ElementEnd(AElement, 0, Pos);
  std::vector<TBytes> Result;
  while (Pos < End) {
    size_t Content = 0;
    const size_t Next = ElementEnd(AElement, Pos, Content);
    Result.emplace_back(AElement.begin() + static_cast<std::ptrdiff_t>(Pos),
                        AElement.begin() + static_cast<std::ptrdiff_t>(Next));
    Pos = Next;
  }
  return Result;
}

TSplit SplitDefault() {
  const auto PFX = Children(ReadFixture("default.p12"));
  const auto Mac = Children(PFX[2]);
  return {PFX[1], Mac[0], Mac[1]};
}

TBytes Rebuild(const TSplit& AParts, const TBytes& AIterations, uint32_t AVersion = 3) {
  std::vector<TBytes> Mac = {AParts.DigestInfo, AParts.Salt};
  if (!AIterations.empty()) Mac.push_back(AIterations);
  return WriteArraySequence({WriteInteger(AVersion), AParts.AuthSafe, WriteArraySequence(Mac)});
}

TEST(PKCS12, MACIterationCountsAreBounded) {
  const TSplit Parts = SplitDefault();
  TOmPKCS12Message Message;
  Message.SetPassword("secret");
  ASSERT_EQ(Message.LoadFromBuffer(Rebuild(Parts, WriteInteger(2048))), 0);
  for (const char* Count : {"020100", "0201FF", "020480000000", "0205010000000000", "02047FFFFFFF"})
    EXPECT_EQ(Message.LoadFromBuffer(Rebuild(Parts, HexDecode(Count))), ZQ_PKCS12_ERROR_INVALID_MAC_DATA)
        << Count;
  // An absent count means 1, which does not match the file's MAC.
  EXPECT_EQ(Message.LoadFromBuffer(Rebuild(Parts, {})), ZQ_PKCS12_ERROR_INVALID_MAC);
  EXPECT_EQ(Message.LoadFromBuffer(Rebuild(Parts, WriteInteger(2048), 2)), ZQ_PKCS12_ERROR_INVALID_VERSION);
}

TEST(PKCS12, DamagedInputGivesCodes) {
  TBytes Data = ReadFixture("default.p12");
  TOmPKCS12Message Message;
  Message.SetPassword("secret");
  EXPECT_EQ(Message.LoadFromBuffer(TBytes{}), ZQ_PKCS12_ERROR_INVALID_ASN_DATA);
  EXPECT_EQ(Message.LoadFromBuffer(BytesOf("garbage")), ZQ_PKCS12_ERROR_INVALID_ASN_DATA);
  EXPECT_EQ(Message.LoadFromBuffer(WriteArraySequence({WriteInteger(3)})), ZQ_PKCS12_ERROR_INVALID_DATA);
  EXPECT_FALSE(IsPKCS12Structure(BytesOf("garbage")));
  // A flipped octet inside the authenticated content fails the MAC before anything is decrypted.
  TBytes Flipped = Data;
  Flipped[Flipped.size() / 2] ^= 0x01;
  const int Result = Message.LoadFromBuffer(Flipped);
  EXPECT_NE(Result, 0);
  // Every truncation is refused cleanly.
  for (size_t Size = 0; Size < Data.size(); Size += 97)
    EXPECT_NE(Message.LoadFromBuffer({Data.data(), Size}), 0) << Size;
  EXPECT_THROW(RaisePKCS12Error(ZQ_PKCS12_ERROR_INVALID_MAC), EOmPKCS12Error);
  try {
    RaisePKCS12Error(ZQ_PKCS12_ERROR_INVALID_SHROUDED_KEY_BAG);
  } catch (const EOmPKCS12Error& E) {
    EXPECT_STREQ(E.what(), "Shrowded key bag");
  }
}

} // namespace
