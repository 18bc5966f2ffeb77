// Stop requests on Windows: Ctrl+C, Ctrl+Break and the console closing reach a
// control handler on a thread of the system's; it wakes the waiting thread
// instead of ending the process.
#include <windows.h>

#include <atomic>

#include "platform/os_error.h"
#include "platform/signals.h"

namespace orvane::platform {
namespace {

HANDLE g_stop_event = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      ::SetEvent(g_stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Result<> HoldStopSignals() {
  if (g_stop_event == nullptr) {
    g_stop_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (g_stop_event == nullptr) return Fail(LastOsError("CreateEvent"));
  }
  if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return Fail(LastOsError("SetConsoleCtrlHandler"));
  }
  return {};
}

Result<> WaitForStopSignal() {
  if (g_stop_event == nullptr) {
    return Fail(Errorf("wait for a stop signal: stop signals are not held"));
  }
  if (::WaitForSingleObject(g_stop_event, INFINITE) != WAIT_OBJECT_0) {
    return Fail(LastOsError("WaitForSingleObject"));
  }
  return {};
}

}  // namespace orvane::platform
