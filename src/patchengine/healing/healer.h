// Healers: wound consumers that repair what validation finds. Directories and
// symbolic links are recreated directly; a wounded file is rewritten whole from
// the archive entry of the same path by a worker thread, and every block it
// writes must match the signature first, so that nothing the signature does not
// vouch for is installed. An entry whose bytes come out damaged (a block that does
// not match the signature, a failed CRC or decompression) is fetched again, up to
// three attempts in all: a hop that corrupts a transfer does not end the heal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "patchengine/signature/signature.h"
#include "patchengine/wounds/wounds.h"
#include "progress/consumer.h"
#include "source/source.h"

namespace orvane::remote {
class File;
}

namespace orvane::patchengine::healing {

// A gate that a file's healing waits for until it is opened. Thread-safe.
class Gate {
 public:
  void Open();
  // True once open; false when `stop` is requested first.
  [[nodiscard]] bool Wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// One gate per file index.
using LockMap = std::vector<std::shared_ptr<Gate>>;

class Healer : public wounds::WoundsConsumer {
 public:
  // Receives labels (the path of each file queued), progress fractions of the
  // healed and healthy bytes over the container's size, and debug messages.
  virtual void SetConsumer(progress::Consumer consumer) = 0;
  // When set, healing file i first waits for gate i.
  virtual void SetLockMap(LockMap lock_map) = 0;
  // The signature the healed files must match; `info` must outlive Do. Do heals no
  // file without one.
  virtual void SetSignature(const signature::SignatureInfo* info) = 0;
  // Bytes written into healed files. Read after Do.
  [[nodiscard]] virtual std::int64_t TotalHealed() const = 0;
};

// "archive,<location>" gives an ArchiveHealer for the zip archive at the location
// (a local path or an http(s) URL; everything after the first comma). Fails with
// "Invalid healer spec: expected 'type,url' but got '%s'" without a comma,
// "Manifest healer: stub" for the type "manifest", "Unknown healer type %s" else.
[[nodiscard]] Result<std::unique_ptr<Healer>> NewHealer(std::string_view spec,
                                                        std::filesystem::path target);

// Heals `Target` from the zip archive at `ArchivePath`, which is opened when the
// first wounded file reaches the worker, and only then.
class ArchiveHealer final : public Healer {
 public:
  ArchiveHealer(std::string archive_path, std::filesystem::path target);
  ~ArchiveHealer() override;

  // Heals until `wounds` is closed. The container's paths are checked first; a
  // failure stops healing (files already rewritten stay so; the one being written
  // may be left short, holding only blocks that the signature vouches for).
  [[nodiscard]] Result<> Do(std::stop_token stop, const Container& container,
                            wounds::WoundQueue& wounds) override;
  [[nodiscard]] bool HasWounds() const override { return has_wounds_; }
  [[nodiscard]] std::int64_t TotalCorrupted() const override { return total_corrupted_; }

  void SetConsumer(progress::Consumer consumer) override { consumer_ = std::move(consumer); }
  void SetLockMap(LockMap lock_map) override { lock_map_ = std::move(lock_map); }
  void SetSignature(const signature::SignatureInfo* info) override { signature_ = info; }
  [[nodiscard]] std::int64_t TotalHealed() const override;

  [[nodiscard]] const std::string& ArchivePath() const { return archive_path_; }
  [[nodiscard]] const std::filesystem::path& Target() const { return target_; }

 private:
  class Run;

  // Opens the archive once, whichever thread asks first; later calls return what
  // the first one got.
  [[nodiscard]] Result<std::shared_ptr<remote::File>> OpenArchive();
  void AddHealed(std::int64_t n);
  void AddHealthy(std::int64_t n);
  void ReportProgress();  // under progress_mu_

  std::string archive_path_;
  std::filesystem::path target_;
  progress::Consumer consumer_;
  LockMap lock_map_;
  const signature::SignatureInfo* signature_ = nullptr;

  std::mutex archive_mu_;
  bool archive_opened_ = false;
  std::shared_ptr<remote::File> archive_;
  std::string archive_label_;  // the location with any password masked, for errors
  std::optional<Error> archive_error_;

  mutable std::mutex progress_mu_;
  std::int64_t total_healed_ = 0;
  std::int64_t total_healthy_ = 0;
  std::int64_t container_size_ = 0;

  std::int64_t total_corrupted_ = 0;
  bool has_wounds_ = false;
};

}  // namespace orvane::patchengine::healing
