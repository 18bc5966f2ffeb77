// Patch files for tests: two containers and the entries of the new files, framed
// and compressed as the patcher reads them, with any frame written as it is so
// that broken and hostile patches can be made too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patchengine/proto/patchengine.pb.h"

namespace orvane::patchengine::testing {

struct FileSpec {
  std::string path;
  std::int64_t size = 0;
  std::uint32_t mode = 0644;
};

// A container of `files` (and `dirs` and `links`: path → dest), sizes summed.
Container MakeContainer(const std::vector<FileSpec>& files,
                        const std::vector<std::string>& dirs = {},
                        const std::map<std::string, std::string>& links = {});

// A container listing `contents` (path → bytes) as files in path order, with `dirs`.
Container ContainerOf(const std::map<std::string, std::string>& contents,
                      const std::vector<std::string>& dirs = {});

// Writes `contents` (path → bytes) under `folder`, making parent folders.
void WriteTree(const std::filesystem::path& folder,
               const std::map<std::string, std::string>& contents);

SyncOp BlockRange(std::int64_t file_index, std::int64_t block_index, std::int64_t block_span);
SyncOp Data(std::string bytes);
SyncOp End();
Control Ctl(std::string add, std::string copy, std::int64_t seek);

class PatchBuilder {
 public:
  PatchBuilder(Container target, Container source, CompressionAlgorithm algorithm = BROTLI);

  // Any frame, written into the compressed section as it is.
  PatchBuilder& Frame(const google::protobuf::MessageLite& message);
  // Bytes written into the compressed section as they are.
  PatchBuilder& Raw(std::string bytes);
  // An RSYNC entry: its header, `ops` and the end marker.
  PatchBuilder& Rsync(std::int64_t file_index, const std::vector<SyncOp>& ops);
  // A BSDIFF entry: its header, the target, `controls`, an eof control and the
  // end marker.
  PatchBuilder& Bsdiff(std::int64_t file_index, std::int64_t target_index,
                       const std::vector<Control>& controls);

  // Magic, header and the compressed section.
  [[nodiscard]] std::string Build() const;
  // Just the uncompressed section (containers and entries).
  [[nodiscard]] const std::string& Section() const { return section_; }

 private:
  CompressionAlgorithm algorithm_;
  std::string section_;
};

// A Brotli stream of `data` (quality 1: tests want speed, not size).
std::string BrotliCompress(const std::string& data);

}  // namespace orvane::patchengine::testing
