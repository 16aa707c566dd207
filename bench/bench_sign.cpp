// Signing benchmarks, each against peers on the same inputs in the same run (inputs made by the
// shared gen_pdfs.py; its *_field.pdf variants carry the empty field that mutool sign needs, and
// every tool signs those):
//  - a 200 MB PDF of raw images: quillet-cli sign against mutool sign, pdfsig -add-signature, and
//    the physical limit cp + sha256sum of the same file, with the peak memory of each;
//  - a 200,000-object PDF, classic table and object streams: quillet-cli sign against mutool sign.
// Keys are made by openssl (and imported into an NSS database for pdfsig) in $TMPDIR; everything is
// removed afterwards. An argument limits the run to one group: "large" or "many".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "common/ZQStrUtils.h"

using namespace zq;
using namespace zq::bench;

int main(int argc, char** argv) {
  const std::string Only = argc > 1 ? argv[1] : "";
  auto Want = [&](const char* AGroup) { return Only.empty() || Only == AGroup; };
  const char* Tmp = std::getenv("TMPDIR");
  const std::filesystem::path Dir =
      std::filesystem::path(Tmp && *Tmp ? Tmp : "/tmp") / Format("qlt-bench-sign-%d", ::getpid());
  std::filesystem::create_directories(Dir);
  const std::string Cli = ZQ_QUILLET_CLI;
  auto P = [&](const char* AName) { return (Dir / AName).string(); };

  Spawn({"python3", std::string(ZQ_SHARED_DIR) + "/bench/gen_pdfs.py", Dir.string()});
  const std::string D = Dir.string();
  Spawn(
      {"sh", "-c",
       "cd '" + D +
           "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Bench Root' "
           "-days 2 -addext basicConstraints=critical,CA:true 2>/dev/null"
           " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=Bench Signer' "
           "2>/dev/null"
           " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days "
           "2 "
           "2>/dev/null"
           " && openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -name bench -out "
           "signer.p12 "
           "-passout pass:bench && printf bench > pw.txt"
           " && mkdir nss && certutil -N -d sql:nss --empty-password"
           " && pk12util -i signer.p12 -d sql:nss -W bench >/dev/null"});
  // The peers do not fsync their output; --no-sync makes ours do the same work.
  // Ours prints a summary; the shell execs it with standard output discarded (no extra process).
  auto Ours = [&](const std::string& AIn) {
    return std::vector<std::string>{"sh", "-c",
                                    "exec '" + Cli + "' sign '" + AIn + "' '" + P("ours.pdf") + "' --cert '" +
                                        P("signer.p12") + "' --password-file '" + P("pw.txt") +
                                        "' --no-sync >/dev/null"};
  };
  auto Mutool = [&](const std::string& AIn) {
    return std::vector<std::string>{"mutool", "sign",        "-s", P("signer.p12"), "-P", "bench",
                                    "-o",     P("peer.pdf"), AIn};
  };
  const std::vector<std::string> Outputs = {P("ours.pdf"), P("peer.pdf")};

  if (Want("large")) {
    const std::string In = P("large_field.pdf");
    auto [O1, M1] = Compare(Ours(In), Mutool(In), Outputs, 3);
    Report("sign 200 MB, vs mutool sign", O1.Seconds, M1.Seconds, "s");
    Report("sign 200 MB, vs mutool sign, peak memory", O1.PeakMiB, M1.PeakMiB, "MiB");
    auto [O2, S2] = Compare(
        Ours(In),
        {"pdfsig", "-add-signature", "-nssdir", "sql:" + P("nss"), "-nick", "bench", In, P("peer.pdf")},
        Outputs, 3);
    Report("sign 200 MB, vs pdfsig -add-signature", O2.Seconds, S2.Seconds, "s");
    Report("sign 200 MB, vs pdfsig -add-signature, peak memory", O2.PeakMiB, S2.PeakMiB, "MiB");
    auto [O3, L3] =
        Compare(Ours(In),
                {"sh", "-c",
                 "cp '" + In + "' '" + P("peer.pdf") + "' && sha256sum '" + P("peer.pdf") + "' >/dev/null"},
                Outputs, 3);
    Report("sign 200 MB, vs cp + sha256sum (the physical limit)", O3.Seconds, L3.Seconds, "s");
    Report("sign 200 MB, vs cp + sha256sum, peak memory", O3.PeakMiB, L3.PeakMiB, "MiB");
  }
  for (const char* N : {"large.pdf", "large_field.pdf", "ours.pdf", "peer.pdf"})
    std::filesystem::remove(P(N));

  if (Want("many")) {
    auto [O1, M1] = Compare(Ours(P("many_field.pdf")), Mutool(P("many_field.pdf")), Outputs, 3);
    Report("sign 200000 objects, classic xref, vs mutool sign", O1.Seconds, M1.Seconds, "s");
    Report("sign 200000 objects, classic xref, peak memory", O1.PeakMiB, M1.PeakMiB, "MiB");
    Spawn({"qpdf", "--object-streams=generate", P("many_field.pdf"), P("many_field_objstm.pdf")});
    auto [O2, M2] = Compare(Ours(P("many_field_objstm.pdf")), Mutool(P("many_field_objstm.pdf")), Outputs, 3);
    Report("sign 200000 objects, object streams, vs mutool sign", O2.Seconds, M2.Seconds, "s");
    Report("sign 200000 objects, object streams, peak memory", O2.PeakMiB, M2.PeakMiB, "MiB");
  }
  std::filesystem::remove_all(Dir);
  return 0;
}
