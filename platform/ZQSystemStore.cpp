/*
 * Publishes one process-wide store pointer, with release paired to acquire so a reading thread
 * sees the store fully built.
 */
#include "platform/ZQSystemStore.h"

#include <atomic>

namespace zq {

namespace {
std::atomic<TZQSystemStore*> GSystemStore{nullptr};
}

TZQSystemStore* GetSystemStore() noexcept { return GSystemStore.load(std::memory_order_acquire); }

void SetSystemStore(TZQSystemStore* AStore) noexcept {
  GSystemStore.store(AStore, std::memory_order_release);
}

} // namespace zq
