// The file-system pool: the files of a container in a folder on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "patchengine/container/paths.h"
#include "patchengine/pools/pool.h"
#include "platform/file.h"

namespace orvane::patchengine::pools {

// An open file on disk as the engine's reader and writer. Once closed, every
// call but Close fails.
class OsFile final : public ReadSeeker, public WriteCloser {
 public:
  explicit OsFile(platform::File file) : file_(std::move(file)) {}

  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buf) override;
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;
  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Result<> Close() override;
  // The file's current length.
  [[nodiscard]] Result<std::int64_t> Size() const;
  [[nodiscard]] const std::filesystem::path& Path() const { return file_.Path(); }

 private:
  platform::File file_;
};

// File i is <basePath>/<path of file i>. At most one file is open for reading at a
// time, and asking again for it reuses it. Every container path is checked
// (container::ValidatePath) and reached without following symbolic links, so the
// pool never opens anything outside its folder.
//
// The pool reads the container it is given and keeps no copy: a build can list
// many thousands of files, and several pools look at the same container at once.
class FsPool final : public WritablePool, public CaseFixerPool {
 public:
  // `container` must outlive the pool.
  FsPool(const Container& container, std::filesystem::path base_path)
      : container_(container), base_path_(std::move(base_path)), folders_(base_path_) {}
  FsPool(Container&&, std::filesystem::path) = delete;

  // Makes every read, whatever the index, go to `reader` (a pool over one file).
  void SetUniqueReader(std::unique_ptr<ReadSeeker> reader) { unique_reader_ = std::move(reader); }

  // The container's size for the file; the disk is not consulted.
  [[nodiscard]] Result<std::int64_t> GetSize(std::int64_t index) override;
  [[nodiscard]] Result<Reader*> GetReader(std::int64_t index) override;
  [[nodiscard]] Result<ReadSeeker*> GetReadSeeker(std::int64_t index) override;
  // Creates the parent folders (0755), removes a folder or link standing at the
  // path, and creates or empties the file with the listed mode OR 0644.
  [[nodiscard]] Result<std::unique_ptr<WriteCloser>> GetWriter(std::int64_t index) override;
  [[nodiscard]] Result<> Close() override;
  [[nodiscard]] Result<> FixExistingCase(const container::CaseFixParams& params) override;

  // The file's full path on disk.
  [[nodiscard]] Result<std::filesystem::path> GetPath(std::int64_t index) const;
  // The file's container path.
  [[nodiscard]] Result<std::string> GetRelativePath(std::int64_t index) const;
  [[nodiscard]] const Container& GetContainer() const { return container_; }
  [[nodiscard]] const std::filesystem::path& BasePath() const { return base_path_; }

 private:
  [[nodiscard]] Result<const File*> FileAt(std::int64_t index) const;

  const Container& container_;
  std::filesystem::path base_path_;
  container::ParentFolders folders_;
  std::unique_ptr<OsFile> reader_;
  std::int64_t reader_index_ = -1;
  std::unique_ptr<ReadSeeker> unique_reader_;
};

}  // namespace orvane::patchengine::pools
