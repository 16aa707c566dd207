#pragma once

// Pieces the side-by-side benchmarks share: reading a data file, timing a call.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "common/ZQUtils.h"

namespace zq::bench {

inline TBytes ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), {});
}

// Microseconds per call, over at least half a second and five calls (after one warm-up call).
template <class F> double TimePerCall(F&& AFn) {
  using TClock = std::chrono::steady_clock;
  AFn();
  size_t Calls = 0;
  const auto Start = TClock::now();
  double Seconds = 0;
  do {
    AFn();
    ++Calls;
    Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  } while (Seconds < 0.5 || Calls < 5);
  return Seconds * 1e6 / static_cast<double>(Calls);
}

} // namespace zq::bench
