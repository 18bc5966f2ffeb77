/*
 * Pins down how Error values behave when wrapped: joined messages, lookups through the chain, the
 * two printed forms and the captured stack. Wrapping adds an outer layer and leaves the original
 * error reachable, so the tests build short chains and query them from the outside. A last test
 * passes errors through Result.
 */
#include "errors/error.h"

#include <cerrno>

#include "support/test_support.h"

namespace orvane {
namespace {

// Carries typed data inside an error; Find gets it back by type, and its TypeName becomes the
// error's.
struct StatusDetail final : ErrorDetail {
  int status = 0;
  std::string_view TypeName() const override { return "StatusDetail"; }
};

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Errorf("bad value {}", 42));
  return 7;
}

TEST(Error, WrappingJoinsMessagesAndKeepsTheCause) {
  Error leaf = Error::New("disk full");
  Error wrapped = Wrapf(Wrap(leaf, "while writing"), "failed to {}", "install");
  EXPECT_EQ(wrapped.Message(), "failed to install: while writing: disk full");
  ASSERT_TRUE(wrapped.Cause().has_value());
  // Cause strips one layer only, whereas Root goes to the innermost error.
  EXPECT_EQ(wrapped.Cause()->Message(), "while writing: disk full");
  EXPECT_EQ(wrapped.Root().Message(), "disk full");
  EXPECT_FALSE(leaf.Cause().has_value());
}

TEST(Error, KindsAndDetailsAreFoundAnywhereInTheChain) {
  // The kind sits on the innermost error, two wraps down, so Is and RootKind must walk the chain.
  Error nf = Errorf(ErrorKind::kNotFound, "open /nope: no such file or directory");
  Error wrapped = Wrap(Wrap(nf, "reading state"), "failed to launch");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(wrapped.RootKind(), ErrorKind::kNotFound);
  EXPECT_TRUE(Wrap(Errorf(ErrorKind::kPermission, "refused"), "open").Is(ErrorKind::kPermission));

  auto detail = std::make_shared<StatusDetail>();
  detail->status = 404;
  Error http = Wrap(Error::WithDetail("not found", detail), "failed to get latest");
  ASSERT_NE(http.Find<StatusDetail>(), nullptr);
  EXPECT_EQ(http.Find<StatusDetail>()->status, 404);
  // Without a matching detail in the chain, Find returns null, so callers check before using the
  // pointer.
  EXPECT_EQ(nf.Find<StatusDetail>(), nullptr);
  EXPECT_EQ(Error::WithDetail("x", detail).TypeName(), "StatusDetail");
}

TEST(Error, DetailedFormShowsChainWrapSitesAndStack) {
  Error e = Wrap(Error::New("root cause"), "context");
  EXPECT_EQ(fmt::format("{}", e), "context: root cause");
  std::string detailed = fmt::format("{:+}", e);
  // The detailed form starts at the root and adds contexts after it, the reverse of the plain
  // form, where the context leads.
  EXPECT_THAT(detailed, ::testing::StartsWith("root cause\n"));
  EXPECT_THAT(detailed, ::testing::HasSubstr("\ncontext\n    wrapped at "));
  EXPECT_THAT(detailed, ::testing::HasSubstr("error_test.cc"));
  // The captured stack names this test's function.
  auto stack = e.Root().Stack();
  // The innermost frame is at the front here, the opposite of the frame order in the Sentry event
  // body.
  ASSERT_FALSE(stack.empty());
  EXPECT_THAT(stack.front().function, ::testing::HasSubstr("DetailedFormShowsChainWrapSitesAndStack"));
  EXPECT_THAT(stack.front().file, ::testing::EndsWith("error_test.cc"));
}

TEST(Error, ResultsCarryErrorsAsValues) {
  auto bad = Parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "bad value 42");
  auto good = Parse(true);
  ASSERT_OK(good);
  EXPECT_EQ(*good, 7);
}

}  // namespace
}  // namespace orvane
