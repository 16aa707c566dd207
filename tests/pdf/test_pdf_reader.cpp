// Reader: cross-reference kinds, the Prev chain, hybrid files, object streams, tolerance and
// rebuilding, hostile input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pdf/ZQZlib.h"
#include "pdf_test_util.h"

using namespace zq;
using namespace zq::test;

namespace {

// Checks how a document is found and loaded when its cross-reference data is sound, unusual or
// damaged. Input comes from fixture files or is assembled as text, with offsets taken from the
// length built so far, so pieces must be appended in file order and later edits must keep lengths
// unless a shift is intended. A loaded file is judged by its objects and by flags: whether the
// table was rebuilt by scanning, and whether the file is marked for a rewrite. Loading an object
// can itself change these flags, so it matters when they are read. The last test also saves and
// loads again.
std::string Fixture(const std::string& AName) {
  return StringOf(ReadFileBytes(std::string(ZQ_TEST_DATA_DIR) + "/pdf/" + AName));
}

// A null object becomes a visible marker, so a text search on it fails as an ordinary expectation
// instead of crashing.
std::string BodyOf(TOmPDFObject* AObj) { return AObj ? AObj->DataString() : "<none>"; }

TEST(PdfReader, FixturesAndDamageFlag) {
  // Damage has two grades: lf_entries.pdf is marked for a rewrite but its table is still used,
  // while bad_startxref.pdf also needs a rebuild. Wrong stream lengths count as neither.
  struct {
    const char* File;
    bool PromptReassemble;
    bool Rebuilt;
    bool StreamXref;
  } kCases[] = {
      {"two_pages.pdf", false, false, false},         {"space_lf_entries.pdf", false, false, false},
      {"no_binary_comment.pdf", false, false, false}, {"lf_entries.pdf", true, false, false},
      {"bad_startxref.pdf", true, true, false},       {"objstm.pdf", false, false, true},
      {"short_length.pdf", false, false, false},      {"self_length.pdf", false, false, false},
  };
  for (auto& C : kCases) {
    TLoaded L(Fixture(C.File));
    // Loading every object comes before the flags are read, because a bad entry may only come to
    // light when its object is fetched.
    for (auto* R : L.File.GetRoot().Sorted())
      ASSERT_NE(R->GetObj(), nullptr) << C.File << " " << R->GetObjNumber();
    EXPECT_EQ(L.File.GetPromptReassemble(), C.PromptReassemble) << C.File;
    EXPECT_EQ(L.File.GetXRefRebuilded(), C.Rebuilt) << C.File;
    EXPECT_EQ(L.File.GetXRefStreamsUsed(), C.StreamXref) << C.File;
  }
}

TEST(PdfReader, StreamLengthsRecoveredBySearching) {
  TLoaded Short(Fixture("short_length.pdf"));
  auto* S = dynamic_cast<TOmPDFStream*>(Short.Content(5));
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(StringOf(S->GetStream()), "BT /F1 24 Tf 72 720 Td (Short length) Tj ET");
  TLoaded Self(Fixture("self_length.pdf"));
  auto* S2 = dynamic_cast<TOmPDFStream*>(Self.Content(5));
  ASSERT_NE(S2, nullptr);
  EXPECT_EQ(StringOf(S2->GetStream()), "BT ET");
}

// A Length held in another object that is not an integer is searched for like an unresolvable one.
TEST(PdfReader, HeldLengthThatIsNoIntegerIsSearchedFor) {
  auto Objs = SmallDocument();
  // The list is indexed from 0, so Objs[3] is object 4.
  Objs[3].Body = "<< /Length 5 0 R >>\nstream\nBT ET q Q\nendstream";
  // Read leniently, 10P1 would pass as 10, but the content has 9 bytes, so the line break before
  // endstream would be taken in too. The search ends the content ahead of that break.
  Objs.push_back({5, "10P1"});
  TLoaded L(BuildClassic(Objs));
  auto* S = dynamic_cast<TOmPDFStream*>(L.Content(4));
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(StringOf(S->GetStream()), "BT ET q Q");
}

TEST(PdfReader, ObjectStreamMembersLoad) {
  TLoaded L(Fixture("objstm.pdf"));
  EXPECT_TRUE(L.File.GetContainsObjectStreams());
  int Compressed = 0;
  // Adds up the objects that came out of object streams. The check below asks for at least one,
  // not for all, since a stream cannot itself be stored inside an object stream.
  for (auto* R : L.File.GetRoot().Sorted()) Compressed += R->GetObj()->GetCompressed();
  EXPECT_GT(Compressed, 0);
  auto* Catalog = dynamic_cast<TOmPDFDictionary*>(ResolveItem(L.File.GetTrailer(), "Root"));
  ASSERT_NE(Catalog, nullptr);
  EXPECT_EQ(GetNameObjectFromDictionary(Catalog, "Type", "", false), "Catalog");
}

// An object stream typed otherwise (/Type /Potato) is still read by its N and First, and the file
// is marked for a rewrite.
TEST(PdfReader, MistypedObjectStreamIsReadAndMarked) {
  std::string Data = Fixture("objstm.pdf");
  size_t At = Data.find("/ObjStm");
  ASSERT_NE(At, std::string::npos);
  // Both names have seven characters, so the offsets in the file stay correct and the type is the
  // sole difference.
  Data.replace(At, 7, "/Potato");
  TLoaded L(Data);
  for (auto* R : L.File.GetRoot().Sorted()) ASSERT_NE(R->GetObj(), nullptr) << R->GetObjNumber();
  auto* Catalog = dynamic_cast<TOmPDFDictionary*>(ResolveItem(L.File.GetTrailer(), "Root"));
  ASSERT_NE(Catalog, nullptr);
  EXPECT_EQ(GetNameObjectFromDictionary(Catalog, "Type", "", false), "Catalog");
  EXPECT_TRUE(L.File.GetPromptReassemble());
}

// Appends an update section that redefines objects; APrev < 0 uses the real previous offset.
std::string AppendUpdate(const std::string& ABase, const std::vector<TPdfObj>& AObjs, int64_t APrev = -1,
                         const std::string& AExtra = "") {
  std::string Out = ABase;
  size_t Sx = ABase.rfind("startxref\n");
  // The last startxref belongs to the newest section of the base; its number begins 10 characters
  // on, after the keyword and line end, and stoll stops at the line break. An APrev of 0 is a real
  // offset, not a request for the default.
  int64_t Prev = APrev >= 0 ? APrev : std::stoll(ABase.substr(Sx + 10));
  std::vector<std::pair<int, size_t>> Offs;
  for (auto& O : AObjs) {
    // The offset is noted before the object is appended, so it points at the object number.
    Offs.push_back({O.Num, Out.size()});
    Out += Format("%d 0 obj\n", O.Num) + O.Body + "\nendobj\n";
  }
  size_t X = Out.size();
  Out += "xref\n";
  // Each object gets a subsection of its own, so the numbers need not be consecutive. An entry is
  // exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter and CR LF.
  for (auto& [N, Ofs] : Offs) Out += Format("%d 1\n%010d 00000 n\r\n", N, static_cast<int64_t>(Ofs));
  // Size is fixed at 9, so updates must use object numbers below that.
  Out += Format("trailer\n<< /Size 9 /Root 1 0 R /Prev %d%s >>\nstartxref\n%d\n%%%%EOF\n", Prev, AExtra,
                static_cast<int64_t>(X));
  return Out;
}

TEST(PdfReader, NewerSectionWins) {
  std::string Base = BuildClassic(SmallDocument());
  TLoaded L(AppendUpdate(Base, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /New true >>"}}));
  EXPECT_FALSE(L.File.GetXRefRebuilded());
  // Two copies of object 2 are in the file, and the extra key tells which one was loaded.
  EXPECT_NE(BodyOf(L.Content(2)).find("/New true"), std::string::npos);
  // Object 4 is listed in the older section alone, so reaching it without a rebuild shows that
  // Prev was followed.
  EXPECT_NE(L.Content(4), nullptr);
}

TEST(PdfReader, BrokenChainsRebuild) {
  std::string Base = BuildClassic(SmallDocument());
  // Prev pointing at its own section, beyond the end of the file, or beyond 32 bits.
  std::string Cycle = AppendUpdate(Base, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}}, 0);
  size_t X = Cycle.rfind("xref\n");
  Cycle = AppendUpdate(Base, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}}, static_cast<int64_t>(X));
  // 4294967396 is 2^32 + 100: cut to 32 bits it would become 100, a position inside the file, and
  // the broken chain would go unnoticed.
  for (const std::string& Data :
       {Cycle, AppendUpdate(Base, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}}, 999999),
        AppendUpdate(Base, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}}, 4294967396LL)}) {
    TLoaded L(Data);
    EXPECT_TRUE(L.File.GetXRefRebuilded());
    EXPECT_TRUE(L.File.GetPromptReassemble());
    // The update does not contain this object, so with the chain broken it has to come from the
    // scan.
    EXPECT_NE(L.Content(4), nullptr);
    EXPECT_NE(L.Content(1), nullptr);
  }
}

TEST(PdfReader, BadEntryInOlderSectionKeepsNewerObjects) {
  std::string Base = BuildClassic(SmallDocument());
  size_t Entry = Base.find("0000000000 00000 f");
  if (Entry == std::string::npos) Entry = Base.rfind(" 00000 n") - 10;
  // Damages the first entry in use. The replacement is ten characters like the original, so the
  // entries behind it and the startxref value still fit.
  Base.replace(Base.find(" 00000 n") - 10, 10, "-000000001");
  TLoaded L(AppendUpdate(Base, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /New true >>"}}));
  EXPECT_TRUE(L.File.GetXRefRebuilded());
  // Scanning meets both copies of object 2 and must still prefer the newer one.
  EXPECT_NE(BodyOf(L.Content(2)).find("/New true"), std::string::npos);
  EXPECT_NE(L.Content(1), nullptr);
}

TEST(PdfReader, WrongEntryOffsetRebuildsOnceAndFindsObject) {
  std::string Data = BuildClassic(SmallDocument());
  size_t Pos = Data.find("xref\n0 5\n");
  // The table's first two lines take 9 characters and each entry 20, so skipping three entries (0,
  // 1 and 2) lands on object 3.
  size_t Line3 = Pos + 9 + 20 * 3;
  // Three bytes further on, the offset points past the number and generation, at the space before
  // obj, where no object header can be read.
  int64_t Wrong = std::stoll(Data.substr(Line3, 10)) + 3;
  Data.replace(Line3, 10, Format("%010d", Wrong));
  TLoaded L(Data);
  // Must stay ahead of the Content call: loading the file does not visit the object behind the bad
  // entry, so the table still counts as good. Fetching object 3 finds the mismatch and triggers
  // the rebuild checked last.
  EXPECT_FALSE(L.File.GetXRefRebuilded());
  EXPECT_NE(BodyOf(L.Content(3)).find("/Type /Page"), std::string::npos);
  EXPECT_TRUE(L.File.GetXRefRebuilded());
}

TEST(PdfReader, ConformantSyntaxIsNotDamage) {
  auto Objs = SmallDocument();
  Objs[0].Body = "  << /Type /Catalog /Pages 2 0 R >>"; // whitespace after obj on the same line
  Objs[1].Body = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  std::string Data = BuildClassic(Objs, "", " \r");
  size_t P = Data.find("2 0 obj\n<<");
  Data.replace(P, 10, "2 0 obj<< "); // dictionary right after obj (same length, offsets stay)
  TLoaded L(Data);
  for (auto* R : L.File.GetRoot().Sorted()) ASSERT_NE(R->GetObj(), nullptr);
  EXPECT_FALSE(L.File.GetPromptReassemble());
}

TEST(PdfReader, MissingEndobjIsAcceptedAndMarked) {
  std::string Data = BuildClassic(SmallDocument());
  size_t P = Data.find("endobj\n2 0 obj");
  // Seven spaces take the place of seven characters, so the object after the gap keeps its offset
  // and the lack of endobj is the one fault.
  Data.replace(P, 7, "       ");
  TLoaded L(Data);
  EXPECT_NE(L.Content(1), nullptr);
  EXPECT_NE(L.Content(2), nullptr);
  EXPECT_TRUE(L.File.GetPromptReassemble());
}

// A cross-reference stream section: entries "type offset(2) gen(1)" for the given objects.
std::string XrefStreamSection(int ANum, const std::vector<std::pair<int, int64_t>>& AEntries,
                              size_t AOffsetOfSection, const std::string& AExtra,
                              const std::string& AW = "[1 2 1]") {
  std::string Data, Index;
  for (auto& [N, Ofs] : AEntries) {
    Index += Format("%d 1 ", N);
    Data += '\x01';
    // Offsets are stored in two octets, high one first, which limits these files to 65535 bytes:
    // 300 becomes 1 and 44.
    Data += static_cast<char>(Ofs >> 8);
    Data += static_cast<char>(Ofs & 0xFF);
    Data += '\0';
  }
  // The section also lists itself, at the offset where the caller is about to place it.
  // AOffsetOfSection must therefore be the length of the text before it, and ANum the highest
  // number, since Size is ANum + 1.
  Index += Format("%d 1", ANum);
  Data += '\x01';
  Data += static_cast<char>(AOffsetOfSection >> 8);
  Data += static_cast<char>(AOffsetOfSection & 0xFF);
  Data += '\0';
  // AW changes only the declared widths; the rows keep their four bytes, which lets a test declare
  // widths that do not match the data.
  return Format("%d 0 obj\n<< /Type /XRef /Size %d /W %s /Index [%s] /Length %d%s >>\nstream\n", ANum,
                ANum + 1, AW, Index, static_cast<int64_t>(Data.size()), AExtra) +
         Data + "\nendstream\nendobj\n";
}

TEST(PdfReader, HybridFileMergesXRefStmEntries) {
  // Objects 1-3 are in the table; object 4 only in the XRefStm stream.
  auto Objs = SmallDocument();
  std::string Out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  // Indexed by object number, so slot 0 stays unused.
  std::vector<size_t> Ofs(5);
  for (auto& O : Objs) {
    Ofs[static_cast<size_t>(O.Num)] = Out.size();
    Out += Format("%d 0 obj\n", O.Num) + O.Body + "\nendobj\n";
  }
  size_t StmPos = Out.size();
  Out += XrefStreamSection(5, {{4, static_cast<int64_t>(Ofs[4])}}, StmPos, "");
  size_t X = Out.size();
  // The table covers 0 to 3 and leaves out object 4. With no rebuild, the stream named by XRefStm
  // is the one place its offset can come from.
  Out += "xref\n0 4\n0000000000 65535 f\r\n";
  for (int N = 1; N <= 3; ++N)
    Out += Format("%010d 00000 n\r\n", static_cast<int64_t>(Ofs[static_cast<size_t>(N)]));
  Out += Format("trailer\n<< /Size 6 /Root 1 0 R /XRefStm %d >>\nstartxref\n%d\n%%%%EOF\n",
                static_cast<int64_t>(StmPos), static_cast<int64_t>(X));
  TLoaded L(Out);
  EXPECT_TRUE(L.File.GetHybrid());
  EXPECT_FALSE(L.File.GetXRefRebuilded());
  auto* S = dynamic_cast<TOmPDFStream*>(L.Content(4));
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(StringOf(S->GetStream()), "BT ET q Q");
  EXPECT_NE(L.File.GetXRefStreamObj(), nullptr);
}

TEST(PdfReader, CrossReferenceStreamEdgeCases) {
  auto Objs = SmallDocument();
  std::string Head = "%PDF-1.5\n";
  std::string Body;
  std::vector<std::pair<int, int64_t>> Entries;
  for (auto& O : Objs) {
    // Head and Body are joined later, so an object's offset is the sum of both lengths at this
    // moment.
    Entries.push_back({O.Num, static_cast<int64_t>(Head.size() + Body.size())});
    Body += Format("%d 0 obj\n", O.Num) + O.Body + "\nendobj\n";
  }
  size_t X = Head.size() + Body.size();
  // The first case is the control: its rows are valid, so a rebuild in the other cases comes from
  // the changed W or Prev and not from the way the file is put together.
  struct {
    std::string W;
    std::string Extra;
    bool Rebuilt;
  } kCases[] = {
      {"[1 2 1]", " /Root 1 0 R", false},
      {"[1 2]", " /Root 1 0 R", true},                  // W with two entries
      {"[0 0 0]", " /Root 1 0 R", true},                // zero-width rows
      {"[1 2 1]", " /Root 1 0 R /Prev 99999999", true}, // Prev outside the file
      {"[1 9 1]", " /Root 1 0 R", true},                // field wider than 8 bytes
  };
  for (auto& C : kCases) {
    std::string Data = Head + Body + XrefStreamSection(5, Entries, X, C.Extra, C.W) +
                       Format("startxref\n%d\n%%%%EOF\n", static_cast<int64_t>(X));
    TLoaded L(Data);
    EXPECT_EQ(L.File.GetXRefRebuilded(), C.Rebuilt) << C.W << C.Extra;
    // Whether the table was used or rebuilt, the objects must be reachable.
    EXPECT_NE(L.Content(4), nullptr) << C.W << C.Extra;
  }
  // Huge counts with zero-width rows must not loop: the index claims two billion objects.
  std::string Hostile =
      Head + Body +
      Format("5 0 obj\n<< /Type /XRef /Size 2147483647 /W [0 0 0] /Index [0 2147483647] /Length 0 "
             "/Root 1 0 R >>\nstream\n\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n",
             static_cast<int64_t>(X));
  TLoaded L(Hostile);
  // Zero bytes of data are enough for any number of zero-width rows, so the amount of data cannot
  // stop a loop over the index; the section has to be refused for its widths.
  EXPECT_TRUE(L.File.GetXRefRebuilded());
}

// A trailer that cannot be read or names no catalog: the objects are found by scanning, the
// catalog by its /Type, and the file is marked for a full rewrite.
TEST(PdfReader, CatalogFoundWhenNoTrailerNamesIt) {
  const std::string Base = BuildClassic(SmallDocument());
  // Edits a fresh copy of the sound file on each call. If the searched text were not there,
  // replace would throw, so a stale pattern cannot pass unnoticed. The trailer lies behind the
  // table, so changing its length leaves the entries and the startxref value correct.
  auto Replace = [&](const std::string& AFrom, const std::string& ATo) {
    std::string S = Base;
    S.replace(S.find(AFrom), AFrom.size(), ATo);
    return S;
  };
  // The shortened trailer ends right after /Root 1 0, leaving two numbers that are no reference
  // without the R. The last case has a readable trailer that names object 3 under another key,
  // which must not be taken for the catalog.
  struct {
    const char* What;
    std::string Data;
  } kCases[] = {
      {"stray array close in the trailer", Replace("/Root 1 0 R", "/Root 1 0 R /Something ]")},
      {"stray string close in the trailer", Replace("/Root 1 0 R", "/Root 1 0 R /Something )")},
      {"unknown keyword in the trailer", Replace("/Root 1 0 R", "/Root 1 0 R x /Something")},
      {"trailer cut short", Base.substr(0, Base.find("/Root 1 0") + 9)},
      {"trailer without Root", Replace("/Root 1 0 R", "")},
      {"no table and no trailer", Base.substr(0, Base.find("xref"))},
      {"catalog under another number", Replace("/Root 1 0 R", "/Info 3 0 R")},
  };
  for (auto& C : kCases) {
    SCOPED_TRACE(C.What);
    TLoaded L(C.Data);
    ASSERT_NE(L.File.GetTrailer(), nullptr);
    // The recovered catalog is entered in the trailer as a reference, so later code can resolve
    // Root as in a sound file.
    auto* Root = PdfCast<TOmPDFRef>(L.File.GetTrailer()->GetItemByName("Root"));
    ASSERT_NE(Root, nullptr);
    EXPECT_EQ(Root->GetObjNumber(), 1);
    EXPECT_EQ(Root->GetGenNumber(), 0);
    EXPECT_TRUE(L.File.GetXRefRebuilded());
    EXPECT_TRUE(L.File.GetPromptReassemble());
    EXPECT_NE(L.Content(4), nullptr);
  }
  // Without a catalog among the objects there is still no document.
  std::string NoCatalog = Replace("/Root 1 0 R", "");
  // Both names have 14 characters, so the object is still found at its place and only the type
  // fails to match.
  NoCatalog.replace(NoCatalog.find("/Type /Catalog"), 14, "/Type /Katalog");
  EXPECT_THROW(TLoaded L(NoCatalog), EOmPDFParseError);
}

// Cross-reference streams written with the abbreviated filter name and TIFF Predictor 2 are read
// as they stand, without rebuilding.
TEST(PdfReader, CrossReferenceStreamFilterVariants) {
  auto Objs = SmallDocument();
  std::string Out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::pair<int, int64_t>> Entries;
  for (auto& O : Objs) {
    Entries.push_back({O.Num, static_cast<int64_t>(Out.size())});
    Out += Format("%d 0 obj\n", O.Num) + O.Body + "\nendobj\n";
  }
  const size_t X = Out.size();
  // The stream's own row completes the five entries that /Index [1 5] announces.
  Entries.push_back({5, static_cast<int64_t>(X)});
  for (bool Tiff : {false, true}) {
    SCOPED_TRACE(Tiff ? "TIFF predictor" : "no predictor");
    std::string Rows;
    for (auto& [N, Ofs] : Entries) {
      uint8_t Row[4] = {1, static_cast<uint8_t>(Ofs >> 8), static_cast<uint8_t>(Ofs & 0xFF), 0};
      // Runs from right to left so that each difference uses a neighbour not yet changed. For
      // offset 0x0123 the row 01 01 23 00 becomes 01 00 22 DD, and adding from the left restores
      // it.
      if (Tiff)
        for (int I = 3; I > 0; --I) Row[I] = static_cast<uint8_t>(Row[I] - Row[I - 1]);
      Rows.append(reinterpret_cast<const char*>(Row), 4);
    }
    TBytes Packed = ZlibCompress(BytesOf(Rows));
    std::string Data =
        Out +
        Format("5 0 obj\n<< /Type /XRef /Size 6 /W [1 2 1] /Index [1 5] /Root 1 0 R /Filter /Fl%s /Length %d "
               ">>\nstream\n",
               Tiff ? " /DecodeParms << /Predictor 2 /Columns 4 >>" : "",
               static_cast<int64_t>(Packed.size())) +
        StringOf(Packed) + Format("\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n", static_cast<int64_t>(X));
    TLoaded L(Data);
    EXPECT_FALSE(L.File.GetXRefRebuilded());
    EXPECT_TRUE(L.File.GetXRefStreamsUsed());
    EXPECT_NE(L.Content(4), nullptr);
  }
}

TEST(PdfReader, HostileNestingIsAnErrorNotACrash) {
  std::string Deep = "1 0 obj\n" + std::string(100000, '[') + "\nendobj\n";
  std::string Data = BuildClassic(SmallDocument());
  // The insertion shifts what follows, so the table and startxref no longer fit and the reader has
  // to cope with the deep object while recovering.
  Data.insert(Data.find("2 0 obj"), Deep);
  try {
    TLoaded L(Data);
    for (auto* R : L.File.GetRoot().Sorted()) R->GetObj();
  } catch (const EFerrotypeError&) {
  }
  TMemoryStream S;
  TOmPDFFile F(&S);
  // The brackets are balanced, so the error can only come from the nesting limit and not from an
  // array left open.
  TBytes Text = BytesOf(std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_THROW(F.ParseValue(Text), EOmPDFParseError);
}

TEST(PdfReader, GarbageNeverEscapesAsAnythingButOurErrors) {
  std::string Base = BuildClassic(SmallDocument());
  const std::string kJunk[] = {
      "",
      "%PDF-1.4\n",
      "%PDF-1.4\ntrailer<</Root 1 0 R>>",
      "xref\n0 -1\ntrailer\n<<>>",
      "%PDF-1.4\n1 0 obj << /Length -5 >> stream\nabc\nendstream endobj\nstartxref\n9\n%%EOF",
      Base.substr(0, Base.size() / 2),
      "1 0 obj (unterminated"};
  for (auto& J : kJunk) {
    // Loading without an error is fine too. An exception of another type is not caught here and
    // fails the test.
    try {
      TLoaded L(J);
      for (auto* R : L.File.GetRoot().Sorted()) R->GetObj();
    } catch (const EFerrotypeError&) {
    }
  }
}

TEST(PdfReader, LeadingJunkShiftsOffsets) {
  std::string Data = "JUNK JUNK\n" + BuildClassic(SmallDocument());
  TLoaded L(Data);
  // The junk is 10 bytes long. Stored offsets count from the header, so 10 is added to each;
  // without that the table would not be found and a rebuild would follow.
  EXPECT_EQ(L.File.GetHeaderOffset(), 10);
  EXPECT_FALSE(L.File.GetXRefRebuilded());
  EXPECT_NE(L.Content(4), nullptr);
  EXPECT_TRUE(L.File.GetPromptReassemble());
}

// Files past 4 GiB: a sparse file whose objects and table lie beyond the 32-bit range.
TEST(PdfReader, OffsetsBeyondFourGiB) {
  std::string Path = std::filesystem::temp_directory_path() / "qlt-sparse-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs the string's own buffer, and
  // the cleanup below must copy the path after this call.
  int Fd = ::mkstemp(Path.data());
  ASSERT_GE(Fd, 0);
  // Removes the file on each way out, a skip or failed assertion included. It is declared before
  // the streams, so they are closed first.
  struct TCleanup {
    std::string P;
    ~TCleanup() { ::unlink(P.c_str()); }
  } Cleanup{Path};
  // Cut to 32 bits this would be 4096, a position inside the hole, where no object can be read.
  const int64_t Base = (int64_t(1) << 32) + 4096;
  // Extends the file without writing its content, so it needs little disk space. Where the file
  // system refuses, the test is skipped, not failed.
  if (::ftruncate(Fd, Base) != 0) {
    ::close(Fd);
    GTEST_SKIP() << "no sparse files here";
  }
  ::close(Fd);
  {
    TFileStream F(Path, TFileMode::fmOpenReadWrite);
    F.Seek(0, TSeekOrigin::soBeginning);
    F.WriteString("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    // Objects and a classic table after the hole.
    std::string Tail;
    std::vector<int64_t> Ofs;
    for (auto& O : SmallDocument()) {
      Ofs.push_back(Base + static_cast<int64_t>(Tail.size()));
      Tail += Format("%d 0 obj\n", O.Num) + O.Body + "\nendobj\n";
    }
    int64_t X = Base + static_cast<int64_t>(Tail.size());
    Tail += "xref\n0 5\n0000000000 65535 f\r\n";
    // 4294971392, the first offset, still has ten digits, so the entries keep their 20 bytes.
    for (int64_t O : Ofs) Tail += Format("%010d 00000 n\r\n", O);
    Tail += Format("trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", X);
    F.Seek(Base, TSeekOrigin::soBeginning);
    F.WriteString(Tail);
    F.Flush();
  }
  int64_t OldSize;
  {
    // The first stream is closed by now, so the file is read back as it was stored.
    TFileStream F(Path, TFileMode::fmOpenReadWrite);
    OldSize = F.GetSize();
    TOmPDFFile File(&F);
    File.Load();
    EXPECT_FALSE(File.GetXRefRebuilded());
    EXPECT_GT(File.GetLastXrefPos(), int64_t(1) << 32);
    auto* S = dynamic_cast<TOmPDFStream*>(File.FindObj(4, 0)->GetObj()->GetObj());
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(StringOf(S->GetStream()), "BT ET q Q");
    // Puts the unchanged object 2 into the next update, so that Save has something to append.
    File.FindObj(2, 0)->GetObj()->XrefAdd();
    File.Save();
  }
  TFileStream F(Path, TFileMode::fmOpenRead);
  // The file grew, so the save added an update behind the old content.
  EXPECT_GT(F.GetSize(), OldSize);
  TOmPDFFile File(&F);
  File.Load();
  EXPECT_FALSE(File.GetXRefRebuilded());
  auto* Prev = dynamic_cast<TOmPDFReal*>(File.GetTrailer()->GetItemByName("Prev"));
  ASSERT_NE(Prev, nullptr);
  // Prev must lead back to the old table beyond 4 GiB. The 64-bit getter is needed, since
  // GetIntValue would clamp the number.
  EXPECT_GT(Prev->GetInt64Value(), int64_t(1) << 32);
  // Object 2 is now read from the appended copy, which starts behind the old end of the file.
  EXPECT_GT(File.FindObj(2, 0)->GetObj()->GetOrigOffset(), OldSize);
}

} // namespace
