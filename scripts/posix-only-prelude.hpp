// Forced include of scripts/check-portable. With _GNU_SOURCE undefined,
// glibc does not declare these five functions, yet g++ 12's own libstdc++
// headers call them from namespace std (<condition_variable>, <mutex>,
// <shared_mutex>, <atomic> waits). Declaring them here lets the headers
// through, so that the check judges only the program's own sources.
#include <pthread.h>
#include <time.h>
namespace std {
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_mutex_clocklock(pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockrdlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockwrlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
long syscall(long, ...);
}// namespace std
