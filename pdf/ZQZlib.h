#pragma once

// Thin wrapper over zlib: deflate into the zlib format or raw deflate, inflate either form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmZlibError, EFerrotypeError);

// One zlib run; created by an Initialize call, released by the matching Finalize call (or when
// destroyed).
class TZlibContext {
public:
  TZlibContext();
  ~TZlibContext();
  TZlibContext(const TZlibContext&) = delete;
  TZlibContext& operator=(const TZlibContext&) = delete;
  struct TState;
  std::unique_ptr<TState> FState;
};

using TZlibConsumer = std::function<void(const uint8_t* AChunk, size_t ALength)>;

// Levels outside 1-9 become 6.
void InitializeCompression(TZlibContext& AContext, int ALevel);
void InitializeCompressionEx(TZlibContext& AContext, int ALevel, int AWindowBits);
// Deflates all input with a partial flush; appends to AOutput.
void Compress(TZlibContext& AContext, TByteSpan AInput, TBytes& AOutput);
// Finishes the stream into AOutput and releases the context.
void FinalizeCompressionEx(TZlibContext& AContext, TBytes& AOutput);

void InitializeDecompression(TZlibContext& AContext);
void InitializeDecompressionEx(TZlibContext& AContext, bool AUseZlibHeader);
// Inflates through a 70 000-byte buffer, handing each chunk to AConsumer; stops at the end of the
// compressed stream or of the input. A run that makes no progress ends with a silent error.
void DecompressEx(TZlibContext& AContext, TByteSpan AInput, const TZlibConsumer& AConsumer);
void FinalizeDecompressionEx(TZlibContext& AContext);

// Whole-buffer helpers. AMaxSize caps the inflated size (an inflate bomb is an error, not a
// memory exhaustion); 0 means no cap.
TBytes ZlibCompress(TByteSpan AInput, int ALevel = 6);
TBytes ZlibDecompress(TByteSpan AInput, bool AUseZlibHeader, int64_t AMaxSize);

} // namespace zq
