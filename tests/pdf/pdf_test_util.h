#pragma once

// Builders of small PDF files for the engine's tests.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "pdf/ZQPDFCore.h"

namespace zq::test {

struct TPdfObj {
  int Num;
  std::string Body; // what stands between "N 0 obj\n" and "\nendobj"
  int Gen = 0;
};

// A file with a classic table; AEol is the two-byte ending of each entry.
inline std::string BuildClassic(const std::vector<TPdfObj>& AObjs, const std::string& ATrailerExtra = "",
                                const std::string& AEol = "\r\n",
                                const std::string& AHeader = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") {
  std::string Out = AHeader;
  std::map<int, std::pair<size_t, int>> Offsets;
  for (auto& O : AObjs) {
    Offsets[O.Num] = {Out.size(), O.Gen};
    Out += Format("%d %d obj\n", O.Num, O.Gen) + O.Body + "\nendobj\n";
  }
  size_t Xref = Out.size();
  int Size = Offsets.empty() ? 1 : Offsets.rbegin()->first + 1;
  Out += Format("xref\n0 %d\n", Size);
  Out += "0000000000 65535 f" + AEol;
  for (int N = 1; N < Size; ++N) {
    auto It = Offsets.find(N);
    if (It != Offsets.end())
      Out += Format("%010d %05d n", static_cast<int64_t>(It->second.first), It->second.second) + AEol;
    else
      Out += "0000000000 00000 f" + AEol;
  }
  Out += Format("trailer\n<< /Size %d /Root 1 0 R%s >>\nstartxref\n%d\n%%%%EOF\n", Size, ATrailerExtra,
                static_cast<int64_t>(Xref));
  return Out;
}

inline std::vector<TPdfObj> SmallDocument() {
  return {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
          {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"},
          {4, "<< /Length 9 >>\nstream\nBT ET q Q\nendstream"}};
}

// A loaded file over an in-memory copy of the bytes.
struct TLoaded {
  explicit TLoaded(const std::string& AData) : Stream(BytesOf(AData)), File(&Stream) { File.Load(); }
  TMemoryStream Stream;
  TOmPDFFile File;
  TOmPDFObject* Content(int ANum, int AGen = 0) {
    TOmPDFRef* R = File.FindObj(ANum, AGen);
    if (!R) return nullptr;
    TOmPDFIndirect* I = R->GetObj();
    return I ? I->GetObj() : nullptr;
  }
  std::string Text() const { return StringOf(Stream.GetData()); }
};

} // namespace zq::test
