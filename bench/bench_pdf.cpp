// PDF engine benchmarks, each against a peer on the same input in the same run:
//  - full rewrite of a 200,000-object file (classic table, then object streams): quillet-cli
//    rewrite --full against qpdf IN OUT;
//  - no-change incremental update of a 1 GB file with large streams: quillet-cli rewrite
//    --incremental against cp, with the peak memory of both.
// Inputs are generated into $TMPDIR and removed afterwards. Prints one line per comparison:
// "<what>: ours <x> <unit>, peer <y> <unit>, ratio <r>". An argument limits the run to one group:
// "classic", "objstm" or "incremental".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"

using namespace zq;
using namespace zq::bench;

namespace {

// A file with AObjects small objects, all reachable from the catalog, and a classic table.
void WriteManyObjects(const std::string& APath, int AObjects) {
  TFileStream F(APath, TFileMode::fmCreate);
  std::vector<int64_t> Offsets;
  auto Obj = [&](const std::string& ABody) {
    Offsets.push_back(F.GetPosition());
    F.WriteString(Format("%d 0 obj\n", static_cast<int64_t>(Offsets.size())) + ABody + "\nendobj\n");
  };
  F.WriteString("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  const int First = 5;
  Obj("<< /Type /Catalog /Pages 2 0 R /Things 4 0 R >>");
  Obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  Obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  std::string Things = "[";
  for (int I = 0; I < AObjects; ++I) Things += Format("%d 0 R ", First + I);
  Obj(Things + "]");
  for (int I = 0; I < AObjects; ++I)
    Obj(Format("<< /Type /Thing /N %d /Next %d 0 R /Box [0 0 %d 10.5] /Name (thing %d) >>", I,
               First + (I + 1) % AObjects, I % 1000, I));
  int64_t X = F.GetPosition();
  std::string Table = Format("xref\n0 %d\n0000000000 65535 f\r\n", static_cast<int64_t>(Offsets.size()) + 1);
  for (int64_t O : Offsets) Table += Format("%010d 00000 n\r\n", O);
  F.WriteString(Table);
  F.WriteString(Format("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n",
                       static_cast<int64_t>(Offsets.size()) + 1, X));
  F.Flush();
}

// About ATotal bytes in streams of 16 MiB each.
void WriteLargeStreams(const std::string& APath, int64_t ATotal) {
  TFileStream F(APath, TFileMode::fmCreate);
  const int64_t Chunk = 16 << 20;
  const int Streams = static_cast<int>(ATotal / Chunk);
  std::vector<int64_t> Offsets;
  F.WriteString("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  auto Begin = [&]() {
    Offsets.push_back(F.GetPosition());
    F.WriteString(Format("%d 0 obj\n", static_cast<int64_t>(Offsets.size())));
  };
  Begin();
  F.WriteString("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  Begin();
  F.WriteString("<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n");
  Begin();
  std::string Contents = "[";
  for (int I = 0; I < Streams; ++I) Contents += Format("%d 0 R ", 4 + I);
  F.WriteString("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + Contents +
                "] >>\nendobj\n");
  TBytes Data(static_cast<size_t>(Chunk));
  uint32_t X = 1;
  for (auto& B : Data) B = static_cast<uint8_t>((X = X * 1664525u + 1013904223u) >> 24);
  for (int I = 0; I < Streams; ++I) {
    Begin();
    F.WriteString(Format("<< /Length %d >>\nstream\n", Chunk));
    Data[0] = static_cast<uint8_t>(I);
    F.WriteBuffer(Data);
    F.WriteString("\nendstream\nendobj\n");
  }
  int64_t Xref = F.GetPosition();
  std::string Table = Format("xref\n0 %d\n0000000000 65535 f\r\n", static_cast<int64_t>(Offsets.size()) + 1);
  for (int64_t O : Offsets) Table += Format("%010d 00000 n\r\n", O);
  F.WriteString(Table);
  F.WriteString(Format("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n",
                       static_cast<int64_t>(Offsets.size()) + 1, Xref));
  F.Flush();
}

} // namespace

int main(int argc, char** argv) {
  const std::string Only = argc > 1 ? argv[1] : "";
  auto Want = [&](const char* AGroup) { return Only.empty() || Only == AGroup; };
  const char* Tmp = std::getenv("TMPDIR");
  std::filesystem::path Dir =
      std::filesystem::path(Tmp && *Tmp ? Tmp : "/tmp") / Format("qlt-bench-%d", ::getpid());
  std::filesystem::create_directories(Dir);
  const std::string Cli = ZQ_QUILLET_CLI;
  auto P = [&](const char* AName) { return (Dir / AName).string(); };

  if (Want("classic") || Want("objstm")) InChild([&] { WriteManyObjects(P("many.pdf"), 200000); });
  if (Want("classic")) {
    // The peers do not fsync their output; --no-sync makes ours do the same work.
    auto [O1, P1] = Compare({Cli, "rewrite", P("many.pdf"), P("ours.pdf"), "--full", "--no-sync"},
                            {"qpdf", P("many.pdf"), P("peer.pdf")}, {P("ours.pdf"), P("peer.pdf")}, 3);
    Report("full rewrite, 200000 objects, classic xref", O1.Seconds, P1.Seconds, "s");
    Report("full rewrite, 200000 objects, classic xref, peak memory", O1.PeakMiB, P1.PeakMiB, "MiB");
  }
  if (Want("objstm")) {
    Spawn({"qpdf", "--object-streams=generate", P("many.pdf"), P("many-os.pdf")});
    auto [O2, P2] = Compare({Cli, "rewrite", P("many-os.pdf"), P("ours.pdf"), "--full", "--no-sync"},
                            {"qpdf", P("many-os.pdf"), P("peer.pdf")}, {P("ours.pdf"), P("peer.pdf")}, 3);
    Report("full rewrite, 200000 objects, object streams", O2.Seconds, P2.Seconds, "s");
    Report("full rewrite, 200000 objects, object streams, peak memory", O2.PeakMiB, P2.PeakMiB, "MiB");
  }
  for (const char* N : {"many.pdf", "many-os.pdf", "ours.pdf", "peer.pdf"}) std::filesystem::remove(P(N));
  if (!Want("incremental")) {
    std::filesystem::remove_all(Dir);
    return 0;
  }

  InChild([&] { WriteLargeStreams(P("large.pdf"), int64_t(1) << 30); });
  auto [O3, P3] = Compare({Cli, "rewrite", P("large.pdf"), P("ours.pdf"), "--incremental", "--no-sync"},
                          {"cp", P("large.pdf"), P("peer.pdf")}, {P("ours.pdf"), P("peer.pdf")}, 4);
  Report("incremental no-change update, 1 GiB", O3.Seconds, P3.Seconds, "s");
  Report("incremental no-change update, 1 GiB, peak memory", O3.PeakMiB, P3.PeakMiB, "MiB");
  // The default, durable form syncs the output before renaming it; so does the peer here.
  auto [O4, P4] = Compare({Cli, "rewrite", P("large.pdf"), P("ours.pdf"), "--incremental"},
                          {"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", P("large.pdf"), P("peer.pdf")},
                          {P("ours.pdf"), P("peer.pdf")}, 2);
  Report("incremental no-change update, 1 GiB, with fsync (peer: cp + sync)", O4.Seconds, P4.Seconds, "s");
  std::filesystem::remove_all(Dir);
  return 0;
}
