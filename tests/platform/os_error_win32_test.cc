/*
 * Checks how Windows error codes become Error objects: their kind, the form of their message and
 * the stack they carry. A parameterized test feeds fixed codes to OsError, while a separate test
 * makes a real call fail so that LastOsError has to pick up the thread's last error. The system's
 * wording is never compared in full, because it depends on the Windows language; only its shape is
 * checked.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {

struct KindCase {
  DWORD code;
  ErrorKind kind;
};

class Win32OsError : public ::testing::TestWithParam<KindCase> {};

TEST_P(Win32OsError, MapsCodesToKinds) {
  const KindCase c = GetParam();
  Error e = OsError("open", "C:\\x", c.code);
  EXPECT_EQ(e.RootKind(), c.kind) << "code " << c.code << ": " << e.Message();
  // "<op> <path>: <system text>", the text starting lower-case without a full stop.
  ASSERT_TRUE(e.Message().starts_with("open C:\\x: ")) << e.Message();
  // Cuts off the prefix confirmed above, leaving just the system's part of the message.
  const std::string text = e.Message().substr(std::string("open C:\\x: ").size());
  ASSERT_FALSE(text.empty());
  // Rejects only the capitals A to Z, so text that begins with a digit or a non-ASCII letter
  // passes.
  EXPECT_FALSE(text.front() >= 'A' && text.front() <= 'Z') << text;
  EXPECT_NE(text.back(), '.') << text;
  // Windows ends its message texts with a line break, which must not reach the error message.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Codes, Win32OsError,
                         ::testing::Values(KindCase{ERROR_FILE_NOT_FOUND, ErrorKind::kNotFound},
                                           KindCase{ERROR_PATH_NOT_FOUND, ErrorKind::kNotFound},
                                           KindCase{ERROR_DIRECTORY, ErrorKind::kNotFound},
                                           KindCase{ERROR_ACCESS_DENIED, ErrorKind::kPermission},
                                           KindCase{ERROR_SHARING_VIOLATION,
                                                    ErrorKind::kPermission},
                                           KindCase{ERROR_LOCK_VIOLATION, ErrorKind::kPermission},
                                           KindCase{ERROR_DISK_FULL, ErrorKind::kNoSpace},
                                           KindCase{ERROR_HANDLE_DISK_FULL, ErrorKind::kNoSpace},
                                           KindCase{ERROR_ALREADY_EXISTS, ErrorKind::kExists},
                                           KindCase{ERROR_FILE_EXISTS, ErrorKind::kExists},
                                           KindCase{ERROR_DIR_NOT_EMPTY, ErrorKind::kExists},
                                           KindCase{ERROR_INVALID_HANDLE, ErrorKind::kGeneric}));

TEST(Win32OsErrorText, WithoutPathAndFromTheLastError) {
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message has this prefix.
  EXPECT_EQ(OsError("list", "", ERROR_FILE_NOT_FOUND).Message().rfind("list: ", 0), 0U);

  const std::filesystem::path missing = L"C:\\orvane-no-such-folder\\file.txt";
  // The folder is missing as well as the file, so the open fails and leaves a genuine last error
  // behind.
  HANDLE h = ::CreateFileW(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(h, INVALID_HANDLE_VALUE);
  // Has to follow the failed call before another system call can replace the last error.
  Error e = LastOsError("open", "C:\\orvane-no-such-folder\\file.txt");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound)) << e.Message();
  EXPECT_EQ(e.Message().rfind("open C:\\orvane-no-such-folder\\file.txt: ", 0), 0U) << e.Message();
}

// The stack of an error is captured where it arose: return addresses only here.
TEST(Win32OsErrorText, CarriesTheStackWhereItArose) {
  Error e = OsError("open", "C:\\x", ERROR_FILE_NOT_FOUND);
  const auto frames = e.Stack();
  ASSERT_FALSE(frames.empty());
  for (const StackFrame& f : frames) EXPECT_NE(f.address, nullptr) << e.Detailed();
  // The detailed text shows frames as bracketed hexadecimal addresses, so this finds at least one
  // of them.
  EXPECT_NE(e.Detailed().find("[0x"), std::string::npos) << e.Detailed();
}

}  // namespace
}  // namespace orvane::platform
