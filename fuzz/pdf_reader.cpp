// Fuzz target for the PDF reader: load, load every object and decode its streams, then save as an
// incremental update and as a full rewrite (into the file's stream, and beside an untouched source
// that objects load from again once freed). Only the library's own errors may escape the engine.
#include <cstddef>
#include <cstdint>

#include "common/ZQStreams.h"
#include "pdf/ZQPDFCore.h"

using namespace zq;

namespace {

void LoadEverything(TOmPDFFile& AFile) {
  std::vector<TOmPDFRef*> Refs = AFile.GetRoot().Sorted();
  for (TOmPDFRef* R : Refs) {
    try {
      TOmPDFIndirect* Obj = R->GetObj();
      if (auto* S = Obj ? dynamic_cast<TOmPDFStream*>(Obj->GetObj()) : nullptr) S->GetDecompressedStream();
    } catch (const EFerrotypeError&) {
    }
  }
}

TOmPDFLimits FuzzLimits() {
  TOmPDFLimits L;
  L.MaxDecodedSize = 8 << 20;
  return L;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TBytes Input(Data, Data + Size);
  try {
    TMemoryStream Stream(Input);
    TOmPDFFile File(&Stream);
    File.SetLimits(FuzzLimits());
    File.Load();
    LoadEverything(File);
    File.Save();
  } catch (const EFerrotypeError&) {
  }
  try {
    TMemoryStream Stream(Input);
    TOmPDFFile File(&Stream);
    File.SetLimits(FuzzLimits());
    File.Load();
    File.SetAssembleType(atReassemble);
    File.Save();
    // The rewrite must load again.
    TOmPDFFile Again(&Stream);
    Again.SetLimits(FuzzLimits());
    Again.Load();
  } catch (const EFerrotypeError&) {
  }
  try {
    // The command line's form: the source stays, so written objects are freed and load again.
    TMemoryStream Stream(Input);
    TMemoryStream Out;
    TOmPDFFile File(&Stream);
    File.SetLimits(FuzzLimits());
    File.Load();
    File.SetAssembleType(atReassemble);
    File.SetKeepReassembledInTemporary(true);
    File.SetOnCreateTemporaryStream([&](TOmPDFFile&, TStream*& AStream, bool& AFreeOnClose) {
      AStream = &Out;
      AFreeOnClose = false;
    });
    File.Save();
    LoadEverything(File);
    TOmPDFFile Again(&Out);
    Again.SetLimits(FuzzLimits());
    Again.Load();
    LoadEverything(Again);
  } catch (const EFerrotypeError&) {
  }
  return 0;
}
