// Hostile files: inputs built to exhaust the stack, to make the rebuild quadratic or to overflow
// offset arithmetic. Each must load (or fail with the engine's own error) with bounded work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include "pdf_test_util.h"

using namespace zq;
using namespace zq::test;

namespace {

// Counts the bytes the engine reads, the measure of its work on a file.
class TCountingStream : public TMemoryStream {
public:
  explicit TCountingStream(TBytes AData) : TMemoryStream(std::move(AData)) {}
  size_t Read(void* ABuffer, size_t ACount) override {
    size_t Got = TMemoryStream::Read(ABuffer, ACount);
    FRead += Got;
    return Got;
  }
  uint64_t BytesRead() const noexcept { return FRead; }

private:
  uint64_t FRead = 0;
};

// Loads and touches every object; only the engine's errors may come out.
void LoadAll(const std::string& AData) {
  try {
    TLoaded L(AData);
    for (auto* R : L.File.GetRoot().Sorted()) {
      try {
        R->GetObj();
      } catch (const EFerrotypeError&) {
      }
    }
  } catch (const EFerrotypeError&) {
  }
}

std::string Repeat(const std::string& AUnit, size_t ACount) {
  std::string Out;
  Out.reserve(AUnit.size() * ACount);
  for (size_t I = 0; I < ACount; ++I) Out += AUnit;
  return Out;
}

} // namespace

// "obj", "xref" and "trailer" inside a value used to start a new structure at depth 0, so a run
// of them recursed past any nesting limit.
TEST(PdfHostile, StructureKeywordsInsideValuesDoNotRecurse) {
  const std::string kRuns[] = {Repeat("[obj ", 8000), Repeat("<</A obj ", 8000), Repeat("obj ", 8000),
                               Repeat("trailer ", 8000), Repeat("[xref ", 8000)};
  for (const auto& Run : kRuns) {
    SCOPED_TRACE(Run.substr(0, 12));
    // Inside an object of a sound file, and in a file that needs a rebuild.
    std::string Data = BuildClassic(SmallDocument());
    Data.insert(Data.find("2 0 obj"), "5 0 obj\n" + Run + "\nendobj\n");
    LoadAll(Data);
    LoadAll("%PDF-1.7\n1 0 obj\n" + Run + "\nendobj\n");
    TMemoryStream S;
    TOmPDFFile F(&S);
    EXPECT_THROW(F.ParseValue(BytesOf(Run)), EOmPDFParseError);
  }
  // A sound file still reads its trailer and objects.
  TLoaded L(BuildClassic(SmallDocument()));
  EXPECT_FALSE(L.File.GetXRefRebuilded());
  EXPECT_NE(L.Content(4), nullptr);
}

// Each stream's Length refers to the next stream object: loading one loads the next while it is
// still being read.
TEST(PdfHostile, ChainOfIndirectLengthsIsBounded) {
  constexpr int kChain = 7500;
  std::vector<TPdfObj> Objs = SmallDocument();
  for (int N = 5; N < 5 + kChain; ++N)
    Objs.push_back({N, Format("<< /Length %d 0 R >>\nstream\nabcdef\nendstream", N + 1)});
  Objs.push_back({5 + kChain, "<< /Length 6 >>\nstream\nabcdef\nendstream"});
  TLoaded L(BuildClassic(Objs));
  // Whatever order they load in, every stream ends up with its six bytes.
  for (int N : {5, 6, 1000, 4 + kChain, 5 + kChain}) {
    auto* S = dynamic_cast<TOmPDFStream*>(L.Content(N));
    ASSERT_NE(S, nullptr) << N;
    EXPECT_EQ(StringOf(S->GetDecompressedStream()), "abcdef") << N;
  }
}

// A rebuild meets many "stream" keywords whose content end has to be searched for; each search
// used to run to the end of the file.
TEST(PdfHostile, RebuildStaysLinearInTheFileSize) {
  // The first layout at 10 MB, the others smaller to keep the suite quick.
  const size_t kSizes[] = {10u << 20, 2u << 20, 2u << 20, 2u << 20, 2u << 20,
                           2u << 20,  2u << 20, 2u << 20, 2u << 20};
  const std::function<std::string(int)> kUnits[] = {
      // No endstream anywhere.
      [](int N) { return Format("%d 0 obj\n<< >>\nstream\n", N) + std::string(40, 'x') + "\n"; },
      // A Length far too long, and endstream without endobj after it.
      [](int N) {
        return Format("%d 0 obj\n<< /Length 99999999 >>\nstream\nxyz\nendstream\n", N) +
               std::string(20, 'y') + "\n";
      },
      // A stream cut short before each object.
      [](int N) { return Format("%d 0 obj\n<< /Length 3 >>\nstream\nab", N); },
      // Garbage between objects: stray keywords, open arrays and dictionaries.
      [](int) { return std::string("x\n[x<<x "); },
      // Objects that fail to parse, shallow and deeply nested.
      [](int N) { return Format("%d 0 obj [x\n", N); },
      [](int N) { return Format("%d 0 obj ", N) + std::string(200, '[') + "x\n"; },
      // Trailers and tables without end.
      [](int) {
        return std::string("trailer<</Root 1 0 R>>\nxref\n0 1\n0000000000 65535 f \ntrailer<<>>\n");
      },
      // Every stream followed by startxref, each taken for a cross-reference stream.
      [](int N) { return Format("%d 0 obj<</Type/XRef/W[1 1 1]>>stream\nendstream endobj startxref\n", N); },
      // Numbers only.
      [](int N) { return Format("%d %d ", N, N); }};
  ASSERT_EQ(std::size(kSizes), std::size(kUnits));
  for (size_t K = 0; K < std::size(kUnits); ++K) {
    std::string Data = "%PDF-1.7\n";
    for (int N = 1; Data.size() < kSizes[K]; ++N) Data += kUnits[K](N);
    Data += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    TCountingStream Stream(BytesOf(Data));
    const auto Start = std::chrono::steady_clock::now();
    const std::clock_t CpuStart = std::clock();
    try {
      TOmPDFFile File(&Stream);
      File.Load();
      EXPECT_TRUE(File.GetXRefRebuilded());
    } catch (const EFerrotypeError&) {
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const double Cpu = static_cast<double>(std::clock() - CpuStart) / CLOCKS_PER_SEC;
    std::printf("rebuild of %zu bytes: %.3f s (%.3f s CPU), %llu bytes read\n", Data.size(), Seconds, Cpu,
                static_cast<unsigned long long>(Stream.BytesRead()));
    // The work bound: a few passes over the file, never one per stream.
    EXPECT_LT(Stream.BytesRead(), 8 * static_cast<uint64_t>(Data.size()));
  }
}

// startxref, Prev and XRefStm near INT64_MAX with bytes before the header: the sum with the
// header offset does not fit, which is a broken chain.
TEST(PdfHostile, OffsetsThatOverflowWithTheHeaderOffsetRebuild) {
  const std::string kMax = "9223372036854775807";
  std::string Sound = BuildClassic(SmallDocument());
  std::string Start = Sound;
  Start.replace(Start.rfind("startxref\n") + 10, Start.find("\n%%EOF") - Start.rfind("startxref\n") - 10,
                kMax);
  const std::string kFiles[] = {Start, BuildClassic(SmallDocument(), " /Prev " + kMax),
                                BuildClassic(SmallDocument(), " /XRefStm " + kMax)};
  for (const auto& F : kFiles) {
    TLoaded L("JUNK\n" + F);
    EXPECT_EQ(L.File.GetHeaderOffset(), 5);
    EXPECT_NE(L.Content(4), nullptr);
  }
}
