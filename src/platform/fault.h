// Fault injection for tests: every file operation of the platform layer asks the
// installed hook first, and a fault the hook names makes the call fail as the
// system would have (same message form and error kind), without touching the disk
// (a short write stores part of the bytes first). With no hook installed the cost
// is one atomic load per call.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "errors/error.h"

namespace orvane::platform {

enum class FileOp : unsigned char {
  kOpen,      // opening a file for reading
  kCreate,    // opening a file for writing (creating, truncating)
  kRead,
  kWrite,
  kSync,
  kRename,    // path is the source
  kRemove,
  kMakeDir,
  kSetMode,   // and truncation, links
  kList,
};

enum class Fault : unsigned char {
  kNoSpace,     // the disk is full
  kPermission,  // access refused
  kIo,          // an input/output error
  kShortWrite,  // about half of the bytes are stored, then the disk is full
};

struct FaultPoint {
  FileOp op;
  const std::filesystem::path& path;
};

using FaultHook = std::function<std::optional<Fault>(const FaultPoint&)>;

// Installs `hook` for the whole process while it lives; hooks do not nest. The
// hook may be called from any thread, concurrently.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

namespace internal {
extern std::atomic<bool> fault_hook_installed;
std::optional<Fault> AskFaultHook(FileOp op, const std::filesystem::path& path);

// The fault for this call, if a hook is installed and names one.
inline std::optional<Fault> CheckFault(FileOp op, const std::filesystem::path& path) {
  if (!fault_hook_installed.load(std::memory_order_acquire)) return std::nullopt;
  return AskFaultHook(op, path);
}
}  // namespace internal

}  // namespace orvane::platform
