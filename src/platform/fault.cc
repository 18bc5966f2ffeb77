/*
 * Holds one process-wide hook behind a shared mutex: callers share the lock, so hooks can run
 * concurrently, while installing or removing one waits for running calls to end.
 */
#include "platform/fault.h"

#include <mutex>
#include <shared_mutex>

namespace orvane::platform {
namespace internal {

std::atomic<bool> fault_hook_installed{false};

namespace {
std::shared_mutex hook_mutex;
FaultHook& Hook() {
  static FaultHook hook;
  return hook;
}
}  // namespace

std::optional<Fault> AskFaultHook(FileOp op, const std::filesystem::path& path) {
  std::shared_lock lock(hook_mutex);
  // The flag may have been read just before the hook was removed, so the hook is tested again
  // under the lock.
  if (!Hook()) return std::nullopt;
  return Hook()(FaultPoint{op, path});
}

}  // namespace internal

ScopedFaultHook::ScopedFaultHook(FaultHook hook) {
  std::unique_lock lock(internal::hook_mutex);
  internal::Hook() = std::move(hook);
  internal::fault_hook_installed.store(true, std::memory_order_release);
}

ScopedFaultHook::~ScopedFaultHook() {
  std::unique_lock lock(internal::hook_mutex);
  internal::fault_hook_installed.store(false, std::memory_order_release);
  internal::Hook() = nullptr;
}

}  // namespace orvane::platform
