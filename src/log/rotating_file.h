// A log file that rotates itself.
//
// The file is created (with any missing parent folders) on the first write, or
// opened for appending when it exists. A write that would make it larger than
// max_size first renames it to a backup "<stem>-<UTC time of rotation>.<ext>", the
// time written as 2006-01-02T15-04-05.000 ("updater-2020-07-28T18-28-53.123.txt"),
// and starts a new file; a single write larger than max_size goes whole into a file
// of its own. Two rotations within one millisecond never share a name: the later
// backup's time is moved on by a millisecond.
//
// A background thread compresses backups with gzip to the same name plus ".gz" and
// deletes backups (plain or compressed) whose name's time is older than max_age. It
// compresses to a temporary "<backup>.gz.<pid>.tmp", renames that to "<backup>.gz"
// once it is complete and on disk, and only then removes the plain backup; so an
// interrupted run leaves at worst a plain backup, which the next run compresses when
// it first opens the file, and a temporary file, which the next run deletes once
// its process is gone; a process that ends normally waits for the work (Finish).
// Backups are not limited by count.
//
// Thread-safe: writes take the writer's own lock; compression and pruning run on
// the background thread, outside that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "errors/error.h"
#include "log/log.h"

namespace orvane::log {

struct RotatingFileSettings {
  std::filesystem::path path;                    // e.g. <data>/logs/updater.txt
  std::uint64_t max_size = 10ull * 1024 * 1024;  // bytes
  // Backups whose name's time is older than this are deleted; zero keeps them all.
  std::chrono::seconds max_age = std::chrono::hours(24 * 30);
  bool compress = true;  // gzip backups in the background
  // Receives failures of the background work (the backup stays as it was and is
  // tried again at the next rotation). Empty: written to standard error.
  std::function<void(const Error&)> on_background_error;
};

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotatingFileSettings settings);
  ~RotatingFile() override;  // waits for background work to finish
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `bytes` whole to the file, rotating first when they would not fit. Fails
  // with the operating system's error (creating the folder, opening, renaming or
  // writing); the next write tries again.
  [[nodiscard]] Result<> Write(std::string_view bytes) override;
  // Rotates now, whatever the size; creates the file when it does not exist.
  [[nodiscard]] Result<> Rotate();
  // Blocks until the background thread has nothing left to do.
  void WaitIdle();
  void Finish() override { WaitIdle(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::log
