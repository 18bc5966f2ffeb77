/*
 * Checks how damage records travel from producer to consumer: single wounds are turned into text,
 * neighbouring ones are merged by an aggregator, and a bounded queue hands them to a guardian, a
 * printer or a writer. The aggregator tests work on one thread, with a queue large enough to hold
 * the whole output, and must flush and close before draining. The consumer tests go through
 * RunConsumer, which runs the consumer on a second thread and joins it before the results are
 * read. Wounds name their file, folder or link by index, so the texts also need the container from
 * Sample.
 */
#include "patchengine/wounds/wounds.h"

#include <thread>

#include "patchengine/wire/wire.h"
#include "platform/fault.h"
#include "source/file.h"
#include "support/test_support.h"

namespace orvane::patchengine::wounds {
namespace {

using ::testing::ElementsAre;

// Holds one file, one folder and one symlink, so index 0 is valid for each kind of wound and a
// higher index such as 5 is not. The file is 10 << 20 = 10485760 bytes long.
Container Sample() {
  Container c;
  auto* f = c.add_files();
  f->set_path("bin/app.dll");
  f->set_size(10 << 20);
  c.add_dirs()->set_path("data");
  auto* l = c.add_symlinks();
  l->set_path("app");
  l->set_dest("bin/app.dll");
  c.set_size(10 << 20);
  return c;
}

TEST(PrettyStringTest, Texts) {
  Container c = Sample();
  // The size is end minus start, 196608 - 131072 = 65536 bytes or 64 KiB, and the offset is the
  // start, 131072 bytes or 128 KiB.
  EXPECT_EQ(PrettyString(FileWound(0, 131072, 196608), c),
            "~64.00 KiB wound 128.00 KiB into bin/app.dll");
  EXPECT_EQ(PrettyString(FileWound(0, 0, 100), c), "~100 B wound 0 B into bin/app.dll");
  EXPECT_EQ(PrettyString(DirWound(0), c), "directory wound (data should exist)");
  EXPECT_EQ(PrettyString(SymlinkWound(0), c), "symlink wound (app should point to bin/app.dll)");
  Wound odd;
  odd.set_kind(static_cast<WoundKind>(7));
  EXPECT_EQ(PrettyString(odd, c), "unknown wound (7)");
  // An index the container does not have is shown, not followed.
  EXPECT_EQ(PrettyString(DirWound(5), c), "directory wound (#5 should exist)");
}

// Pop waits while the queue is open and empty, so the queue must be closed first or this loop
// would not end. Each wound becomes kind:index:start-end; in these tests kind 0 is a damaged file
// range and kind 3 a healthy one.
std::vector<std::string> Drain(WoundQueue& q) {
  std::vector<std::string> out;
  while (auto w = q.Pop()) {
    out.push_back(
        fmt::format("{}:{}:{}-{}", static_cast<int>(w->kind()), w->index(), w->start(), w->end()));
  }
  return out;
}

TEST(WoundAggregatorTest, MergesRunsUpToTheMaximum) {
  WoundQueue q(1000);
  // The maximum is 4 << 20 = 4194304 bytes, or 64 blocks of 65536. The 160 blocks pushed below
  // therefore give two full runs of 64 and a rest of 32 blocks, 2097152 bytes.
  WoundAggregator agg(q, 4 << 20, {});
  // 10 MiB of damaged blocks.
  for (std::int64_t k = 0; k < 160; ++k) agg.Push(FileWound(0, k << 16, (k + 1) << 16));
  // The last run is shorter than the maximum and nothing follows to end it, so it reaches the
  // queue only through Flush.
  agg.Flush();
  q.Close();
  EXPECT_THAT(Drain(q),
              ElementsAre("0:0:0-4194304", "0:0:4194304-8388608", "0:0:8388608-10485760"));
}

TEST(WoundAggregatorTest, HealthyBlocksAndOtherKindsEndARun) {
  WoundQueue q(1000);
  WoundAggregator agg(q, 4 << 20, {});
  // Only the two damaged ranges that touch, 65536-131072 and 131072-196608, are joined. The
  // healthy range after them ends that run, so the damage from 262144 on is reported separately.
  agg.Push(ClosedFileWound(1, 0, 65536));
  agg.Push(FileWound(1, 65536, 131072));
  agg.Push(FileWound(1, 131072, 196608));
  agg.Push(ClosedFileWound(1, 196608, 262144));
  agg.Push(FileWound(1, 262144, 300000));
  agg.Push(FileWound(1, 0, 10));  // going back starts a new run
  agg.Flush();
  agg.Flush();  // nothing left to send
  q.Close();
  EXPECT_THAT(Drain(q), ElementsAre("3:1:0-65536", "0:1:65536-196608", "3:1:196608-262144",
                                    "0:1:262144-300000", "0:1:0-10"));
}

TEST(WoundQueueTest, PutAllKeepsOrderThroughAQueueSmallerThanTheBatch) {
  // With three places for ten wounds, PutAll can finish only while someone is popping, so the
  // consumer thread has to start before it is called.
  WoundQueue q(3);
  std::vector<Wound> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(FileWound(i, 0, 1));
  std::vector<std::int64_t> seen;
  std::thread consumer([&] {
    while (auto w = q.Pop()) seen.push_back(w->index());
  });
  EXPECT_TRUE(q.PutAll(batch));
  q.Close();
  // The vector has no lock of its own; joining makes the consumer's writes visible before it is
  // compared.
  consumer.join();
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST(WoundQueueTest, PutAllGivesUpWhenClosedOrStopped) {
  std::vector<Wound> batch{FileWound(0, 0, 1), FileWound(1, 0, 1), FileWound(2, 0, 1)};
  {
    WoundQueue q(2);
    std::stop_source stop;
    // The stop may come before PutAll starts or while it waits for room. The result is false in
    // both cases, so the test does not depend on timing.
    std::thread stopper([&] { stop.request_stop(); });
    // Room for two: the third waits until the stop.
    EXPECT_FALSE(q.PutAll(batch, stop.get_token()));
    stopper.join();
  }
  WoundQueue closed(8);
  closed.Close();
  EXPECT_FALSE(closed.PutAll(batch));
  EXPECT_FALSE(closed.Pop().has_value());
}

// A wound held back in a batch still reaches the consumer when the file ends.
TEST(WoundAggregatorTest, FlushSendsAPartialBatch) {
  WoundQueue q(1000);
  WoundAggregator agg(q, 4 << 20, {});
  // Healthy ranges that touch are not merged: three go in and three come out, unlike damaged ones.
  for (std::int64_t k = 0; k < 3; ++k) agg.Push(ClosedFileWound(0, k << 16, (k + 1) << 16));
  agg.Flush();
  q.Close();
  EXPECT_THAT(Drain(q), ElementsAre("3:0:0-65536", "3:0:65536-131072", "3:0:131072-196608"));
}

// Runs a consumer over `wounds` as the validation does: Do on its own thread, the
// stream closed when the producer is done, what is left drained.
Result<> RunConsumer(WoundsConsumer& consumer, const Container& c, std::vector<Wound> wounds) {
  WoundQueue q(kWoundQueueCapacity);
  // Written by the consumer thread and read only after the join, so it needs no lock.
  Result<> result;
  std::thread t([&] {
    result = consumer.Do({}, c, q);
    // Do may return before the stream ends, as on an error. Without this loop the producer could
    // wait forever in Put on a full queue, and the join would never happen.
    while (q.Pop()) {
    }
  });
  for (auto& w : wounds) (void)q.Put(std::move(w));
  q.Close();
  t.join();
  return result;
}

TEST(WoundsGuardianTest, FirstRealWoundIsTheError) {
  Container c = Sample();
  WoundsGuardian g;
  // The healthy range is passed over and the second wound becomes the error; the folder wound
  // after it changes neither the message nor the total, which stays at 131072 - 65536 = 65536.
  auto r =
      RunConsumer(g, c, {ClosedFileWound(0, 0, 65536), FileWound(0, 65536, 131072), DirWound(0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "~64.00 KiB wound 64.00 KiB into bin/app.dll");
  // Besides its text, the error carries the wound and the container, so a caller can get at both
  // without parsing the message.
  const auto* detail = r.error().Find<ErrHasWound>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->GetWound().start(), 65536);
  EXPECT_EQ(detail->GetContainer().files(0).path(), "bin/app.dll");
  EXPECT_TRUE(g.HasWounds());
  EXPECT_EQ(g.TotalCorrupted(), 65536);

  WoundsGuardian healthy;
  EXPECT_OK(RunConsumer(healthy, c, {ClosedFileWound(0, 0, 65536)}));
  EXPECT_FALSE(healthy.HasWounds());
}

TEST(WoundsPrinterTest, RealWoundsBecomeDebugMessages) {
  Container c = Sample();
  std::vector<std::string> lines;
  progress::Consumer consumer;
  consumer.OnMessage = [&](std::string_view level, std::string_view m) {
    lines.push_back(fmt::format("{}: {}", level, m));
  };
  WoundsPrinter p(consumer);
  EXPECT_OK(RunConsumer(p, c, {ClosedFileWound(0, 0, 65536), DirWound(0), FileWound(0, 0, 10)}));
  EXPECT_THAT(lines, ElementsAre("debug: directory wound (data should exist)",
                                 "debug: ~10 B wound 0 B into bin/app.dll"));
  // Only the file range counts here: 10 - 0 bytes. The folder wound is printed but adds nothing.
  EXPECT_EQ(p.TotalCorrupted(), 10);
  EXPECT_TRUE(p.HasWounds());
}

TEST(WoundsWriterTest, FileHoldsMagicHeaderContainerAndRealWounds) {
  orvane::testing::TempDir dir;
  Container c = Sample();
  WoundsWriter w(dir / "wounds");
  EXPECT_OK(RunConsumer(w, c, {ClosedFileWound(0, 0, 65536), FileWound(0, 65536, 131072)}));
  std::string bytes = orvane::testing::ReadFile(dir / "wounds");
  ASSERT_GE(bytes.size(), 5u);
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x03\x5F\xEF\x0F\x00", 5));

  auto src = source::OpenFile(dir / "wounds");
  ASSERT_OK(src);
  // The reads must follow the order of writing: magic, header, container, then wounds until the
  // stream ends.
  wire::ReadContext ctx(**src);
  ASSERT_OK(ctx.ExpectMagic(wire::kWoundsMagic));
  WoundsHeader header;
  ASSERT_OK(ctx.ReadMessage(header));
  Container read;
  ASSERT_OK(ctx.ReadMessage(read));
  EXPECT_EQ(read.files(0).path(), "bin/app.dll");
  Wound wound;
  ASSERT_OK(ctx.ReadMessage(wound));
  EXPECT_EQ(wound.kind(), FILE);
  EXPECT_EQ(wound.start(), 65536);
  EXPECT_EQ(wound.end(), 131072);
  // The second read finds the end, which shows that the healthy range was not written.
  auto end = ctx.ReadMessage(wound);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
  EXPECT_EQ(w.TotalCorrupted(), 65536);
}

TEST(WoundsWriterTest, NoRealWoundNoFileAndFailuresAreReturned) {
  orvane::testing::TempDir dir;
  Container c = Sample();
  WoundsWriter quiet(dir / "wounds");
  EXPECT_OK(RunConsumer(quiet, c, {ClosedFileWound(0, 0, 65536)}));
  // The file is created only once there is a real wound to store, so a healthy run leaves nothing
  // on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "wounds"));

  WoundsWriter nowhere(dir / "missing" / "wounds");
  EXPECT_THAT(ERROR_MESSAGE(RunConsumer(nowhere, c, {DirWound(0)})),
              ::testing::HasSubstr("create wounds file"));

  // A disk that fills up under the buffered writes: the file's end is an error too.
  WoundsWriter full(dir / "full");
  // Set on the test's thread, the hook also acts on writes made by the consumer thread. It has to
  // live until RunConsumer returns, since buffered bytes may reach the disk only when the writer
  // finishes.
  platform::ScopedFaultHook hook(
      [&](const platform::FaultPoint& p) -> std::optional<platform::Fault> {
        if (p.op == platform::FileOp::kWrite && p.path == dir / "full") {
          return platform::Fault::kShortWrite;
        }
        return std::nullopt;
      });
  auto r = RunConsumer(full, c, {DirWound(0)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kNoSpace)) << r.error().Message();
}

}  // namespace
}  // namespace orvane::patchengine::wounds
