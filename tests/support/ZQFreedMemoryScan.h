#pragma once

// Secrets must not survive in freed heap memory. A test program that includes this header (from
// one of its sources only: it replaces the global operator new and delete) can arm a scan: while
// it is armed, every block handed back is searched for the needles before it is released. Such a
// test is a program of its own so that the replacement touches no other test.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// The sanitizers' runtime has it; a build without them links and runs without the trace.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace zq::test {

// Needles live in static storage: the scan must not allocate.
struct TNeedle {
  unsigned char Bytes[1024];
  size_t Size = 0;
};
inline TNeedle GNeedles[4];
inline std::atomic<bool> GArmed{false};
inline std::atomic<int> GHits{0};

inline void ScanFreedBlock(void* APtr) noexcept {
  if (APtr == nullptr || !GArmed.load(std::memory_order_relaxed)) return;
  const size_t Size = malloc_usable_size(APtr);
  for (const TNeedle& N : GNeedles)
    if (N.Size > 0 && Size >= N.Size && memmem(APtr, Size, N.Bytes, N.Size) != nullptr) {
      ++GHits;
      if (std::getenv("ZQ_WIPE_TRACE") && __sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
    }
}

// Runs AWork with the scan armed; the number of freed blocks that held a needle.
template <class TWork> int FreedBlocksHoldingNeedles(TWork&& AWork) {
  GHits = 0;
  GArmed = true;
  AWork();
  GArmed = false;
  return GHits.load();
}

} // namespace zq::test

void* operator new(size_t ASize) {
  if (void* P = std::malloc(ASize == 0 ? 1 : ASize)) return P;
  throw std::bad_alloc();
}
void* operator new[](size_t ASize) { return operator new(ASize); }
void* operator new(size_t ASize, const std::nothrow_t&) noexcept {
  return std::malloc(ASize == 0 ? 1 : ASize);
}
void* operator new[](size_t ASize, const std::nothrow_t&) noexcept {
  return std::malloc(ASize == 0 ? 1 : ASize);
}
void operator delete(void* APtr) noexcept {
  zq::test::ScanFreedBlock(APtr);
  std::free(APtr);
}
void operator delete[](void* APtr) noexcept { operator delete(APtr); }
void operator delete(void* APtr, size_t) noexcept { operator delete(APtr); }
void operator delete[](void* APtr, size_t) noexcept { operator delete(APtr); }
void operator delete(void* APtr, const std::nothrow_t&) noexcept { operator delete(APtr); }
void operator delete[](void* APtr, const std::nothrow_t&) noexcept { operator delete(APtr); }
