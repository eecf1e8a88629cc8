#include "util/helper_thread.h"

#include <pthread.h>

namespace quarnel {

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, s);
  restore_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  if (restore_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace quarnel
