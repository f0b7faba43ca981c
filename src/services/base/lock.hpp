// A pthread mutex held for a scope. The services use pthread mutexes (static initialisers,
// process-shared and robust kinds) and never std::mutex, whose lock may throw: this guard
// cannot, so it may stand inside a C operation's body and on its failure path.
//
//   MutexLock lock(CFGi_mutex);   // unlocked at the end of the scope
#ifndef LOCK_HPP
#define LOCK_HPP

#include <pthread.h>

class MutexLock {
  public:
    explicit MutexLock(pthread_mutex_t &mutex) noexcept : mutex_(mutex) {
        pthread_mutex_lock(&mutex_);
    }
    ~MutexLock() { pthread_mutex_unlock(&mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

#endif  // LOCK_HPP
