#include "platform/lock.h"

#include "platform/fault.h"
#include "support/test_support.h"

namespace orvane::platform {
namespace {

using ::orvane::testing::TempDir;
using ::testing::HasSubstr;

TEST(FileLockTest, OneHolderAtATimeUntilItGoes) {
  TempDir dir;
  const auto path = dir / "releases.lock";
  auto first = FileLock::TryLock(path);
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  // Another taker, even in the same process, finds it held and does not wait.
  auto second = FileLock::TryLock(path);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());

  // A move hands the lock on; only the last owner's end releases it.
  std::optional<FileLock> moved(std::move(**first));
  first->reset();
  auto while_moved = FileLock::TryLock(path);
  ASSERT_OK(while_moved);
  EXPECT_FALSE(while_moved->has_value());
  moved.reset();

  auto again = FileLock::TryLock(path);
  ASSERT_OK(again);
  EXPECT_TRUE(again->has_value());
}

TEST(FileLockTest, FailuresNameTheLockFile) {
  TempDir dir;
  EXPECT_THAT(ERROR_MESSAGE(FileLock::TryLock(dir / "missing" / "x.lock")),
              HasSubstr("open " + (dir / "missing" / "x.lock").string() + ": no such file"));

  ScopedFaultHook refuse([](const FaultPoint& p) -> std::optional<Fault> {
    if (p.path.filename() == "x.lock") return Fault::kPermission;
    return std::nullopt;
  });
  auto refused = FileLock::TryLock(dir / "x.lock");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kPermission)) << refused.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir / "x.lock"));
}

}  // namespace
}  // namespace orvane::platform
