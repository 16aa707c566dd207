// Stream filters: FlateDecode, PNG predictors, caps on decoded size.
#include <gtest/gtest.h>

#include "pdf/ZQPDFUtils.h"
#include "pdf/ZQZlib.h"
#include "pdf_test_util.h"

using namespace zq;
using namespace zq::test;

namespace {

// Checks stream decoding at two levels: the PNG and TIFF predictor functions called directly on
// small byte rows, and whole streams decoded through GetDecompressedStream. MakeStream ties the
// second group together: it parses the dictionary text with the given file and stores the content
// bytes as passed, so a test that names a Flate filter must compress the content first. The file
// object also carries the decoding limits, which is why the size-cap test sets them on it and then
// decodes one stream twice. Failures are told apart by error code where more than one cause is
// possible.
TOmPDFStream* MakeStream(TOmPDFFile& AFile, const std::string& ADict, TByteSpan AContent) {
  auto* S = CreateStream(AFile);
  auto* D = static_cast<TOmPDFDictionary*>(AFile.ParseValue(BytesOf(ADict)));
  S->SetDict(D);
  S->SetStream(AContent);
  return S;
}

TEST(PdfFilters, PaethAndRowFilters) {
  // With left 10, up 20 and upper left 10 the estimate is 10 + 20 - 10 = 20, which equals the
  // upper byte; the next line mirrors this for the left byte.
  EXPECT_EQ(PaethPredictor(10, 20, 10), 20);
  EXPECT_EQ(PaethPredictor(20, 10, 10), 20);
  EXPECT_EQ(PaethPredictor(5, 5, 5), 5);
  // Rows of 1 filter byte + 3 data bytes: None, Sub, Up, Average, Paeth.
  TBytes In = {0, 1, 2, 3, 1, 1, 1, 1, 2, 1, 1, 1, 3, 2, 2, 2, 4, 0, 0, 0};
  TBytes Out = DecodePNG(In, 0, In.size(), 3);
  // The Average row shows the rounding: 2 + (0 + 2) / 2 = 3, 2 + (3 + 3) / 2 = 5, 2 + (5 + 4) / 2
  // = 6, the last half dropped. The Paeth row holds zeros and so repeats the row above.
  EXPECT_EQ(Out, (TBytes{1, 2, 3, 1, 2, 3, 2, 3, 4, 3, 5, 6, 3, 5, 6}));
  // 13 bytes are three rows of four and a lone filter byte; an incomplete PNG row is an error,
  // unlike a partial TIFF row.
  EXPECT_THROW(DecodePNG(In, 0, 13, 3), EOmPDFError);
  // PNG row filters are numbered 0 to 4, so 5 is the first unknown one.
  TBytes Bad = {5, 0, 0, 0};
  try {
    DecodePNG(Bad, 0, 4, 3);
    FAIL();
  } catch (const EOmPDFError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_UNSUPPORTED_PNG_PREDICTOR);
  }
  EXPECT_THROW(DecodePNG(In, 0, In.size(), 0), EOmPDFError);
  EXPECT_THROW(DecodePNG(In, 0, In.size(), -4), EOmPDFError);
}

TEST(PdfFilters, BytesPerPixelFromColorsAndBits) {
  // Sub filter with 3 colours of 8 bits: the left neighbour is three bytes back.
  TBytes In = {1, 10, 20, 30, 1, 2, 3};
  TBytes Out = DecodePNG(In, 0, In.size(), 6, 3);
  EXPECT_EQ(Out, (TBytes{10, 20, 30, 11, 22, 33}));
  int64_t Row;
  int Bpp;
  // Row leaves out the filter byte: 3 colours * 8 bits * 2 columns = 48 bits, 6 bytes, and one
  // pixel is 24 bits, 3 bytes.
  PNGRowGeometry(3, 8, 2, Row, Bpp);
  EXPECT_EQ(Row, 6);
  EXPECT_EQ(Bpp, 3);
  PNGRowGeometry(1, 8, 5, Row, Bpp);
  EXPECT_EQ(Row, 5);
  EXPECT_EQ(Bpp, 1);
}

TEST(PdfFilters, TIFFPredictorTwo) {
  struct {
    int Colors, Bits, Columns;
    TBytes In, Out;
  } kCases[] = {
      // Three colours: each component adds the same component one pixel back.
      {3, 8, 2, {10, 20, 30, 1, 2, 3}, {10, 20, 30, 11, 22, 33}},
      // Sums wrap modulo 256.
      {1, 8, 3, {200, 100, 1}, {200, 44, 45}},
      // 16-bit big-endian components carry from the low octet into the high one.
      {1, 16, 2, {0x01, 0x80, 0x00, 0x90}, {0x01, 0x80, 0x02, 0x10}},
      // Each row starts afresh; a partial last row is decoded as far as it goes.
      {1, 8, 2, {5, 1, 7, 1, 9}, {5, 6, 7, 8, 9}},
  };
  for (auto& C : kCases) {
    // Decoding happens in place, so a copy is used and the failure message still belongs to an
    // untouched case.
    TBytes Data = C.In;
    DecodeTIFFPredictor(Data, C.Colors, C.Bits, C.Columns);
    EXPECT_EQ(Data, C.Out) << C.Colors << " " << C.Bits << " " << C.Columns;
  }
  TBytes Data = {1, 2, 3};
  EXPECT_THROW(DecodeTIFFPredictor(Data, 1, 4, 3), EOmPDFError); // sub-byte components
  EXPECT_THROW(DecodeTIFFPredictor(Data, 1, 8, 0), EOmPDFError);
}

TEST(PdfFilters, DecodedContent) {
  TOmPDFFile F(nullptr);
  // Two rows of filter byte 2 (Up) and five data bytes. The second row of ones adds to the first,
  // giving 2 to 6.
  TBytes Rows = {2, 1, 2, 3, 4, 5, 2, 1, 1, 1, 1, 1};
  auto* S = MakeStream(F, "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 5 >> >>",
                       ZlibCompress(Rows));
  EXPECT_EQ(S->GetDecompressedStream(), (TBytes{1, 2, 3, 4, 5, 2, 3, 4, 5, 6}));
  auto* A = MakeStream(F, "<< /Filter [/FlateDecode] >>", ZlibCompress(BytesOf("abc")));
  EXPECT_EQ(StringOf(A->GetDecompressedStream()), "abc");
  auto* H = MakeStream(F, "<< /Filter /ASCIIHexDecode >>", BytesOf("616263>"));
  // A filter other than Flate is not applied: the hex text comes back as stored, end mark
  // included.
  EXPECT_EQ(StringOf(H->GetDecompressedStream()), "616263>");
  // Abbreviated filter name (ISO 32000-1 Table 94) and TIFF Predictor 2, one colour of 8 bits.
  auto* Tiff =
      MakeStream(F, "<< /Filter /Fl /DecodeParms << /Predictor 2 /Columns 6 >> >>", ZlibCompress(Rows));
  // The same bytes without PNG framing: the leading 2 is now data, so the sums run 2, 2+1=3,
  // 3+2=5, 5+3=8 and restart after six columns.
  EXPECT_EQ(Tiff->GetDecompressedStream(), (TBytes{2, 3, 5, 8, 12, 17, 2, 3, 4, 5, 6, 7}));
  auto* T = MakeStream(F, "<< /Filter /FlateDecode /DecodeParms << /Predictor 3 >> >>", ZlibCompress(Rows));
  try {
    T->GetDecompressedStream();
    FAIL();
  } catch (const EOmPDFError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_UNSUPPORTED_PREDICTOR_ALGORITHM);
  }
  auto* C = MakeStream(F, "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 0 >> >>",
                       ZlibCompress(Rows));
  EXPECT_THROW(C->GetDecompressedStream(), EOmPDFError);
}

TEST(PdfFilters, CompressStream) {
  TOmPDFFile F(nullptr);
  auto* S = MakeStream(F, "<< >>", BytesOf("abc"));
  CompressStream(S, true);
  EXPECT_EQ(GetNameObjectFromDictionary(S->GetDict(), "Filter", "", false), "FlateDecode");
  // The decoded text ends in a CR LF that the input did not have, so a compressed stream does not
  // give back exactly the bytes it was given.
  EXPECT_EQ(StringOf(S->GetDecompressedStream()), "abc\r\n");
  EXPECT_EQ(GetIntObjectFromDictionary(S->GetDict(), "Length", 0, false),
            static_cast<int32_t>(S->GetStream().size()));
  TBytes Before = S->GetStream();
  // The stream already carries a Flate filter here, and its bytes must not be packed a second
  // time.
  CompressStream(S, false);
  EXPECT_EQ(S->GetStream(), Before);
}

TEST(PdfFilters, ErrorsLeaveNoPartialContent) {
  TOmPDFFile F(nullptr);
  // Incompressible data, so that inflating yields many chunks before the checksum fails at the end.
  TBytes Random(300000);
  uint32_t X = 12345;
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on each run; the top octet is
  // taken because the low bits of such a generator repeat quickly.
  for (auto& B : Random) B = static_cast<uint8_t>((X = X * 1103515245u + 12345u) >> 24);
  TBytes Broken = ZlibCompress(Random);
  Broken[Broken.size() / 2] ^= 0x55;
  auto* S = MakeStream(F, "<< /Filter /FlateDecode >>", Broken);
  // The second round matters: output kept from the failed first call would otherwise be returned
  // as if it were complete.
  for (int I = 0; I < 2; ++I) {
    try {
      S->GetDecompressedStream();
      FAIL() << "second call returned partial data as success";
    } catch (const EOmPDFError& E) {
      EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_DECOMPRESSION_FAILED);
    }
  }
}

TEST(PdfFilters, InflateBombIsCapped) {
  TOmPDFFile F(nullptr);
  TOmPDFLimits Limits;
  Limits.MaxDecodedSize = 1 << 20;
  F.SetLimits(Limits);
  auto* S = MakeStream(F, "<< /Filter /FlateDecode >>", ZlibCompress(TBytes(8 << 20, 0)));
  try {
    S->GetDecompressedStream();
    FAIL();
  } catch (const EOmPDFError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_DECOMPRESSION_FAILED);
  }
  // The same stream now decodes to its full 8 MiB, so the earlier failure is not remembered and
  // the limit in force is the one set at the time of decoding.
  Limits.MaxDecodedSize = 16 << 20;
  F.SetLimits(Limits);
  EXPECT_EQ(S->GetDecompressedStream().size(), size_t(8) << 20);
}

} // namespace
