/*
 * Blocks SIGINT and SIGTERM in the calling thread's mask, so that they stay pending until sigwait
 * takes one; both functions use the same set.
 */
#include <pthread.h>
#include <signal.h>

#include "platform/os_error.h"
#include "platform/signals.h"

namespace orvane::platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Result<> HoldStopSignals() {
  const sigset_t set = StopSet();
  // pthread_sigmask returns its error number instead of setting errno, hence rc in the error;
  // sigwait does the same.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Fail(OsError("pthread_sigmask", "", static_cast<NativeError>(rc)));
  }
  return {};
}

Result<> WaitForStopSignal() {
  const sigset_t set = StopSet();
  int sig = 0;
  if (int rc = ::sigwait(&set, &sig); rc != 0) {
    return Fail(OsError("sigwait", "", static_cast<NativeError>(rc)));
  }
  return {};
}

}  // namespace orvane::platform
