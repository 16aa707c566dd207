// Writer: incremental section layouts, cross-reference streams, hybrid updates, full rewrites;
// qpdf --check as the independent judge where it is installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pdf/ZQPDFUtils.h"
#include "pdf/ZQZlib.h"
#include "pdf_test_util.h"

using namespace zq;
using namespace zq::test;

namespace {

// A missing qpdf makes the shell return a nonzero status, so callers drop the outside check
// instead of failing on machines without it.
bool HaveQpdf() { return std::system("qpdf --version >/dev/null 2>&1") == 0; }

// qpdf --check with exit status 0: no errors and no warnings.
bool QpdfAccepts(const std::string& AData) {
  // The process id keeps test programs running at the same time apart. Calls within one process
  // reuse the name, which works because they run one after another and delete both files before
  // returning.
  std::string Path =
      std::filesystem::temp_directory_path() / Format("qlt-writer-%d.pdf", static_cast<int>(::getpid()));
  WriteFileBytes(Path, BytesOf(AData));
  int Rc = std::system(("qpdf --check '" + Path + "' >" + Path + ".log 2>&1").c_str());
  // The log is printed before it is deleted, since the caller's EXPECT_TRUE reports only that the
  // answer was false, not what qpdf objected to.
  if (Rc != 0) std::printf("%s\n", StringOf(ReadFileBytes(Path + ".log")).c_str());
  ::unlink((Path + ".log").c_str());
  ::unlink(Path.c_str());
  return Rc == 0;
}

// Checks that an incremental save left the original bytes alone and returns only what was
// appended. A mismatch is recorded without stopping the test. If AAll is shorter than APrefix, the
// second substr throws std::out_of_range; if both have the same length, the result is empty.
std::string Tail(const std::string& AAll, const std::string& APrefix) {
  EXPECT_EQ(AAll.substr(0, APrefix.size()), APrefix);
  return AAll.substr(APrefix.size());
}

TEST(PdfWriter, NoChangeUpdateKeepsPrefixAndLinksBack) {
  std::string Base = BuildClassic(SmallDocument());
  // The added 10 is the length of "startxref" plus its line feed, so stoll starts at the digits
  // and stops at the line end. The last occurrence is taken because that is the one a reader
  // follows.
  int64_t StartXref = std::stoll(Base.substr(Base.rfind("startxref\n") + 10));
  TLoaded L(Base);
  L.File.Save();
  std::string Update = Tail(L.Text(), Base);
  // Even with nothing marked, a section is appended, with the empty subsection "0 0". The 21
  // characters run from the separating line feed to the end of the trailer line.
  EXPECT_EQ(Update.substr(0, 21), "\nxref\r\n0 0\r\ntrailer\r\n");
  // /Prev must carry the old startxref value; without it the objects of the original file could
  // not be reached from the new section.
  EXPECT_NE(Update.find(Format("/Prev %d", StartXref)), std::string::npos);
  EXPECT_EQ(Update.substr(Update.size() - 7), "%%EOF\r\n");
  if (HaveQpdf()) {
    EXPECT_TRUE(QpdfAccepts(L.Text()));
  }
}

TEST(PdfWriter, FileWithoutFinalLineEndGetsCRFirst) {
  std::string Base = BuildClassic(SmallDocument());
  Base.pop_back(); // "%%EOF" without a line ending
  TLoaded L(Base);
  L.File.Save();
  // The base now ends in "%%EOF", so a full CR LF is added before the "x" of xref. In the test
  // above, where the base already ends with a line feed, a single line feed is added.
  EXPECT_EQ(Tail(L.Text(), Base).substr(0, 3), "\r\nx");
}

TEST(PdfWriter, SubsectionsGroupConsecutiveNumbers) {
  std::vector<TPdfObj> Objs = SmallDocument();
  Objs.push_back({7, "(seven)"});
  std::string Base = BuildClassic(Objs);
  TLoaded L(Base);
  // XrefAdd marks an object for the next save. Numbers 3 and 4 are neighbours and share the
  // subsection "3 2" (first number, count), while 7 stands alone as "7 1".
  for (int N : {3, 4, 7}) L.File.FindObj(N, 0)->GetObj()->XrefAdd();
  L.File.Save();
  std::string Update = Tail(L.Text(), Base);
  EXPECT_NE(Update.find("xref\r\n3 2\r\n"), std::string::npos);
  EXPECT_NE(Update.find("\r\n7 1\r\n"), std::string::npos);
  if (HaveQpdf()) {
    EXPECT_TRUE(QpdfAccepts(L.Text()));
  }

  // Object 1 directly follows entry 0, the head of the free list, so the subsection starts at 0
  // and counts two entries. In the update above, 3 is not adjacent to 0 and no such entry is
  // expected.
  TLoaded L1(Base);
  L1.File.FindObj(1, 0)->GetObj()->XrefAdd();
  L1.File.Save();
  EXPECT_NE(L1.Text().find("xref\r\n0 2\r\n0000000000 65535 f\r\n"), std::string::npos);
}

TEST(PdfWriter, ObjectMarkedTwiceIsWrittenOnce) {
  std::string Base = BuildClassic(SmallDocument());
  TLoaded L(Base);
  TOmPDFIndirect* Obj = L.File.FindObj(2, 0)->GetObj();
  Obj->XrefAdd();
  Obj->XrefAdd();
  L.File.Save();
  std::string Update = Tail(L.Text(), Base);
  // Equal first and last positions rule out a second copy of the object; the next check shows that
  // its entry is in the table with a count of one.
  EXPECT_EQ(Update.find("2 0 obj"), Update.rfind("2 0 obj"));
  EXPECT_NE(Update.find("xref\r\n2 1\r\n"), std::string::npos);
}

TEST(PdfWriter, ChangedValuesAreRegeneratedAndLocatable) {
  std::string Base = BuildClassic(SmallDocument());
  TLoaded L(Base);
  TOmPDFIndirect* Obj = L.File.FindObj(2, 0)->GetObj();
  auto* D = static_cast<TOmPDFDictionary*>(Obj->GetObj());
  // The value is added in memory only. XrefAdd on the owning indirect object is what brings the
  // changed dictionary into the update.
  D->AddString("Marker", "locate me", false, seBinary);
  Obj->XrefAdd();
  L.File.Save();
  auto* M = D->GetItemByName("Marker");
  // Offsets are relative to the enclosing object, so the place in the file is the sum over the
  // three levels: indirect object, dictionary, value. They are read after Save because they have
  // to describe the regenerated bytes, not the ones first loaded.
  int64_t Abs = Obj->GetOffset() + D->GetOffset() + M->GetOffset();
  EXPECT_EQ(L.Text().substr(static_cast<size_t>(Abs), static_cast<size_t>(M->GetSize())), "(locate me)");
  // Loading the result again shows that the new value is found through the cross-reference data
  // too, not only at the computed place.
  TLoaded Again(L.Text());
  EXPECT_EQ(StringOf(GetStringObjectFromDictionary(static_cast<TOmPDFDictionary*>(Again.Content(2)), "Marker",
                                                   false)),
            "locate me");
}

TEST(PdfWriter, CrossReferenceStreamUpdate) {
  // A file whose newest section is a cross-reference stream is updated with one, carrying real
  // generations, free entries as type 0 and widths sized to the data.
  std::string Head = "%PDF-1.5\n";
  std::string Body;
  auto Objs = SmallDocument();
  Objs.push_back({5, "(unused)"});
  // Generation 2 makes the test notice a writer that puts 0 in the generation column.
  Objs.push_back({6, "(gen two)", 2});
  std::vector<std::pair<int, int64_t>> Offs;
  for (auto& O : Objs) {
    // Each offset counts the header as well: the first object starts at 9, right after the nine
    // bytes of Head.
    Offs.push_back({O.Num, static_cast<int64_t>(Head.size() + Body.size())});
    Body += Format("%d %d obj\n", O.Num, O.Gen) + O.Body + "\nendobj\n";
  }
  int64_t X = static_cast<int64_t>(Head.size() + Body.size());
  std::string Rows, Index;
  // Every object gets its own Index pair "N 1" and one four-byte row matching /W [1 2 1]: type 1,
  // offset in two bytes with the high one first, generation. Offset 300 (0x012C) with generation 0
  // gives 01 01 2C 00. Two bytes limit the offsets to 65535.
  for (auto& [N, O] : Offs) {
    Index += Format("%d 1 ", N);
    Rows +=
        std::string{'\x01', static_cast<char>(O >> 8), static_cast<char>(O & 0xFF), N == 6 ? '\x02' : '\0'};
  }
  // The cross-reference stream is object 7 and lists itself, at offset X. That makes 7 the highest
  // number and /Size 8.
  Index += "7 1";
  Rows += std::string{'\x01', static_cast<char>(X >> 8), static_cast<char>(X & 0xFF), '\0'};
  TBytes Packed = ZlibCompress(BytesOf(Rows));
  std::string Base =
      Head + Body +
      Format("7 0 obj\n<< /Type /XRef /Size 8 /W [1 2 1] /Index [%s] /Root 1 0 R /Filter /FlateDecode "
             "/Length %d >>\nstream\n",
             Index, static_cast<int64_t>(Packed.size())) +
      StringOf(Packed) + Format("\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n", X);
  TLoaded L(Base);
  // The hand-made stream must be read as it stands. If the loader had rebuilt the table instead,
  // the checks below would say nothing about updating a stream section.
  ASSERT_TRUE(L.File.GetXRefStreamsUsed());
  ASSERT_FALSE(L.File.GetXRefRebuilded());
  L.File.FindObj(6, 2)->GetObj()->XrefAdd();
  L.File.FindObj(5, 0)->GetObj()->XrefFree();
  L.File.Save();
  std::string Update = Tail(L.Text(), Base);
  // The changed entries 5 and 6 are separate pairs here although they are consecutive. Number 8 is
  // the update's own cross-reference stream, the next one after 7, which raises /Size to 9.
  EXPECT_NE(Update.find("/Index [5 1 6 1 8 1]"), std::string::npos) << Update;
  EXPECT_NE(Update.find("/Size 9"), std::string::npos);
  TLoaded Again(L.Text());
  EXPECT_FALSE(Again.File.GetXRefRebuilded());
  EXPECT_EQ(Again.File.GetXRefEntry(6, 2)->Ofs, L.File.FindObj(6, 2)->GetObj()->GetOffset());
  EXPECT_EQ(Again.File.GetXRefEntry(5, 0)->Ofs, 0); // freed: type 0
  // Object 4 was not touched, so its entry has to come from the older section with its old offset.
  // Index 3 is object 4 because the list starts at object 1.
  EXPECT_EQ(Again.File.GetXRefEntry(4, 0)->Ofs, Offs[3].second);
  auto* W = GetArrayObjectFromDictionary(Again.File.GetTrailer(), "W", true);
  // Two bytes reach 65535. The file size serves as the bound for the offsets, so a longer file
  // calls for a three-byte column.
  int64_t NeededForOffset = L.Text().size() > 65535 ? 3 : 2;
  EXPECT_EQ(static_cast<TOmPDFReal*>(W->GetItem(1))->GetIntValue(), NeededForOffset);
  if (HaveQpdf()) {
    EXPECT_TRUE(QpdfAccepts(L.Text()));
  }
}

TEST(PdfWriter, HybridUpdateLayout) {
  auto Objs = SmallDocument();
  std::string Out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
  // Five slots let the object numbers 1 to 4 serve as indexes directly; slot 0 stays unused.
  std::vector<int64_t> Ofs(5);
  for (auto& O : Objs) {
    Ofs[static_cast<size_t>(O.Num)] = static_cast<int64_t>(Out.size());
    Out += Format("%d 0 obj\n", O.Num) + O.Body + "\nendobj\n";
  }
  int64_t Stm = static_cast<int64_t>(Out.size());
  // Two uncompressed rows of four bytes, hence /Length 8: object 4, then the stream itself as
  // object 5. These two numbers are left out of the classic table below.
  std::string Rows =
      std::string{'\x01', static_cast<char>(Ofs[4] >> 8), static_cast<char>(Ofs[4] & 0xFF), '\0',
                  '\x01', static_cast<char>(Stm >> 8),    static_cast<char>(Stm & 0xFF),    '\0'};
  Out += Format("5 0 obj\n<< /Type /XRef /Size 6 /W [1 2 1] /Index [4 2] /Length 8 >>\nstream\n") + Rows +
         "\nendstream\nendobj\n";
  int64_t X = static_cast<int64_t>(Out.size());
  // The table covers 0 to 3 only. Object 4 can be found solely through the stream that /XRefStm in
  // the trailer points to, which is what makes the file a hybrid.
  Out += "xref\n0 4\n0000000000 65535 f\r\n";
  for (int N = 1; N <= 3; ++N) Out += Format("%010d 00000 n\r\n", Ofs[static_cast<size_t>(N)]);
  Out += Format("trailer\n<< /Size 6 /Root 1 0 R /XRefStm %d >>\nstartxref\n%d\n%%%%EOF\n", Stm, X);
  TLoaded L(Out);
  ASSERT_TRUE(L.File.GetHybrid());
  L.File.FindObj(2, 0)->GetObj()->XrefAdd();
  L.File.Save();
  std::string Update = Tail(L.Text(), Out);
  // The positions check the order of the update: the stream object comes before the first table,
  // and the text from the second match on still holds an empty "0 0" subsection and an /XRefStm
  // key.
  size_t S = Update.find("/Type /XRef");
  size_t T1 = Update.find("xref\r\n");
  size_t T2 = Update.find("xref\r\n", T1 + 1);
  ASSERT_NE(S, std::string::npos);
  ASSERT_NE(T2, std::string::npos);
  EXPECT_LT(S, T1);
  EXPECT_NE(Update.find("00000 65535 f"), std::string::npos);
  EXPECT_NE(Update.substr(T2).find("0 0\r\n"), std::string::npos);
  EXPECT_NE(Update.substr(T2).find("/XRefStm"), std::string::npos);
  TLoaded Again(L.Text());
  EXPECT_FALSE(Again.File.GetXRefRebuilded());
  // Object 4 is listed only in the base's stream and object 2 was rewritten in the update, so
  // loading both needs the old and the new sections to be followed.
  EXPECT_NE(Again.Content(4), nullptr);
  EXPECT_NE(Again.Content(2), nullptr);
  if (HaveQpdf()) {
    EXPECT_TRUE(QpdfAccepts(L.Text()));
  }
}

TEST(PdfWriter, FullRewriteSingleSection) {
  // Numbers 3 and 4 are missing on purpose, so that a table running from 0 to 5 has a gap to fill.
  std::vector<TPdfObj> Objs = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                               {2, "<< /Type /Pages /Kids [5 0 R] /Count 1 >>"},
                               {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"}};
  // The extra trailer keys refer to sections of the old layout. A rewritten file has one section,
  // so the checks below demand that neither key is copied.
  std::string Base = BuildClassic(Objs, " /XRefStm 12 /Prev 3");
  TLoaded L(Base);
  L.File.SetAssembleType(atReassemble);
  L.File.Save();
  std::string Text = L.Text();
  EXPECT_EQ(Text.substr(0, 9), "%PDF-1.7\n");
  size_t X = Text.find("xref\r\n0 6\r\n0000000000 65535 f\r\n");
  ASSERT_NE(X, std::string::npos);
  // The entry of object 2 ends in "n", then come two free entries for 3 and 4, and the last "00"
  // begins the offset of object 5.
  EXPECT_NE(Text.find(" n\r\n0000000000 65535 f\r\n0000000000 65535 f\r\n00"), std::string::npos);
  EXPECT_EQ(Text.find("/XRefStm"), std::string::npos);
  EXPECT_EQ(Text.find("/Prev"), std::string::npos);
  EXPECT_NE(Text.find("/Size 6"), std::string::npos);
  if (HaveQpdf()) {
    EXPECT_TRUE(QpdfAccepts(Text));
  }
}

TEST(PdfWriter, FullRewriteWithFarApartNumbersStaysSmall) {
  std::vector<TPdfObj> Objs = {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                               {2, "<< /Type /Pages /Kids [] /Count 0 >>"}};
  std::string Base = BuildClassic(Objs);
  // A hostile file defines object 2000000000 as well.
  Base.insert(Base.find("xref"), "2000000000 0 obj\n(far)\nendobj\n");
  // Exactly three characters are replaced, so this relies on the table's offset having three
  // digits, that is, lying between 100 and 999.
  Base.replace(Base.rfind("startxref\n") + 10, 3, "999"); // force a rebuild that finds it
  TLoaded L(Base);
  ASSERT_NE(L.File.FindObj(2000000000, 0), nullptr);
  L.File.SetAssembleType(atReassemble);
  L.File.Save();
  // With 20 bytes for each entry, a table filled from 0 to 2000000000 would take about 40 GB. The
  // small limit shows that the gap is not padded as it is in the test above.
  EXPECT_LT(L.Text().size(), 2000u);
  TLoaded Again(L.Text());
  EXPECT_FALSE(Again.File.GetXRefRebuilded());
  EXPECT_NE(Again.Content(2000000000), nullptr);
}

TEST(PdfWriter, FullRewriteOfObjectStreamsAndDamagedFiles) {
  // Each input is rewritten and loaded again; the result must no longer ask for reassembling,
  // whatever the state of the source.
  for (const char* Name : {"objstm.pdf", "bad_startxref.pdf", "short_length.pdf", "lf_entries.pdf"}) {
    TLoaded L(StringOf(ReadFileBytes(std::string(ZQ_TEST_DATA_DIR) + "/pdf/" + Name)));
    L.File.SetAssembleType(atReassemble);
    L.File.Save();
    TLoaded Again(L.Text());
    EXPECT_FALSE(Again.File.GetPromptReassemble()) << Name;
    if (HaveQpdf()) {
      EXPECT_TRUE(QpdfAccepts(L.Text())) << Name;
    }
  }
}

TEST(PdfWriter, ReplacedStreamContentUpdatesLength) {
  std::string Base = BuildClassic(SmallDocument());
  TLoaded L(Base);
  auto* S = static_cast<TOmPDFStream*>(L.Content(4));
  S->SetStream(BytesOf("0 0 m 10 10 l S"));
  CompressStream(S, true);
  // Replacing the content changes only the loaded object. The mark makes Save append it, with a
  // dictionary that must fit the new compressed length.
  L.File.FindObj(4, 0)->GetObj()->XrefAdd();
  L.File.Save();
  TLoaded Again(L.Text());
  auto* S2 = static_cast<TOmPDFStream*>(Again.Content(4));
  // The 15 bytes that were set come back followed by CR LF, so the expected text is 17 bytes long.
  EXPECT_EQ(StringOf(S2->GetDecompressedStream()), "0 0 m 10 10 l S\r\n");
  if (HaveQpdf()) {
    EXPECT_TRUE(QpdfAccepts(L.Text()));
  }
}

} // namespace

namespace {

// A full rewrite into a stream of the caller's, leaving the source as it is (the way the command
// line does it); the file may then free each object once written.
std::string RewriteKeepingSource(TLoaded& AL) {
  // The handler set below refers to this local stream and stays installed on AL after the return,
  // so AL must not be saved again without setting another handler.
  TMemoryStream Out;
  AL.File.SetAssembleType(atReassemble);
  AL.File.SetKeepReassembledInTemporary(true);
  AL.File.SetOnCreateTemporaryStream([&](TOmPDFFile&, TStream*& AStream, bool& AFreeOnClose) {
    AStream = &Out;
    // Out lives on the stack, so the file must not delete it when it closes the stream.
    AFreeOnClose = false;
  });
  AL.File.Save();
  return StringOf(Out.GetData());
}

// The ordinary rewrite, where the result is read back from the loaded file itself. It gives the
// reference bytes for RewriteKeepingSource.
std::string Rewrite(const std::string& AData) {
  TLoaded L(AData);
  L.File.SetAssembleType(atReassemble);
  L.File.Save();
  return L.Text();
}

} // namespace

TEST(PdfWriter, FullRewriteDropsObjectStreamsWhoseMembersAreWrittenPlain) {
  std::string Source = StringOf(ReadFileBytes(std::string(ZQ_TEST_DATA_DIR) + "/pdf/objstm.pdf"));
  // The source is loaded separately from the copy that Rewrite changes, so its entries still tell
  // which objects were stored in object streams.
  TLoaded Src(Source);
  ASSERT_TRUE(Src.File.GetContainsObjectStreams());
  std::string Text = Rewrite(Source);
  // Neither the object streams nor the cross-reference stream are carried over.
  EXPECT_EQ(Text.find("/ObjStm"), std::string::npos);
  // This text also matches "/XRefStm", so a leftover pointer to a stream section would be caught
  // as well.
  EXPECT_EQ(Text.find("/XRef"), std::string::npos);
  TLoaded Out(Text);
  EXPECT_FALSE(Out.File.GetContainsObjectStreams());
  EXPECT_FALSE(Out.File.GetPromptReassemble());
  // Every object of the document is there with the same value.
  int Members = 0;
  for (TOmPDFRef* R : Src.File.GetRoot().Sorted()) {
    TOmPDFXrefEntry* E = Src.File.GetXRefEntry(R->GetObjNumber(), R->GetGenNumber());
    ASSERT_NE(E, nullptr);
    // Only members of object streams are compared, as those are the ones that had to be unpacked
    // and written as plain objects.
    if (E->GetEntryType() != etObjStream) continue;
    ++Members;
    TOmPDFObject* A = Src.Content(R->GetObjNumber());
    TOmPDFObject* B = Out.Content(R->GetObjNumber());
    ASSERT_NE(A, nullptr);
    ASSERT_NE(B, nullptr) << R->GetObjNumber();
    EXPECT_EQ(A->DataString(), B->DataString()) << R->GetObjNumber();
  }
  // Without this count the loop could pass without having compared anything.
  EXPECT_GT(Members, 0);
  if (HaveQpdf()) {
    EXPECT_TRUE(QpdfAccepts(Text));
  }
}

TEST(PdfWriter, FullRewriteFreeingWrittenObjectsWritesTheSameBytes) {
  // Object 4's Length lives in object 3, written (and freed) before 4 is loaded; object 6 is
  // followed again after the rewrite.
  std::vector<TPdfObj> Objs = {{1, "<< /Type /Catalog /Pages 2 0 R /Extra 6 0 R >>"},
                               {2, "<< /Type /Pages /Kids [5 0 R] /Count 1 >>"},
                               {3, "9"},
                               {4, "<< /Length 3 0 R >>\nstream\nBT ET q Q\nendstream"},
                               {5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>"},
                               {6, "[1 2 (three) << /Four 4 >>]"}};
  std::string Classic = BuildClassic(Objs);
  std::string ObjStm = StringOf(ReadFileBytes(std::string(ZQ_TEST_DATA_DIR) + "/pdf/objstm.pdf"));
  for (const std::string& Source : {Classic, ObjStm}) {
    std::string Plain = Rewrite(Source);
    TLoaded L(Source);
    // Freeing objects along the way must not show in the result, so the two ways of saving are
    // compared byte for byte.
    EXPECT_EQ(RewriteKeepingSource(L), Plain);
    // Freed objects load again from the untouched source.
    auto* Catalog = dynamic_cast<TOmPDFDictionary*>(ResolveItem(L.File.GetTrailer(), "Root"));
    ASSERT_NE(Catalog, nullptr) << Source.size();
    EXPECT_EQ(GetNameObjectFromDictionary(Catalog, "Type", "", false), "Catalog");
  }
  // A fresh load is used so that object 6, reached from the catalog by /Extra, is looked up by
  // number after being written, without the lookups of the loop above.
  TLoaded L(Classic);
  RewriteKeepingSource(L);
  ASSERT_NE(L.Content(6), nullptr);
  EXPECT_EQ(L.Content(6)->DataString(), "[1 2 (three) << /Four 4 >>]");
}
