/*
 * Checks the ASN.1 tree and its parser against encodings written out in hex or made by the openssl
 * CLI. The usual path is to load octets into a root tag, walk down through GetField, compare
 * contents, depths and sizes, and save again to see that the octets come back. The root tag is a
 * container for what was loaded, so the outermost element is its field 0 and has depth 1. Building
 * goes the other way: fields are added, filled and saved to a buffer or stream. The last part
 * compares whole files with asn1parse listings and drives the event parser without a tree.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQStreams.h"

using namespace zq;

namespace {

// Blanks in the hex text group octets for the reader and add nothing: "3080020105 0000" stands for
// seven octets.
TBytes H(const char* AHex) { return HexDecode(AHex); }

TBytes ReadData(const std::string& AName) {
  return ReadFileBytes(std::string(ZQ_TEST_DATA_DIR) + "/asn1/" + AName);
}

// The static_cast has no run-time check behind it; GetConstrained() is what tells the two tag
// classes apart, so it is tested first.
const TOmASN1SimpleTag& Simple(const TOmASN1CustomTag* ATag) {
  EXPECT_NE(ATag, nullptr);
  EXPECT_FALSE(ATag->GetConstrained());
  return static_cast<const TOmASN1SimpleTag&>(*ATag);
}

const TOmASN1ConstrainedTag& Constrained(const TOmASN1CustomTag* ATag) {
  EXPECT_NE(ATag, nullptr);
  EXPECT_TRUE(ATag->GetConstrained());
  return static_cast<const TOmASN1ConstrainedTag&>(*ATag);
}

// The root's fields are the top-level elements of the input, so their encodings joined in order
// must give the input again. Saving field by field leaves the root's own tag out of the
// comparison.
TBytes SaveChildren(const TOmASN1ConstrainedTag& ARoot) {
  TBytes Out;
  for (int I = 0; I < ARoot.Count(); ++I) Append(Out, ARoot.GetField(I)->SaveToBytes());
  return Out;
}

TEST(ASN1Tree, IndefiniteSequenceLoadsAndSavesBack) {
  TOmASN1ConstrainedTag Root;
  // 30 80 opens a SEQUENCE of indefinite length, 02 01 05 is an INTEGER inside it and 00 00 closes
  // it. The closing marker does not become a field, hence one child below.
  const TBytes Input = H("3080020105 0000");
  ASSERT_TRUE(Root.LoadFromBuffer(Input));
  ASSERT_EQ(Root.Count(), 1);
  const auto& Seq = Constrained(Root.GetField(0));
  EXPECT_TRUE(Seq.GetUndefSize());
  EXPECT_TRUE(Seq.CheckType(ZQ_ASN1_SEQUENCE, true));
  ASSERT_EQ(Seq.Count(), 1);
  EXPECT_EQ(Simple(Seq.GetField(0)).GetContent(), H("05"));
  EXPECT_EQ(Seq.GetField(0)->GetDepth(), 2);
  // The size takes in both ends of the element: 2 header octets, 3 for the INTEGER and 2 for the
  // end-of-contents marker.
  EXPECT_EQ(Seq.GetTagSize(), 7);
  EXPECT_EQ(SaveChildren(Root), Input);
}

TEST(ASN1Tree, PrimitiveValues) {
  TOmASN1ConstrainedTag Root;
  // An INTEGER of length zero loads, and its content is reported as the single octet 00.
  ASSERT_TRUE(Root.LoadFromBuffer(H("0200")));
  EXPECT_EQ(Simple(Root.GetField(0)).GetContent(), H("00"));

  // The unused-bit octet stays part of the content, so the element saves back unchanged.
  ASSERT_TRUE(Root.LoadFromBuffer(H("03020780")));
  // 07 declares seven unused bits in the octet 80, the highest count that loads; 08 is among the
  // malformed inputs of the next test.
  EXPECT_EQ(Simple(Root.GetField(0)).GetContent(), H("0780"));
  EXPECT_EQ(Root.GetField(0)->SaveToBytes(), H("03020780"));

  // BOOLEAN content 01 reads as false and FF as true, so a non-zero octet is not enough. In the
  // INTEGER the leading 00 keeps the number positive and does not count towards the value.
  ASSERT_TRUE(Root.LoadFromBuffer(H("010101 0101FF 020400FFFFFF")));
  EXPECT_FALSE(ASN1ReadBoolean(Simple(Root.GetField(0))));
  EXPECT_TRUE(ASN1ReadBoolean(Simple(Root.GetField(1))));
  EXPECT_EQ(ASN1ReadInteger(Simple(Root.GetField(2))), 0xFFFFFFu);
}

TEST(ASN1Tree, MalformedInputFailsToLoad) {
  const char* const Bad[] = {
      "04800000",               // indefinite length on a primitive element
      "0489000000000000000001", // nine length octets
      "0300",                   // BIT STRING without its unused-bit octet
      "030208FF",               // more than 7 unused bits
      "0000",                   // end-of-contents with nothing open
      "30800201050000 0000",    // one end-of-contents too many
      "3080020105",             // input ends inside an indefinite-length element
      "1F2001 00",              // tag number 32: not representable
      "3F8101 00",              // high tag number, constructed
      "0405 0102",              // content longer than the input
      "30 84FFFFFFFF 00",       // length far beyond the input
      "0001",                   // bad end-of-contents
  };
  for (const char* Hex : Bad) {
    // A failed load can leave fields behind, so every case gets a new root.
    TOmASN1ConstrainedTag Root;
    EXPECT_FALSE(Root.LoadFromBuffer(H(Hex))) << Hex;
  }
}

TEST(ASN1Tree, TwoElementsAndSingleLoad) {
  const TBytes Input = H("020101 0500");
  TOmASN1ConstrainedTag Root;
  ASSERT_TRUE(Root.LoadFromBuffer(Input));
  EXPECT_EQ(Root.Count(), 2);
  // The result is the number of octets taken: 3 for 02 01 01, with the NULL after it left unread.
  // The load also replaces the two fields of the earlier one, which the count of 1 shows.
  EXPECT_EQ(Root.LoadFromBufferSingle(Input.data(), static_cast<int64_t>(Input.size())), 3);
  EXPECT_EQ(Root.Count(), 1);
  const TBytes Indefinite = H("30800201050000 0500");
  // 2 header octets, 3 of content and 2 for the end marker make 7, so the marker is consumed with
  // its element.
  EXPECT_EQ(Root.LoadFromBufferSingle(Indefinite.data(), static_cast<int64_t>(Indefinite.size())), 7);
  // Failure is -1, which cannot be mistaken for a number of octets taken.
  EXPECT_EQ(Root.LoadFromBufferSingle(nullptr, 0), -1);
}

// Each round wraps the result so far in one more SEQUENCE: two levels around 020105 give 3005 3003
// 020105.
TBytes Nested(int ALevels, TBytes AInner) {
  for (int I = 0; I < ALevels; ++I) AInner = WriteArraySequence({AInner});
  return AInner;
}

TEST(ASN1Tree, DepthLimitOnDefiniteAndIndefinitePaths) {
  TOmASN1ConstrainedTag Root;
  // The SEQUENCEs take depths 1 to 255, which puts the INTEGER at 256, the deepest level that
  // loads.
  const TBytes Ok = Nested(255, H("020105"));
  ASSERT_TRUE(Root.LoadFromBuffer(Ok));
  const TOmASN1CustomTag* Tag = Root.GetField(0);
  while (Tag->GetConstrained()) Tag = static_cast<const TOmASN1ConstrainedTag*>(Tag)->GetField(0);
  EXPECT_EQ(Tag->GetDepth(), 256);

  // One level more: the cut subtree is not reported as a complete load.
  EXPECT_FALSE(Root.LoadFromBuffer(Nested(256, H("020105"))));

  // The same through indefinite lengths, which the parser does not descend into.
  TBytes Deep;
  for (int I = 0; I < 300; ++I) Append(Deep, H("3080"));
  Append(Deep, H("020105"));
  for (int I = 0; I < 300; ++I) Append(Deep, H("0000"));
  EXPECT_FALSE(Root.LoadFromBuffer(Deep));
  TBytes Shallow;
  // 255 open elements put the INTEGER at depth 256 again, so both length forms share one boundary.
  for (int I = 0; I < 255; ++I) Append(Shallow, H("3080"));
  Append(Shallow, H("020105"));
  for (int I = 0; I < 255; ++I) Append(Shallow, H("0000"));
  ASSERT_TRUE(Root.LoadFromBuffer(Shallow));
  EXPECT_EQ(SaveChildren(Root), Shallow);
}

TEST(ASN1Tree, TruncatedInnerElementIsAFailedLoad) {
  // The outer length is right, the INTEGER inside claims more than there is.
  TOmASN1ConstrainedTag Root;
  // The SEQUENCE declares 3 octets and has them: 02 05 01. The INTEGER in it asks for 5 octets
  // where one is left.
  EXPECT_FALSE(Root.LoadFromBuffer(H("3003020501")));
  // The outer element stays in the tree after the failure, without the broken INTEGER. Callers
  // must go by the returned value, since a count above zero does not mean success.
  ASSERT_EQ(Root.Count(), 1);
  EXPECT_EQ(Constrained(Root.GetField(0)).Count(), 0);
}

TEST(ASN1Tree, BufferLengthLimit) {
  TOmASN1ConstrainedTag Root;
  // The limit is inclusive. At exactly this size a bad input is an ordinary false result; one
  // octet more raises an exception before that.
  TBytes Big(static_cast<size_t>(G_MaxASN1BufferLength));
  // 32 MiB of zero octets are end-of-contents markers: accepted for loading, then rejected.
  EXPECT_FALSE(Root.LoadFromBuffer(Big));
  Big.push_back(0);
  try {
    Root.LoadFromBuffer(Big);
    FAIL() << "one octet over the limit must raise";
  } catch (const EOmASN1RestrictionViolationError& E) {
    EXPECT_EQ(E.GetErrorCode(), ERROR_ASN1_BUFFER_LENGTH_OVER_LIMIT);
  }
}

TEST(ASN1Tree, BuildAndSaveWithTheTwoCallProtocol) {
  TOmASN1ConstrainedTag Seq;
  Seq.SetTagId(ZQ_ASN1_SEQUENCE);
  // AddField returns the index that GetField takes, and false asks for a simple tag, which makes
  // the cast valid.
  auto& Int = static_cast<TOmASN1SimpleTag&>(*Seq.GetField(Seq.AddField(false)));
  ASN1WriteInteger(Int, 128);
  auto& Octets = static_cast<TOmASN1SimpleTag&>(*Seq.GetField(Seq.AddField(false)));
  Octets.SetTagId(ZQ_ASN1_OCTETSTRING);
  Octets.SetContent(TBytes(70000, 0xAB)); // needs three length octets
  int64_t Size = 0;
  // A null buffer is a size query: the call returns false and puts the needed length in Size.
  EXPECT_FALSE(Seq.SaveToBuffer(nullptr, Size));
  EXPECT_EQ(Size, Seq.GetEncodedLen());
  TBytes Out(static_cast<size_t>(Size));
  // A buffer one octet short is refused in the same way, and the variable is set back to the full
  // size needed.
  int64_t Small = Size - 1;
  EXPECT_FALSE(Seq.SaveToBuffer(Out.data(), Small));
  EXPECT_EQ(Small, Size);
  ASSERT_TRUE(Seq.SaveToBuffer(Out.data(), Size));
  // 70000 is 0x11170. The OCTET STRING takes 1 + 4 + 70000 = 70005 octets and the INTEGER 4, so
  // the SEQUENCE length is 70009, or 0x11179. Its 5 header octets and the INTEGER's 4 place the
  // next element at offset 9.
  EXPECT_EQ(SubArray(Out, 0, 9), H("3083011179 02020080"));
  EXPECT_EQ(SubArray(Out, 9, 5), H("0483011170"));

  TOmASN1ConstrainedTag Root;
  ASSERT_TRUE(Root.LoadFromBuffer(Out));
  EXPECT_EQ(Root.GetField(0)->SaveToBytes(), Out);

  TMemoryStream Stream;
  Seq.SaveToStream(Stream);
  EXPECT_EQ(Stream.GetData(), Out);
  // With two fields the valid indexes are 0 and 1. Outside them GetField gives null and
  // RemoveField gives false.
  EXPECT_EQ(Seq.GetField(5), nullptr);
  EXPECT_FALSE(Seq.RemoveField(2));
  EXPECT_TRUE(Seq.RemoveField(1));
  // The length in the header follows the removal: just the INTEGER's 4 octets remain.
  EXPECT_EQ(Seq.SaveToBytes(), H("3004 02020080"));
}

TEST(ASN1Tree, IntegerHelpers) {
  TOmASN1SimpleTag Tag;
  // INTEGER content is signed, so a value whose top bit is set gets a 00 in front: 128 becomes
  // 0080 and 0xFFFFFFFF takes five octets, while 0x7F needs no padding.
  const std::pair<uint32_t, const char*> Cases[] = {
      {128, "0080"}, {0, "00"}, {0xFFFFFFFF, "00FFFFFFFF"}, {0x7F, "7F"}};
  for (const auto& [Value, Hex] : Cases) {
    ASN1WriteInteger(Tag, Value);
    EXPECT_EQ(Tag.GetContent(), H(Hex));
    EXPECT_EQ(ASN1ReadInteger(Tag), Value);
  }
  const TBytes Raw = H("0080");
  asymWriteInteger(Tag, Raw.data(), 2);
  EXPECT_EQ(Tag.GetContent(), H("0080")); // leading zeros are kept
  const TBytes High = H("80");
  asymWriteInteger(Tag, High.data(), 1);
  EXPECT_EQ(Tag.GetContent(), H("0080"));
}

TEST(ASN1Tree, StringAndAttributeHelpers) {
  EXPECT_EQ(ASN1ReadString(H("C3A9"), ZQ_ASN1_UTF8STRING), "\xC3\xA9");
  // The result is UTF-8 whatever the source type. Here the octet E9 is taken as the character
  // U+00E9 and comes out as C3 A9.
  EXPECT_EQ(ASN1ReadString(H("E9"), ZQ_ASN1_PRINTABLESTRING), "\xC3\xA9");
  // Without a byte order mark the two-octet units are big-endian. The expected literal is split
  // because "\xA9A" would be read as one longer hex escape.
  EXPECT_EQ(ASN1ReadString(H("00E90041"), ZQ_ASN1_BMPSTRING), "\xC3\xA9"
                                                              "A");
  EXPECT_EQ(ASN1ReadString(H("FEFF00E9"), ZQ_ASN1_BMPSTRING), "\xC3\xA9");
  // FF FE switches to little-endian, so E9 00 is U+00E9. In both orders the mark itself is left
  // out of the text.
  EXPECT_EQ(ASN1ReadString(H("FFFEE900"), ZQ_ASN1_BMPSTRING), "\xC3\xA9");
  EXPECT_EQ(ASN1ReadString(H("0001F600"), ZQ_ASN1_UNIVERSALSTRING), "\xF0\x9F\x98\x80");
  EXPECT_EQ(ASN1ReadString(H("FFFE000000F60100"), ZQ_ASN1_UNIVERSALSTRING), "\xF0\x9F\x98\x80");

  uint8_t TagId = 0;
  TBytes Content;
  ASN1ReadSimpleValue(H("130141"), TagId, Content);
  EXPECT_EQ(TagId, 0x13);
  EXPECT_EQ(Content, H("41"));
  // A constructed element is not a simple value: the tag becomes 0 and the content is emptied, so
  // the 41 of the call before does not linger.
  ASN1ReadSimpleValue(H("3000"), TagId, Content);
  EXPECT_EQ(TagId, 0);
  EXPECT_TRUE(Content.empty());

  EXPECT_EQ(FormatAttributeValue(0x0C, H("4142")), H("0C024142"));
  // Unlike ASN1ReadSimpleValue, this one takes a constructed element and returns its inner octets
  // with the tag.
  UnformatAttributeValue(H("3006 020101 020102"), TagId, Content);
  EXPECT_EQ(TagId, 0x30);
  EXPECT_EQ(Content, H("020101 020102"));
  // Octets that do not form an element come back whole with tag 0, so the caller loses nothing.
  UnformatAttributeValue(H("FFFF"), TagId, Content);
  EXPECT_EQ(TagId, 0);
  EXPECT_EQ(Content, H("FFFF"));
  EXPECT_EQ(ASN1WriteTagAndLength(0x04, 300), H("0482012C"));
}

TEST(ASN1Tree, StreamLoadKeepsLargeContentInTheStream) {
  const TBytes Input = WriteArraySequence({WriteInteger(5u), WriteOctetString(TBytes(5000, 0x5A))});
  // Two foreign octets come first, and the load has to start at the current position, not at the
  // start of the stream.
  TMemoryStream Stream(Concat({H("FFFF"), Input}));
  Stream.SetPosition(2);
  TOmASN1ConstrainedTag Root;
  // Content above this length is left in the stream: the 5000 octets get a stream source, the
  // one-octet INTEGER a buffer. The stream must therefore stay alive for as long as the content is
  // read.
  Root.SetMaxSimpleTagLength(1000);
  ASSERT_TRUE(Root.LoadFromStreamSingle(Stream, 0));
  EXPECT_EQ(Stream.GetPosition(), static_cast<int64_t>(2 + Input.size()));
  const auto& Seq = Constrained(Root.GetField(0));
  EXPECT_EQ(Simple(Seq.GetField(1)).GetDataSource().GetSourceType(), dstStream);
  EXPECT_EQ(Simple(Seq.GetField(1)).GetContent(), TBytes(5000, 0x5A));
  EXPECT_EQ(Simple(Seq.GetField(0)).GetDataSource().GetSourceType(), dstBuffer);
  EXPECT_EQ(Seq.SaveToBytes(), Input);
}

TEST(ASN1Tree, StreamWritingOfUnknownSizeAndFragments) {
  TMemoryStream Content(TBytes(40000, 0x11));
  TOmASN1ConstrainedTag Seq;
  Seq.SetTagId(ZQ_ASN1_SEQUENCE);
  auto& Data = static_cast<TOmASN1SimpleTag&>(*Seq.GetField(Seq.AddField(false)));
  Data.SetTagId(ZQ_ASN1_OCTETSTRING);
  Data.GetDataSource().Init(Content, true);
  int Begins = 0;
  Data.SetOnContentWriteBegin([&](TOmASN1SimpleTag&) { ++Begins; });
  TMemoryStream Out;
  Seq.SaveToStream(Out);
  EXPECT_EQ(Begins, 1);
  // The SEQUENCE falls back to an indefinite length, closed by 0000. The OCTET STRING's length is
  // written in four octets, 00009C40 for 40000, though two would hold it.
  EXPECT_EQ(SubArray(Out.GetData(), 0, 8), H("3080 048400009C40"));
  EXPECT_EQ(Out.GetData().size(), 2 + 6 + 40000 + 2u);

  TOmASN1SimpleTag Fragmented;
  // 0x24 is the OCTET STRING tag 0x04 with the constructed bit 0x20.
  Fragmented.SetTagId(0x24); // constructed OCTET STRING
  Fragmented.SetContent(H("0102030405"));
  // Five octets in fragments of two give pieces of 2, 2 and 1, each an OCTET STRING of its own
  // inside an indefinite-length parent.
  Fragmented.SetFragmentSize(2);
  TMemoryStream Pieces;
  Fragmented.SaveToStream(Pieces);
  EXPECT_EQ(Pieces.GetData(), H("2480 04020102 04020304 040105 0000"));
  TOmASN1ConstrainedTag Root;
  EXPECT_TRUE(Root.LoadFromBuffer(Pieces.GetData()));
  int64_t Size = 0;
  const auto& Parts = Constrained(Root.GetField(0));
  // Saving the content of the parent joins the contents of the pieces without their headers; the
  // null buffer asks for the size first.
  EXPECT_FALSE(Parts.SaveContentToBuffer(nullptr, Size));
  TBytes Joined(static_cast<size_t>(Size));
  ASSERT_TRUE(Parts.SaveContentToBuffer(Joined.data(), Size));
  EXPECT_EQ(Joined, H("0102030405"));
}

// ---- files made by the openssl CLI (tests/data/asn1/make.sh) ----

struct TParseLine {
  int64_t Offset;
  // Counted from 0 for the outermost element, one less than the tree's own depth.
  int Depth;
  int HeaderLen;
  int64_t Length; // -1 for an indefinite length
};

// Lines look like "   13:d=1  hl=2 l=inf  cons: cont [ 0 ]"; end-of-contents lines are skipped.
std::vector<TParseLine> ReadAsn1Parse(const std::string& AName) {
  // A listing that cannot be opened gives an empty result, which the caller's size comparison
  // turns into a failure.
  std::ifstream In(std::string(ZQ_TEST_DATA_DIR) + "/asn1/" + AName);
  std::vector<TParseLine> Lines;
  std::string Text;
  while (std::getline(In, Text)) {
    long long Offset = 0, Length = 0;
    int Depth = 0, HeaderLen = 0, Used = 0;
    // %n does not count in sscanf's result, so a matching line gives 3. Used stays 0 when the text
    // stops matching before "l=", and that line is skipped too.
    if (std::sscanf(Text.c_str(), " %lld:d=%d hl=%d l=%n", &Offset, &Depth, &HeaderLen, &Used) != 3 ||
        Used == 0)
      continue;
    std::string Rest = Text.substr(static_cast<size_t>(Used));
    // The tree keeps no tag for an end-of-contents marker, so counting these lines would shift the
    // comparison by index.
    if (Rest.find("EOC") != std::string::npos) continue;
    const bool Indefinite = Rest.compare(0, 3, "inf") == 0;
    if (!Indefinite && std::sscanf(Rest.c_str(), " %lld", &Length) != 1) continue;
    Lines.push_back({Offset, Depth, HeaderLen, Indefinite ? -1 : static_cast<int64_t>(Length)});
  }
  return Lines;
}

// A parent goes out before its children, which is file order and so the order of the asn1parse
// lines. The pointers belong to the tree and hold while it is unchanged.
void Flatten(const TOmASN1ConstrainedTag& ATag, std::vector<const TOmASN1CustomTag*>& AOut) {
  for (int I = 0; I < ATag.Count(); ++I) {
    const TOmASN1CustomTag* Child = ATag.GetField(I);
    AOut.push_back(Child);
    if (Child->GetConstrained()) Flatten(static_cast<const TOmASN1ConstrainedTag&>(*Child), AOut);
  }
}

// The parameter is a base name: ".der" gives the input and ".asn1parse" the expected layout.
class TOpenSSLFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Files, TOpenSSLFiles,
                         ::testing::Values("cert", "key_pkcs1", "key_pkcs8", "pubkey", "cms_signed",
                                           "cms_signed_ber"));

TEST_P(TOpenSSLFiles, RoundTripAndLayoutMatchAsn1Parse) {
  const TBytes Input = ReadData(std::string(GetParam()) + ".der");
  ASSERT_FALSE(Input.empty());
  TOmASN1ConstrainedTag Root;
  ASSERT_TRUE(Root.LoadFromBuffer(Input));
  ASSERT_EQ(Root.Count(), 1);
  EXPECT_EQ(Root.GetField(0)->SaveToBytes(), Input);

  std::vector<const TOmASN1CustomTag*> Tags;
  Flatten(Root, Tags);
  const auto Expected = ReadAsn1Parse(std::string(GetParam()) + ".asn1parse");
  ASSERT_EQ(Tags.size(), Expected.size());
  for (size_t I = 0; I < Tags.size(); ++I) {
    EXPECT_EQ(Tags[I]->GetTagOffset(), Expected[I].Offset) << I;
    EXPECT_EQ(Tags[I]->GetDepth() - 1, Expected[I].Depth) << I;
    EXPECT_EQ(Tags[I]->GetTagHeaderSize(), Expected[I].HeaderLen) << I;
    if (Expected[I].Length >= 0)
      EXPECT_EQ(Tags[I]->GetTagContentSize(), Expected[I].Length) << I;
    else
      EXPECT_TRUE(Tags[I]->GetUndefSize()) << I;
  }

  TMemoryStream Stream(Input);
  TOmASN1ConstrainedTag FromStream;
  ASSERT_TRUE(FromStream.LoadFromStream(Stream, 0));
  EXPECT_EQ(FromStream.GetField(0)->SaveToBytes(), Input);
}

TEST(ASN1Parser, EventsAndDepthLimit) {
  const TBytes Input = H("3006 020101 04 01 FF");
  TOmASN1Parser Parser;
  Parser.SetSource(Input);
  std::vector<std::string> Events;
  // A tag number size of 0 marks a closing event. Data is passed for primitive elements and is
  // null for constructed ones, which the expected "cons 6" without hex shows.
  Parser.SetOnTag([&](TOmASN1Parser&, asn1TagType, bool AConstructed, const uint8_t*, int ATagNumSize,
                      uint64_t ASize, const uint8_t* AData, int, bool&) {
    if (ATagNumSize == 0)
      Events.push_back("end");
    else
      Events.push_back(std::string(AConstructed ? "cons " : "prim ") + std::to_string(ASize) +
                       (AData ? " " + HexEncode(TByteSpan(AData, ASize)) : ""));
  });
  Parser.Parse();
  const std::vector<std::string> Expected = {"cons 6", "prim 1 01", "prim 1 FF", "end"};
  EXPECT_EQ(Events, Expected);

  TBytes Deep;
  for (int I = 0; I < 1100; ++I) Append(Deep, H("3080"));
  TBytes Definite = H("05 00");
  // The length of every level is definite and correct, so depth is the one thing that can stop the
  // parser. It reports this by an exception with its own code, where the tree returns false.
  for (int I = 0; I < 1100; ++I) Definite = WriteArraySequence({Definite});
  TOmASN1Parser DeepParser;
  DeepParser.SetSource(Definite);
  try {
    DeepParser.Parse();
    FAIL();
  } catch (const EOmASN1Error& E) {
    EXPECT_EQ(E.GetErrorCode(), ERROR_ASN1_TAG_DEPTH_OVER_LIMIT);
  }
}

} // namespace
