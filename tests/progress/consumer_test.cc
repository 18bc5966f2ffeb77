#include "updater/consumer.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace orvane::updater {
namespace {

TEST(NewConsumerTest, MessagesAreLoggedAtTheLevelTheyName) {
  struct Case {
    const char* level;
    const char* logged_as;
  };
  testing::LogCapture logs(log::Level::kTrace);
  auto consumer = NewConsumer();
  const Case cases[] = {
      {"debug", "debug"},  {"info", "info"}, {"warning", "warning"}, {"error", "error"},
      {"verbose", "info"}, {"", "info"},     {"fatal", "error"},  // a report never ends the process
  };
  for (const auto& c : cases) consumer.Message(c.level, fmt::format("message at {}", c.level));
  consumer.Warnf("Retrying ({}) after {}", 3, "a drop");

  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i], fmt::format("{} message at {}", cases[i].logged_as, cases[i].level));
  }
  EXPECT_EQ(lines.back(), "warning Retrying (3) after a drop");
}

TEST(NewConsumerTest, LevelsBelowTheLoggersAreDropped) {
  testing::LogCapture logs(log::Level::kInfo);
  auto consumer = NewConsumer();
  consumer.Debug("hidden");
  consumer.Info("shown");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0], "info shown");
}

TEST(NewConsumerTest, OnlyTheMessageHandlerIsSet) {
  auto consumer = NewConsumer();
  EXPECT_FALSE(consumer.OnProgress);
  EXPECT_FALSE(consumer.OnProgressLabel);
  EXPECT_FALSE(consumer.OnPauseProgress);
  EXPECT_FALSE(consumer.OnResumeProgress);
  EXPECT_TRUE(consumer.OnMessage);
}

}  // namespace
}  // namespace orvane::updater
