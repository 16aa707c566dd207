/*
 * Blocks threads on two condition variables that share one mutex, one for readers and one for
 * writers. Done decides which side to wake from the counts that it and the Wait methods change
 * under that mutex.
 */
#include "common/ZQSharedResource.h"

namespace zq {

void TOmSharedResource::WaitToRead() {
  if (!FEnabled) return;
  std::unique_lock Lock(FMutex);
  // The writer's own read counts as one more write level; waiting here would make it wait for
  // itself.
  if (FWriteDepth > 0 && FWriter == std::this_thread::get_id()) {
    ++FWriteDepth;
    return;
  }
  FReadersGo.wait(Lock, [this] { return FWriteDepth == 0 && FWaitingWriters == 0; });
  ++FActiveReaders;
}

void TOmSharedResource::WaitToWrite() {
  if (!FEnabled) return;
  std::unique_lock Lock(FMutex);
  if (FWriteDepth > 0 && FWriter == std::this_thread::get_id()) {
    ++FWriteDepth;
    return;
  }
  ++FWaitingWriters;
  FWritersGo.wait(Lock, [this] { return FWriteDepth == 0 && FActiveReaders == 0; });
  --FWaitingWriters;
  FWriteDepth = 1;
  FWriter = std::this_thread::get_id();
}

void TOmSharedResource::Done() {
  if (!FEnabled) return;
  std::unique_lock Lock(FMutex);
  if (FWriteDepth > 0 && FWriter == std::this_thread::get_id()) {
    if (--FWriteDepth > 0) return;
    FWriter = std::thread::id();
  } else if (FActiveReaders > 0) {
    if (--FActiveReaders > 0) return;
  } else {
    return;
  }
  if (FWaitingWriters > 0)
    FWritersGo.notify_one();
  else
    FReadersGo.notify_all();
}

} // namespace zq
