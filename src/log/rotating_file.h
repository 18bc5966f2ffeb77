// A log file that rotates itself: when a write would make it larger than the size
// limit, the file is renamed to a timestamped backup, which a background thread
// compresses with gzip; backups older than the age limit are deleted.
// Thread-safe: writes take the writer's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "errors/error.h"
#include "log/log.h"

namespace orvane::log {

struct RotatingFileSettings {
  std::filesystem::path path;                    // e.g. <data>/logs/updater.txt
  std::uint64_t max_size = 10ull * 1024 * 1024;  // bytes
  std::chrono::hours max_age{24 * 30};           // backups older than this are deleted
  bool compress = true;                          // gzip backups in the background
};

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotatingFileSettings settings);
  ~RotatingFile() override;  // waits for background compression to finish
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file on the first write, creating it when missing.
  Result<> Write(std::string_view bytes) override;
  // Rotates now, whatever the size.
  Result<> Rotate();
  // Blocks until the background thread has nothing left to do; for tests.
  void WaitIdle();

 private:
  // Placeholder: the implementation owns these.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::log
