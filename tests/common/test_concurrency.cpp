/*
 * Runs six threads against one TOmSharedResource, with counters raised inside the locks to reveal
 * a writer overlapping anyone else, then checks that a disabled lock does not block and that
 * TOmRandom uses an injected source.
 */
#include "common/ZQRandom.h"
#include "common/ZQSharedResource.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace zq;

TEST(SharedResource, WritersExcludeEveryoneAndMayReenter) {
  TOmSharedResource R;
  std::atomic<int> Readers{0}, Writers{0};
  std::atomic<bool> Broken{false};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 6; ++T) {
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 2000; ++I) {
        // Adding T staggers the writes, so one pass in five writes and the threads do so at
        // different passes.
        if ((I + T) % 5 == 0) {
          TOmWriteLock W(R);
          TOmReadLock Inner(R); // the writer may read again
          if (Writers.fetch_add(1) != 0 || Readers.load() != 0) Broken = true;
          Writers.fetch_sub(1);
        } else {
          TOmReadLock Rd(R);
          Readers.fetch_add(1);
          if (Writers.load() != 0) Broken = true;
          Readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& Th : Threads) Th.join();
  EXPECT_FALSE(Broken);
}

TEST(SharedResource, DisabledDoesNothing) {
  TOmSharedResource R;
  R.SetEnabled(false);
  R.WaitToWrite();
  // Were the lock active, this thread would wait for a Done that comes only after the join, and
  // the test would hang.
  std::thread Other([&] { R.WaitToWrite(); R.Done(); });
  Other.join();
  R.Done();
}

TEST(Random, DrawsDifferentBytesAndHonoursInjection) {
  std::set<TBytes> Seen;
  for (int I = 0; I < 100; ++I) Seen.insert(TOmRandom::Default().Generate(16));
  EXPECT_EQ(Seen.size(), 100u);
  TOmRandom Local;
  Local.SetSource([](uint8_t* B, size_t N) { for (size_t I = 0; I < N; ++I) B[I] = static_cast<uint8_t>(I); });
  EXPECT_EQ(Local.Generate(3), (TBytes{0, 1, 2}));
  Local.SetSource(nullptr);
  for (int I = 0; I < 1000; ++I) EXPECT_LT(TOmRandom::Default().GenerateInt(7), 7u);
}
