// Fuzz target for what the visible widget reads from files: a background picture (PNG or JPEG)
// and a TrueType program being subset. Only the library's own errors may escape.
#include <cstddef>
#include <cstdint>

#include "pdf/ZQPDFWidget.h"
#include "pdf/internal/ZQPDFTrueType.h"

using namespace zq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TByteSpan In(Data, Size);
  try {
    TOmPDFImage Image;
    Image.LoadFromBytes(In);
  } catch (const EFerrotypeError&) {
  }
  try {
    truetype::SubsetTrueType(In, {0, 1, 2, 3, 36, 68, 200});
  } catch (const EFerrotypeError&) {
  }
  return 0;
}
