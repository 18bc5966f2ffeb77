#include "scratch.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace orvane::publish {

Result<ScratchDir> ScratchDir::Create(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(SystemError("find the temporary folder", ec.value()));
  std::string name = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return Fail(SystemError("mkdtemp", name, errno));
  return ScratchDir(std::filesystem::path(name));
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvane::publish
