#pragma once

// What the benchmarks share: reading a data file, timing an in-process call, running a program and
// measuring its time and peak memory, comparing ours with a peer in alternating order, and the
// house output line
// "<what>: ours <x> <unit>, peer <y> <unit>, ratio <r>".

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/ZQUtils.h"

namespace zq::bench {

struct TRun {
  double Seconds;
  double PeakMiB;
};

// Children are forked from a parent that stays small (inputs are generated in children of their
// own), so the peak resident size the kernel reports for a child is its own, not inherited.
inline TRun Spawn(const std::vector<std::string>& AArgs) {
  std::vector<char*> Argv;
  for (auto& A : AArgs) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  auto Start = std::chrono::steady_clock::now();
  pid_t Pid = ::fork();
  if (Pid == 0) {
    ::execvp(Argv[0], Argv.data());
    ::_exit(127);
  }
  if (Pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", Argv[0]);
    std::exit(1);
  }
  int Status = 0;
  struct rusage Usage {};
  ::wait4(Pid, &Status, 0, &Usage);
  double Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    std::fprintf(stderr, "%s failed\n", Argv[0]);
    std::exit(1);
  }
  return {Secs, static_cast<double>(Usage.ru_maxrss) / 1024.0};
}

// Best of ARounds, peer and ours alternating in both orders. Before every run the previous
// outputs are removed and dirty pages are written back (untimed), so that no run pays for the
// write-back or the block freeing that another one caused.
inline std::pair<TRun, TRun> Compare(const std::vector<std::string>& AOurs,
                                     const std::vector<std::string>& APeer,
                                     const std::vector<std::string>& AOutputs, int ARounds) {
  TRun Ours{1e30, 0}, Peer{1e30, 0};
  auto Timed = [&](const std::vector<std::string>& AArgs, TRun& ABest) {
    for (auto& O : AOutputs) std::filesystem::remove(O);
    ::sync();
    TRun R = Spawn(AArgs);
    ABest.Seconds = std::min(ABest.Seconds, R.Seconds);
    ABest.PeakMiB = std::max(ABest.PeakMiB, R.PeakMiB);
  };
  for (int I = 0; I < ARounds; ++I) {
    if (I % 2 == 0) {
      Timed(APeer, Peer);
      Timed(AOurs, Ours);
    } else {
      Timed(AOurs, Ours);
      Timed(APeer, Peer);
    }
  }
  return {Ours, Peer};
}

template <class F> void InChild(F AWork) {
  pid_t Pid = ::fork();
  if (Pid == 0) {
    AWork();
    ::_exit(0);
  }
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) std::exit(1);
}

inline void Report(const char* AWhat, double AOurs, double APeer, const char* AUnit) {
  std::printf("%s: ours %.3f %s, peer %.3f %s, ratio %.2f\n", AWhat, AOurs, AUnit, APeer, AUnit,
              AOurs / APeer);
  std::fflush(stdout);
}

inline TBytes ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), {});
}

// Microseconds per call, over at least AMinSeconds and five calls (after one warm-up call).
template <class F> double TimePerCall(F&& AFn, double AMinSeconds = 0.5) {
  using TClock = std::chrono::steady_clock;
  AFn();
  size_t Calls = 0;
  const auto Start = TClock::now();
  double Seconds = 0;
  do {
    AFn();
    ++Calls;
    Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  } while (Seconds < AMinSeconds || Calls < 5);
  return Seconds * 1e6 / static_cast<double>(Calls);
}

// Microseconds per call of ours and of the peer: the best of ARounds short runs of each, taken
// in alternating order, so that a burst of load from other processes on a shared machine
// lands in a run of either side and is not kept.
template <class F, class G> std::pair<double, double> BestPerCall(F&& AOurs, G&& APeer, int ARounds = 7) {
  double Ours = 1e300, Peer = 1e300;
  for (int I = 0; I < ARounds; ++I) {
    if (I % 2 == 0) {
      Ours = std::min(Ours, TimePerCall(AOurs, 0.15));
      Peer = std::min(Peer, TimePerCall(APeer, 0.15));
    } else {
      Peer = std::min(Peer, TimePerCall(APeer, 0.15));
      Ours = std::min(Ours, TimePerCall(AOurs, 0.15));
    }
  }
  return {Ours, Peer};
}

} // namespace zq::bench
