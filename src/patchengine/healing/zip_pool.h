// The zip pool: the files of a container served from a zip archive, each from the
// entry whose normalised name is the file's container path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "patchengine/healing/zip_archive.h"
#include "patchengine/pools/fs_pool.h"
#include "patchengine/pools/pool.h"

namespace orvane::patchengine::healing {

// Read-only. Used by one thread at a time. Readers belong to the pool: a reader
// stays valid until the pool opens another entry for the same kind of reader, or
// closes.
class ZipPool final : public pools::Pool {
 public:
  // `container` must outlive the pool.
  ZipPool(const Container& container, std::unique_ptr<ZipArchive> archive);
  ZipPool(Container&&, std::unique_ptr<ZipArchive>) = delete;
  ~ZipPool() override;

  // The container's size for the file.
  [[nodiscard]] Result<std::int64_t> GetSize(std::int64_t index) override;
  // A decompressing reader of the file's entry. Asking again for the file being
  // read gives the same reader where it stopped. An entry missing from the archive
  // fails with "file not found in zip: %s".
  [[nodiscard]] Result<Reader*> GetReader(std::int64_t index) override;
  // The entry decompressed into an anonymous temporary file and served from there,
  // so that memory stays small whatever the entry's size. A missing entry is a
  // kNotFound error.
  [[nodiscard]] Result<ReadSeeker*> GetReadSeeker(std::int64_t index) override;
  [[nodiscard]] Result<> Close() override;

 private:
  [[nodiscard]] Result<std::uint64_t> EntryOf(std::int64_t index, bool not_found_kind);

  const Container& container_;
  std::unique_ptr<ZipArchive> archive_;
  // Normalised name -> entry; directories and links are not indexed, and a later
  // entry wins over an earlier one of the same name.
  std::unordered_map<std::string, std::uint64_t> entries_;
  std::unique_ptr<ZipEntryReader> reader_;
  std::int64_t reader_index_ = -1;
  std::unique_ptr<pools::OsFile> seeker_;
  std::int64_t seeker_index_ = -1;
};

// A zip pool over the archive read from `file`; `label` names it in errors.
// `container` must outlive the pool.
[[nodiscard]] Result<std::unique_ptr<ZipPool>> OpenZipPool(const Container& container,
                                                           std::shared_ptr<source::ReaderAt> file,
                                                           std::string label);
Result<std::unique_ptr<ZipPool>> OpenZipPool(Container&&, std::shared_ptr<source::ReaderAt>,
                                             std::string) = delete;

// Lets the pool factory open ".zip" files as zip pools. Idempotent; the validator
// calls it before it asks the factory for a pool.
void InstallZipPool();

}  // namespace orvane::patchengine::healing
