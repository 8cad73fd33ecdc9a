#include "conflock.h"

#include "preconditions.h"
#include "tclog.h"

namespace conflock {

// A static initializer cannot fail, so there is no error path to handle.
WriterFirstLock::WriterFirstLock() : lock_(PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP) {}

WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }

bool WriterFirstLock::lock(const struct timespec& deadline) {
  return pthread_rwlock_clockwrlock(&lock_, CLOCK_MONOTONIC, &deadline) == 0;
}
void WriterFirstLock::unlock() { pthread_rwlock_unlock(&lock_); }
bool WriterFirstLock::lock_shared(const struct timespec& deadline) {
  return pthread_rwlock_clockrdlock(&lock_, CLOCK_MONOTONIC, &deadline) == 0;
}
void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

WriterFirstLock& Live() {
  static WriterFirstLock live;
  return live;
}

bool DirHold::Acquire(bool exclusive) {
  Release();
  // A holder that never lets go (a thread stuck behind a stopped process)
  // must not stall every other request for good.
  const int kWaitSeconds = 30;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kWaitSeconds;
  if (!(exclusive ? Live().lock(deadline) : Live().lock_shared(deadline))) {
    TC_LOG("Failed to lock %s: other requests of this process held it for %d s", kLiveDir,
           kWaitSeconds);
    return false;
  }
  held_ = true;
  exclusive_ = exclusive;
  store_ = ORVIFwTcDirLock(exclusive ? 1 : 0);
  if (store_ == nullptr) {
    TC_LOG_ERR("Failed to lock %s", kLiveDir);
    Release();
    return false;
  }
  return true;
}

void DirHold::Release() {
  ORVIFwTcDirUnlock(store_);
  store_ = nullptr;
  if (!held_) return;
  if (exclusive_) {
    Live().unlock();
  } else {
    Live().unlock_shared();
  }
  held_ = false;
}

LiveReader::LiveReader() {
  // An interrupted save is finished under the exclusive hold, then the load
  // looks again: another save may have come in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!hold_.Acquire(false)) return;
    const int r = ORVIFwTcDirRecover(kLiveDir, kStagingDir, ORVI_TC_RECOVER_LOOK);
    if (r == ORVI_TC_DIR_READY || r == ORVI_TC_DIR_FRESH) {
      state_ = r == ORVI_TC_DIR_READY ? kReady : kFresh;
      return;
    }
    hold_.Release();
    if (r != ORVI_TC_DIR_PENDING) break;
    if (!hold_.Acquire(true)) return;
    const int done = ORVIFwTcDirRecover(kLiveDir, kStagingDir, ORVI_TC_RECOVER_ALL);
    hold_.Release();
    if (done < 0) break;
  }
  TC_LOG_ERR("Failed to recover %s", kLiveDir);
}

}  // namespace conflock
