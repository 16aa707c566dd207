#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zq {

// Reader/writer lock: any number of readers or one writer. The writing thread may enter again,
// for writing or reading (its depth is counted). A waiting writer blocks new readers, and on
// release waiting writers go before waiting readers. Once disabled, every operation does nothing.
class TOmSharedResource {
public:
  void WaitToRead();
  void Done(); // ends the innermost WaitToRead or WaitToWrite of this thread
  void WaitToWrite();

  bool GetEnabled() const noexcept { return FEnabled; }
  void SetEnabled(bool AValue) noexcept { FEnabled = AValue; }

private:
  std::mutex FMutex;
  std::condition_variable FReadersGo;
  std::condition_variable FWritersGo;
  int FActiveReaders = 0;
  int FWaitingWriters = 0;
  int FWriteDepth = 0;
  std::thread::id FWriter;
  bool FEnabled = true;
};

class TOmReadLock {
public:
  explicit TOmReadLock(TOmSharedResource& AResource) : FResource(AResource) { FResource.WaitToRead(); }
  ~TOmReadLock() { FResource.Done(); }
  TOmReadLock(const TOmReadLock&) = delete;
  TOmReadLock& operator=(const TOmReadLock&) = delete;

private:
  TOmSharedResource& FResource;
};

class TOmWriteLock {
public:
  explicit TOmWriteLock(TOmSharedResource& AResource) : FResource(AResource) { FResource.WaitToWrite(); }
  ~TOmWriteLock() { FResource.Done(); }
  TOmWriteLock(const TOmWriteLock&) = delete;
  TOmWriteLock& operator=(const TOmWriteLock&) = delete;

private:
  TOmSharedResource& FResource;
};

} // namespace zq
