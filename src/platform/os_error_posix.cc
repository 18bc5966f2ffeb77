#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace orvane::platform {
namespace {

ErrorKind KindOf(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kPermission;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kNoSpace;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExists;
    default:
      return ErrorKind::kGeneric;
  }
}

std::string Text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string s(strerror_r(code, buf, sizeof buf));
  // The system says "No such file or directory"; messages here are lower-case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Error OsError(std::string_view op, std::string_view path, NativeError code,
              std::source_location where) {
  const int errnum = static_cast<int>(code);
  std::string message = path.empty() ? fmt::format("{}: {}", op, Text(errnum))
                                     : fmt::format("{} {}: {}", op, path, Text(errnum));
  return Error::New(std::move(message), KindOf(errnum), where);
}

Error LastOsError(std::string_view op, std::string_view path, std::source_location where) {
  return OsError(op, path, static_cast<NativeError>(errno), where);
}

}  // namespace orvane::platform
