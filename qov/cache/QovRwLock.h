// The cache's reader-writer lock: a pthread rwlock that prefers writers, so that a steady stream of
// readers (the managers read on every packet) cannot hold a writer off for good, which glibc's
// default kind and std::shared_mutex on it allow. Not recursive; scoped guards only.
#pragma once

#include <pthread.h>

class QovRwLock {
 public:
  QovRwLock() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~QovRwLock() { pthread_rwlock_destroy(&rw_); }
  QovRwLock(const QovRwLock&) = delete;
  QovRwLock& operator=(const QovRwLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};
