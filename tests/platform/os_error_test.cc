// The one place native error codes become error kinds.
#include "platform/os_error.h"

#include <cerrno>

#include "support/test_support.h"

namespace orvane::platform {
namespace {

// Several codes share a kind, and EIO shows that a code without a kind of its own becomes
// kGeneric.
TEST(OsError, NativeCodesBecomeKinds) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::kNotFound},   {ENOTDIR, ErrorKind::kNotFound},
      {EACCES, ErrorKind::kPermission}, {EPERM, ErrorKind::kPermission},
      {EROFS, ErrorKind::kPermission},  {ENOSPC, ErrorKind::kNoSpace},
      {EDQUOT, ErrorKind::kNoSpace},    {EEXIST, ErrorKind::kExists},
      {ENOTEMPTY, ErrorKind::kExists},  {EIO, ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Error e = OsError("open", "/x", static_cast<NativeError>(c.code));
    EXPECT_EQ(e.RootKind(), c.kind);
    // Wrapping adds context but must keep the kind, so callers can still test for it further up.
    EXPECT_TRUE(Wrap(e, "while installing").Is(c.kind));
  }
}

TEST(OsError, MessageNamesTheCallAndThePath) {
  EXPECT_EQ(OsError("open", "/nope", ENOENT).Message(), "open /nope: no such file or directory");
  // With an empty path the message drops the path and its space: "fork: ", not "fork : ".
  EXPECT_EQ(OsError("fork", "", EAGAIN).Message(), "fork: resource temporarily unavailable");
  // LastOsError takes its code from errno, so it is set directly before the call.
  errno = EACCES;
  EXPECT_EQ(LastOsError("write", "/ro").Message(), "write /ro: permission denied");
}

}  // namespace
}  // namespace orvane::platform
