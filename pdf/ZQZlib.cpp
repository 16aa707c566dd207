/*
 * Runs zlib's streaming deflate and inflate over a caller-held context and offers whole-buffer
 * helpers built on the same calls. A context serves one direction at a time: an Initialize call
 * releases any earlier run and records the direction, the work functions refuse a context of the
 * wrong kind, and Finalize frees zlib's memory. Compressed output is appended to the caller's
 * buffer, while inflated output goes chunk by chunk to a callback. Failures are thrown as
 * EOmZlibError, and the context's destructor then frees what is still active.
 */
#include "pdf/ZQZlib.h"

#include <zlib.h>

#include "common/ZQStrUtils.h"

namespace zq {

// Active tells whether zlib holds memory for Z, and Deflating which of deflateEnd or inflateEnd
// must free it.
struct TZlibContext::TState {
  z_stream Z{};
  bool Active = false;
  bool Deflating = false;
};

TZlibContext::TZlibContext() : FState(std::make_unique<TState>()) {}

TZlibContext::~TZlibContext() {
  if (FState->Active) {
    if (FState->Deflating)
      deflateEnd(&FState->Z);
    else
      inflateEnd(&FState->Z);
  }
}

namespace {

// Does nothing on an idle context, so it can be called before every start and again at the end.
// Clearing Active keeps the destructor from freeing the stream twice.
void Release(TZlibContext& AContext) {
  auto& S = *AContext.FState;
  if (!S.Active) return;
  if (S.Deflating)
    deflateEnd(&S.Z);
  else
    inflateEnd(&S.Z);
  S.Active = false;
}

// Negative window bits are zlib's way to ask for raw deflate without header or checksum.
void StartDeflate(TZlibContext& AContext, int ALevel, int AWindowBits, bool ARaw) {
  Release(AContext);
  auto& S = *AContext.FState;
  S.Z = z_stream{};
  if (ALevel < 1 || ALevel > 9) ALevel = 6;
  int Rc = deflateInit2(&S.Z, ALevel, Z_DEFLATED, ARaw ? -AWindowBits : AWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (Rc != Z_OK) throw EOmZlibError(Format("Compression failed, deflate returned [%d]", Rc));
  S.Active = true;
  S.Deflating = true;
}

// Grows AOutput by AChunk, lets deflate fill the new space and cuts off what was not used, until
// the input is consumed or the stream ends.
void RunDeflate(TZlibContext& AContext, TByteSpan AInput, TBytes& AOutput, int AFlush, size_t AChunk) {
  auto& S = *AContext.FState;
  if (!S.Active || !S.Deflating) throw EOmZlibError("Compression failed, deflate returned [-2]");
  S.Z.next_in = const_cast<Bytef*>(AInput.data());
  S.Z.avail_in = static_cast<uInt>(AInput.size());
  for (;;) {
    size_t Old = AOutput.size();
    AOutput.resize(Old + AChunk);
    S.Z.next_out = AOutput.data() + Old;
    S.Z.avail_out = static_cast<uInt>(AChunk);
    int Rc = deflate(&S.Z, AFlush);
    AOutput.resize(Old + AChunk - S.Z.avail_out);
    if (Rc == Z_STREAM_END) return;
    // Z_BUF_ERROR only means that nothing was left to do, as when the previous call filled its
    // chunk exactly.
    if (Rc != Z_OK && Rc != Z_BUF_ERROR)
      throw EOmZlibError(Format("Compression failed, deflate returned [%d]", Rc));
    // A completely filled chunk may leave output pending inside zlib, so only spare room together
    // with consumed input ends the run.
    if (S.Z.avail_out != 0 && S.Z.avail_in == 0) return;
  }
}

} // namespace

void InitializeCompression(TZlibContext& AContext, int ALevel) { StartDeflate(AContext, ALevel, 15, false); }

void InitializeCompressionEx(TZlibContext& AContext, int ALevel, int AWindowBits) {
  StartDeflate(AContext, ALevel, AWindowBits, true);
}

void Compress(TZlibContext& AContext, TByteSpan AInput, TBytes& AOutput) {
  RunDeflate(AContext, AInput, AOutput, Z_PARTIAL_FLUSH, 65536);
}

void FinalizeCompressionEx(TZlibContext& AContext, TBytes& AOutput) {
  RunDeflate(AContext, {}, AOutput, Z_FINISH, 4096);
  Release(AContext);
}

void InitializeDecompression(TZlibContext& AContext) { InitializeDecompressionEx(AContext, true); }

void InitializeDecompressionEx(TZlibContext& AContext, bool AUseZlibHeader) {
  Release(AContext);
  auto& S = *AContext.FState;
  S.Z = z_stream{};
  int Rc = inflateInit2(&S.Z, AUseZlibHeader ? 15 : -15);
  if (Rc != Z_OK) throw EOmZlibError(Format("Decompression failed, inflate returned [%d]", Rc));
  S.Active = true;
  S.Deflating = false;
}

void DecompressEx(TZlibContext& AContext, TByteSpan AInput, const TZlibConsumer& AConsumer) {
  auto& S = *AContext.FState;
  if (!S.Active || S.Deflating) throw EOmZlibError("Decompression failed, inflate returned [-2]");
  constexpr size_t kChunk = 70000;
  TBytes Buffer(kChunk);
  S.Z.next_in = const_cast<Bytef*>(AInput.data());
  S.Z.avail_in = static_cast<uInt>(AInput.size());
  while (S.Z.avail_in > 0) {
    S.Z.next_out = Buffer.data();
    S.Z.avail_out = static_cast<uInt>(kChunk);
    int Rc = inflate(&S.Z, Z_NO_FLUSH);
    size_t Produced = kChunk - S.Z.avail_out;
    if (Rc == Z_OK || Rc == Z_STREAM_END) {
      if (Produced) AConsumer(Buffer.data(), Produced);
      // Bytes after the end of the compressed stream are ignored.
      if (Rc == Z_STREAM_END) return;
      continue;
    }
    if (Rc == Z_BUF_ERROR) throw EOmZlibError(""); // no progress possible: silent abort
    throw EOmZlibError(Format("Decompression failed, inflate returned [%d]", Rc));
  }
}

void FinalizeDecompressionEx(TZlibContext& AContext) { Release(AContext); }

TBytes ZlibCompress(TByteSpan AInput, int ALevel) {
  TZlibContext Ctx;
  InitializeCompression(Ctx, ALevel);
  TBytes Out;
  Out.reserve(AInput.size() / 2 + 64);
  Compress(Ctx, AInput, Out);
  FinalizeCompressionEx(Ctx, Out);
  return Out;
}

// Input that stops before the stream's end can give a short result without an error, so callers
// that know the size compare it, as the PNG loader does.
TBytes ZlibDecompress(TByteSpan AInput, bool AUseZlibHeader, int64_t AMaxSize) {
  TZlibContext Ctx;
  InitializeDecompressionEx(Ctx, AUseZlibHeader);
  TBytes Out;
  DecompressEx(Ctx, AInput, [&](const uint8_t* AChunk, size_t ALength) {
    // Tested before the append, so Out never grows past the cap.
    if (AMaxSize > 0 && static_cast<int64_t>(Out.size() + ALength) > AMaxSize)
      throw EOmZlibError(Format("Decompressed data exceeds the limit of %d bytes", AMaxSize));
    Out.insert(Out.end(), AChunk, AChunk + ALength);
  });
  FinalizeDecompressionEx(Ctx);
  return Out;
}

} // namespace zq
