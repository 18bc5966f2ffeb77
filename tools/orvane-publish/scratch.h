// A private scratch folder under the system's temporary folder ($TMPDIR), removed
// with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

#include "errors/error.h"

namespace orvane::publish {

class ScratchDir {
 public:
  // Made with mode 0700 and a unique name starting with `prefix`.
  [[nodiscard]] static Result<ScratchDir> Create(std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ~ScratchDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace orvane::publish
