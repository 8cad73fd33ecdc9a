// Coordination of saves and loads. A save holds the rule directories
// exclusively from its recovery to its answer, a load holds them shared while
// it reads: within this process through a writer-first lock, and across the
// processes and threads on the appliance root through the rule store's lock.
#ifndef TC_CONFLOCK_H
#define TC_CONFLOCK_H

#include <pthread.h>
#include <time.h>

#include "orvi_fw_tc.h"

namespace conflock {

// A reader/writer lock that lets a waiting writer in before new readers, so a
// steady stream of loads can never hold a save off for good (glibc's default,
// and so std::shared_mutex, prefers readers).
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  // Both wait until deadline (CLOCK_MONOTONIC); false when it passed.
  bool lock(const struct timespec& deadline);
  bool lock_shared(const struct timespec& deadline);
  void unlock();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

WriterFirstLock& Live();

// One hold on the rule directories, released on destruction.
class DirHold {
 public:
  DirHold() = default;
  ~DirHold() { Release(); }
  DirHold(const DirHold&) = delete;
  DirHold& operator=(const DirHold&) = delete;

  // Waits until held, at most 30 s for this process's other holders and as
  // long again for the rule store's lock; false (logged) when either failed.
  bool Acquire(bool exclusive);
  void Release();

 private:
  bool held_ = false;
  bool exclusive_ = false;
  TcDirLock* store_ = nullptr;
};

// A load's hold on the live directory, taken after any save that was
// interrupted has been finished or undone.
class LiveReader {
 public:
  enum State { kFailed, kReady, kFresh };
  LiveReader();
  // kFailed: logged, the load fails; kFresh: no rules were ever stored.
  State state() const { return state_; }

 private:
  DirHold hold_;
  State state_ = kFailed;
};

}  // namespace conflock

#endif
