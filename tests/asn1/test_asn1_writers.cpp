/*
 * Compares the DER writers and the object identifier conversions with encodings worked out by
 * hand. A writer returns a complete element as octets, and larger structures are made by passing
 * such results to the sequence, set or explicit writers. No tree or other state is involved, so
 * the checks do not depend on their order.
 */
#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"

using namespace zq;

namespace {

TBytes H(const char* AHex) { return HexDecode(AHex); }

TEST(ASN1Writers, LengthsOfEverySize) {
  EXPECT_EQ(WriteSize(0), H("00"));
  EXPECT_EQ(WriteSize(127), H("7F"));
  EXPECT_EQ(WriteSize(128), H("8180"));
  EXPECT_EQ(WriteSize(255), H("81FF"));
  EXPECT_EQ(WriteSize(256), H("820100"));
  EXPECT_EQ(WriteSize(65535), H("82FFFF"));
  EXPECT_EQ(WriteSize(65536), H("83010000")); // no truncation past two length octets
  // The value needs five octets, so the first octet is 0x80 + 5 = 85.
  EXPECT_EQ(WriteSize(0x100000000ULL), H("850100000000"));
  const TBytes Big = WriteOctetString(TBytes(70000, 1));
  EXPECT_EQ(SubArray(Big, 0, 5), H("0483011170"));
  EXPECT_EQ(Big.size(), 70005u);
  const TBytes Seq = WriteArraySequence({Big, WriteNULL()});
  // 70005 octets and the NULL's 2 make 70007, or 0x11177.
  EXPECT_EQ(SubArray(Seq, 0, 5), H("3083011177"));
}

TEST(ASN1Writers, Elements) {
  // The input is an unsigned magnitude: surplus zeros go, one returns if the top bit is set, and
  // an empty input means zero.
  EXPECT_EQ(WriteInteger(H("00007F")), H("02017F"));
  EXPECT_EQ(WriteInteger(H("80")), H("02020080"));
  EXPECT_EQ(WriteInteger(TBytes{}), H("020100"));
  EXPECT_EQ(WriteInteger(H("0000")), H("020100"));
  EXPECT_EQ(WriteInteger(0x80u), H("02020080"));
  // The second argument replaces the INTEGER tag and leaves the content encoding as it is.
  EXPECT_EQ(WriteInteger(5u, 0x0A), H("0A0105"));
  EXPECT_EQ(WriteOID(OIDFromString("1.2.840.113549.1.1.11")), H("06092A864886F70D01010B"));
  EXPECT_EQ(WritePrintableString("ES"), H("13024553"));
  EXPECT_EQ(WriteIA5String("a"), H("160161"));
  EXPECT_EQ(WriteUTF8String(std::u16string(u"\u00E9")), H("0C02C3A9"));
  EXPECT_EQ(WriteVisibleString("x"), H("1A0178"));
  EXPECT_EQ(WriteBitString(H("FF")), H("030200FF"));
  EXPECT_EQ(WriteBoolean(true), H("0101FF"));
  EXPECT_EQ(WriteBoolean(false), H("010100"));
  EXPECT_EQ(WriteNULL(), H("0500"));
  EXPECT_EQ(WriteExplicit(H("0500")), H("A0020500"));
  EXPECT_EQ(WriteSet({H("020102"), H("020101")}), H("3106020102020101")); // no sorting
  EXPECT_EQ(WritePrimitiveArraySeq(0xA3, {H("0500")}), H("A3020500"));
}

TEST(ASN1Writers, GeneralizedTime) {
  // 2024-02-29 13:45:30 UTC: 45351 days after 1899-12-30, plus the time of day.
  const double Time = 45351.0 + (13 * 3600 + 45 * 60 + 30) / 86400.0;
  EXPECT_EQ(StringOf(WriteGeneralizedTime(Time)), std::string("\x18\x0F") + "20240229134530Z");
  EXPECT_EQ(StringOf(WriteGeneralizedTime(0.0)), std::string("\x18\x0F") + "18991230000000Z");
}

TEST(ASN1Writers, ObjectIdentifiers) {
  EXPECT_EQ(OIDFromString("2.16.840.1.101.3.4.2.1"), H("608648016503040201"));
  EXPECT_EQ(OIDToString(H("608648016503040201")), "2.16.840.1.101.3.4.2.1");
  // The first two arcs share one number: 2 * 40 + 999 = 1079 = 8 * 128 + 55, hence 88 37.
  EXPECT_EQ(OIDToString(H("8837")), "2.999");
  // The first arc goes up to 2, and below 0 and 1 the second stops at 39.
  for (const char* Bad : {"", "1", "3.1", "1.40", "1..2", "1.2a"})
    EXPECT_THROW(OIDFromString(Bad), EOmOIDError) << Bad;
  // 86 has its continuation bit set, but no octet follows.
  EXPECT_THROW(OIDToString(H("2A86")), EOmOIDError);
  EXPECT_THROW(OIDToString(TBytes{}), EOmOIDError);
}

} // namespace
