#include "remote/remote.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/backend.h"
#include "remote/range_server.h"
#include "support/fault_proxy.h"
#include "support/test_support.h"

namespace orvane::remote {
namespace {

using ::orvane::testing::RangeServer;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using ::orvane::testing::Pattern;

// Larger than the read-ahead, so the server has to wait for the reader.
const std::string kContent = Pattern(3 * 1024 * 1024 + 4321);

// Short pauses between retries keep the tests quick; the rest are the defaults.
Settings TestSettings() {
  Settings s;
  s.retry_delay = std::chrono::milliseconds(10);
  s.max_retry_delay = std::chrono::milliseconds(40);
  s.max_retries = 3;
  return s;
}

// Messages the facility reported, from any thread.
struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;

  progress::Consumer Consumer() {
    progress::Consumer c;
    c.OnMessage = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu);
      lines.push_back(fmt::format("{} {}", level, message));
    };
    return c;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Reads to the end with reads of `slice` bytes.
Result<std::string> ReadAll(source::Source& src, std::size_t slice) {
  std::string out;
  std::vector<std::byte> buf(slice);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream)) return out;
      return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Result<std::string> ReadN(source::Source& src, std::size_t n) {
  std::string out(n, '\0');
  if (auto r = source::ReadFull(src, std::as_writable_bytes(std::span(out))); !r) {
    return Fail(r.error());
  }
  return out;
}

Result<std::string> ReadAtN(source::ReaderAt& r, std::int64_t offset, std::size_t n) {
  std::string out(n, '\0');
  auto got = r.ReadAt(std::as_writable_bytes(std::span(out)), offset);
  if (!got) return Fail(got.error());
  out.resize(*got);
  return out;
}

class RemoteFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<File> OpenFile(const Settings& settings = TestSettings()) {
    auto f = Open(server_.Url(), reports_.Consumer(), settings);
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return f ? std::move(*f) : nullptr;
  }
  std::unique_ptr<source::SeekSource> NewSource(File& f) {
    auto s = f.NewSource();
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  RangeServer server_{kContent};
  Reports reports_;
};

TEST_F(RemoteFileTest, OpenLearnsTheSizeWithOneRequest) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size(), static_cast<std::int64_t>(kContent.size()));
  EXPECT_EQ(f->Location(), server_.Url());
  EXPECT_EQ(server_.Ranges(), std::vector<std::string>{"bytes=0-0"});
}

TEST_F(RemoteFileTest, SequentialReadIsOneStreamWhateverTheSliceSize) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  for (std::size_t slice : {1u, 1000u, 32u * 1024u, 100000u}) {
    SCOPED_TRACE(slice);
    int before = server_.Requests();
    auto src = NewSource(*f);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->Size(), static_cast<std::int64_t>(kContent.size()));
    auto got = ReadAll(*src, slice);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == kContent);
    EXPECT_EQ(src->Tell(), src->Size());
    EXPECT_EQ(server_.Requests() - before, 1);
  }
  EXPECT_EQ(server_.Ranges().back(), "bytes=0-");
}

TEST_F(RemoteFileTest, ReadByteFollowsTheStream) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  std::string out;
  for (int i = 0; i < 70000; ++i) {
    auto b = src->ReadByte();
    ASSERT_OK(b);
    out.push_back(static_cast<char>(*b));
  }
  auto rest = ReadN(*src, 50000);
  ASSERT_OK(rest);
  out += *rest;
  EXPECT_TRUE(out == kContent.substr(0, 120000));
  EXPECT_EQ(server_.Requests(), 2);
}

TEST_F(RemoteFileTest, SeeksReadTheRightBytesAndOnlyFarOnesOpenARange) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  struct Step {
    std::int64_t offset;
    std::size_t length;
    bool new_range;
  };
  const Step steps[] = {
      {0, 10, true},          {5000, 100, false},  // a short jump forward reads through
      {200000, 1, false},                          // within the skip limit
      {2000000, 70000, true},                      // far ahead
      {1000, 1, true},                             // backwards
      {1001, 3, false},       {static_cast<std::int64_t>(kContent.size()) - 5, 5, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.offset);
    int before = server_.Requests();
    source::SourceCheckpoint at{.offset = s.offset, .state = {}};
    auto resumed = src->Resume(&at);
    ASSERT_OK(resumed);
    EXPECT_EQ(*resumed, s.offset);
    auto got = ReadN(*src, s.length);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == kContent.substr(static_cast<std::size_t>(s.offset), s.length));
    EXPECT_EQ(server_.Requests() - before, s.new_range ? 1 : 0);
  }
  EXPECT_TRUE(src->ReadByte().error().Is(ErrorKind::kEndOfStream));
}

TEST_F(RemoteFileTest, CheckpointResumesWhereReadingStood) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  std::optional<source::SourceCheckpoint> saved;
  src->SetSaveConsumer([&](const source::SourceCheckpoint& c) -> Result<> {
    saved = c;
    return {};
  });
  ASSERT_OK(ReadN(*src, 1234567));
  src->WantSave();
  ASSERT_OK(ReadN(*src, 1000));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->offset, 1234567);

  auto again = NewSource(*f);
  ASSERT_TRUE(again);
  auto at = again->Resume(&*saved);
  ASSERT_OK(at);
  EXPECT_EQ(*at, 1234567);
  auto rest = ReadAll(*again, 4096);
  ASSERT_OK(rest);
  EXPECT_TRUE(*rest == kContent.substr(1234567));
  EXPECT_EQ(server_.Ranges().back(), "bytes=1234567-");
}

TEST_F(RemoteFileTest, SectionsAreBoundedRangesOfTheirOwn) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  ASSERT_OK(ReadN(*src, 100));
  auto section = src->Section(123, 2000000);
  ASSERT_OK(section);
  auto inner = (*section)->Section(1000, 10);
  ASSERT_OK(inner);
  src.reset();  // sections outlive their source

  auto got = ReadAll(**section, 7777);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == kContent.substr(123, 2000000));
  EXPECT_EQ(server_.Ranges().back(), "bytes=123-2000122");
  auto tiny = ReadAll(**inner, 1);
  ASSERT_OK(tiny);
  EXPECT_EQ(*tiny, kContent.substr(1123, 10));

  // The rest of the file, as the compressed part of a framed file is taken.
  auto tail = f->NewSource();
  ASSERT_OK(tail);
  auto rest = (*tail)->Section(3000000, f->Size() - 3000000);
  ASSERT_OK(rest);
  auto tail_bytes = ReadAll(**rest, 500);
  ASSERT_OK(tail_bytes);
  EXPECT_TRUE(*tail_bytes == kContent.substr(3000000));
  EXPECT_EQ(server_.Ranges().back(), "bytes=3000000-");
}

TEST_F(RemoteFileTest, ReadAtFromSeveralThreadsGivesTheFileBytes) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 60; ++i) {
        std::size_t off = (i * 104729 + static_cast<std::size_t>(t) * 7919) % kContent.size();
        // 1-byte reads, reads inside a block, across blocks, larger than a block.
        const std::size_t lengths[] = {1, 100, 70000, 200000};
        std::size_t len = lengths[(i + static_cast<std::size_t>(t)) % 4];
        auto got = ReadAtN(*f, static_cast<std::int64_t>(off), len);
        if (!got || *got != kContent.substr(off, len)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(RemoteFileTest, ReadAtWorksWithoutCacheOrStreams) {
  auto settings = TestSettings();
  settings.cached_blocks = 0;
  settings.max_streams = 0;
  auto f = OpenFile(settings);
  ASSERT_TRUE(f);
  std::string out;
  for (std::int64_t off = 0; off < 300000; off += 30000) {
    auto got = ReadAtN(*f, off, 30000);
    ASSERT_OK(got);
    out += *got;
  }
  EXPECT_TRUE(out == kContent.substr(0, 300000));
  EXPECT_EQ(server_.Requests(), 1 + 10);
}

TEST_F(RemoteFileTest, ReadAtInSequenceStreamsInsteadOfFetchingBlocks) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  std::string out;
  // Slices that do not divide the windows a stream asks for, some of them larger
  // than what the stream hands over at once.
  for (std::int64_t off = 0, i = 0; off < f->Size(); ++i) {
    auto got = ReadAtN(*f, off, i % 2 == 0 ? 10000 : 150000);
    ASSERT_OK(got);
    out += *got;
    off += static_cast<std::int64_t>(got->size());
  }
  EXPECT_TRUE(out == kContent);
  // The probe, a first block, then one stream over the rest in a few growing
  // windows: far fewer than the 49 blocks of the file.
  EXPECT_LE(server_.Requests(), 7) << fmt::format("{}", fmt::join(server_.Ranges(), ", "));
}

TEST_F(RemoteFileTest, ReadAtStreamsThroughEveryWindowToTheOpenEnd) {
  auto settings = TestSettings();
  settings.first_window = 10000;
  settings.last_window = 100000;
  auto f = OpenFile(settings);
  ASSERT_TRUE(f);
  std::string out;
  const std::size_t slices[] = {7, 4096, 150000, 33333};
  for (std::int64_t off = 0, i = 0; off < f->Size(); ++i) {
    auto got = ReadAtN(*f, off, slices[i % 4]);
    ASSERT_OK(got);
    out += *got;
    off += static_cast<std::int64_t>(got->size());
  }
  EXPECT_TRUE(out == kContent);
  auto ranges = server_.Ranges();
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[2], "bytes=65536-75535") << "the first window after the first block";
  EXPECT_TRUE(ranges.back().ends_with("-")) << "the last window is open";
}

TEST_F(RemoteFileTest, RandomReaderThatStopsEarlyHasNotMadeTheServerSendMuchMore) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  // A 300 KiB entry read in slices, as a zip reader does, then nothing more.
  const std::int64_t start = 1000000, length = 300 * 1024;
  for (std::int64_t off = start; off < start + length; off += 16384) {
    auto got = ReadAtN(*f, off, 16384);
    ASSERT_OK(got);
    ASSERT_TRUE(*got == kContent.substr(static_cast<std::size_t>(off), 16384));
  }
  f->Close();
  // One block, then windows of 256 and 512 KiB; an open range would have filled
  // the read-ahead and the socket buffers on top.
  EXPECT_LE(server_.BytesSent(), 1 + 64 * 1024 + 768 * 1024);
}

TEST_F(RemoteFileTest, ReadAtOfOneByteSlicesAndTheEnd) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  auto size = f->Size();
  for (std::int64_t off : {std::int64_t{0}, std::int64_t{65535}, std::int64_t{65536}, size - 1}) {
    auto got = ReadAtN(*f, off, 1);
    ASSERT_OK(got);
    EXPECT_EQ(*got, kContent.substr(static_cast<std::size_t>(off), 1));
  }
  auto tail = ReadAtN(*f, size - 3, 10);
  ASSERT_OK(tail);
  EXPECT_EQ(*tail, kContent.substr(kContent.size() - 3));
  std::byte b[1];
  EXPECT_TRUE(f->ReadAt(b, size).error().Is(ErrorKind::kEndOfStream));
  EXPECT_THAT(ERROR_MESSAGE(f->ReadAt(b, -1)), HasSubstr("negative"));
}

TEST_F(RemoteFileTest, DroppedConnectionsAreReopenedAtTheNextByte) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  server_.SetFaults({.drops = 2, .drop_after = 300000});
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  auto got = ReadAll(*src, 10000);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == kContent);
  EXPECT_EQ(server_.Faulted(), 2);
  auto ranges = server_.Ranges();
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[2], "bytes=300000-");
  EXPECT_EQ(ranges[3], "bytes=600000-");
  auto lines = reports_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr("warning"), HasSubstr("broke off at byte 300000"),
                              HasSubstr("retry 1 of 3")));

  // The same for a large random read.
  server_.SetFaults({.drops = 1, .drop_after = 1000});
  auto big = ReadAtN(*f, 5, 500000);
  ASSERT_OK(big);
  EXPECT_TRUE(*big == kContent.substr(5, 500000));
}

TEST_F(RemoteFileTest, RetriesRunOutOnAConnectionThatKeepsDropping) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  // No byte gets through: every attempt fails without progress.
  server_.SetFaults({.drops = 100, .drop_after = 0});
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  auto got = ReadAll(*src, 4096);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("giving up after 3 retries"));
  EXPECT_EQ(server_.Requests(), 1 + 4);
}

TEST_F(RemoteFileTest, ProgressResetsTheRetryCount) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  // More drops than retries, but each one lets bytes through.
  server_.SetFaults({.drops = 6, .drop_after = 200000});
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  auto got = ReadAll(*src, 65536);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == kContent);
  EXPECT_EQ(server_.Faulted(), 6);
}

TEST_F(RemoteFileTest, StalledBodyIsDroppedAfterTheIdleLimitAndReopened) {
  auto settings = TestSettings();
  settings.idle_timeout = std::chrono::milliseconds(300);
  auto f = OpenFile(settings);
  ASSERT_TRUE(f);
  server_.SetFaults({.stalls = 1, .stall_after = 100000});
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  auto got = ReadAll(*src, 50000);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == kContent);
  auto lines = reports_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("broke off at byte 100000"));
  EXPECT_EQ(server_.Ranges().back(), "bytes=100000-");
}

TEST_F(RemoteFileTest, StalledBodyWithoutRetriesFails) {
  auto settings = TestSettings();
  settings.idle_timeout = std::chrono::milliseconds(300);
  settings.max_retries = 0;
  auto f = OpenFile(settings);
  ASSERT_TRUE(f);
  server_.SetFaults({.stalls = 1, .stall_after = 100000});
  auto got = ReadAtN(*f, 0, 1000000);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("no data sent or received"));
}

TEST_F(RemoteFileTest, ServerThatIgnoresRangesServesOnlyReadsFromTheStart) {
  server_.SetFaults({.ignore_range = true});
  auto f = OpenFile();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Size(), static_cast<std::int64_t>(kContent.size()));

  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  auto head = ReadN(*src, 100);
  ASSERT_OK(head);
  EXPECT_EQ(*head, kContent.substr(0, 100));

  auto section = src->Section(1000000, 10);
  ASSERT_OK(section);
  auto r = ReadAll(**section, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(),
              HasSubstr("server ignores range requests (status 200 for bytes=1000000-1000009)"));
  EXPECT_THAT(ERROR_MESSAGE(ReadAtN(*f, 5000000 / 2, 10)), HasSubstr("ignores range requests"));
}

TEST_F(RemoteFileTest, FileChangedBetweenRequestsFailsTheRead) {
  struct Case {
    std::string name;
    RangeServer::Faults faults;
    std::string new_content;
    std::string expected;
  };
  const Case cases[] = {
      {"etag", {}, Pattern(kContent.size(), 7), "(ETag \"v1\" before, \"v2\" now)"},
      {"last-modified",
       {.etag = false},
       Pattern(kContent.size(), 7),
       "(Last-Modified Mon, 01 Jan 2024 00:00:01 GMT before, Mon, 01 Jan 2024 00:00:02 GMT now)"},
      {"size",
       {.etag = false, .last_modified = false},
       kContent + "more",
       fmt::format("(size {} before, {} now)", kContent.size(), kContent.size() + 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeServer server(kContent);
    server.SetFaults(c.faults);
    auto f = Open(server.Url(), {}, TestSettings());
    ASSERT_OK(f);
    auto src = (*f)->NewSource();
    ASSERT_OK(src);
    ASSERT_OK(ReadN(**src, 1000));
    server.SetContent(c.new_content);

    // A jump far ahead needs a new range, which sees the new file.
    source::SourceCheckpoint far{.offset = 2000000, .state = {}};
    ASSERT_OK((*src)->Resume(&far));
    auto r = ReadN(**src, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(),
                AllOf(HasSubstr("remote file changed while being read"), HasSubstr(c.expected)));
    EXPECT_THAT(ERROR_MESSAGE(ReadAtN(**f, 12345, 10)), HasSubstr(c.expected));
  }
}

TEST_F(RemoteFileTest, EncodedBodiesAreRefused) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  server_.SetFaults({.encoding = "gzip"});
  EXPECT_THAT(ERROR_MESSAGE(ReadAtN(*f, 100, 10)),
              HasSubstr("server sent the file with Content-Encoding gzip"));
  EXPECT_THAT(ERROR_MESSAGE(Open(server_.Url(), {}, TestSettings())),
              HasSubstr("Content-Encoding gzip"));
}

TEST_F(RemoteFileTest, MissingFileIsNotFound) {
  auto f = Open(server_.Base() + "/missing", {}, TestSettings());
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(f.error().Message(), HasSubstr("HTTP status 404"));
  EXPECT_EQ(server_.Requests(), 0);  // not a request for the file
}

TEST_F(RemoteFileTest, PasswordsInTheUrlAreNotShown) {
  std::string url = server_.Base();
  url.insert(url.find("//") + 2, "user:hunter2@");
  auto missing = Open(url + "/missing", {}, TestSettings());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), AllOf(HasSubstr("xxxxx"), Not(HasSubstr("hunter2"))));
  auto f = Open(url + "/file", {}, TestSettings());
  ASSERT_OK(f);
  EXPECT_THAT((*f)->Location(), Not(HasSubstr("hunter2")));
}

TEST_F(RemoteFileTest, UnreachableServerFailsAfterItsRetries) {
  std::string url;
  {
    RangeServer gone("x");
    url = gone.Url();
  }
  auto settings = TestSettings();
  settings.max_retries = 1;
  auto f = Open(url, reports_.Consumer(), settings);
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().Message(), HasSubstr("giving up after 1 retries"));
  EXPECT_EQ(reports_.Lines().size(), 1u);
}

TEST_F(RemoteFileTest, CloseEndsEveryTransferAndLaterReadsFail) {
  auto f = OpenFile();
  ASSERT_TRUE(f);
  auto src = NewSource(*f);
  ASSERT_TRUE(src);
  ASSERT_OK(ReadN(*src, 10));  // a stream is running now, waiting for the reader
  for (std::int64_t off = 0; off < 200000; off += 8192) ASSERT_OK(ReadAtN(*f, off, 8192));

  f->Close();
  EXPECT_THAT(ERROR_MESSAGE(ReadN(*src, 10)), HasSubstr("remote file is closed"));
  EXPECT_THAT(ERROR_MESSAGE(ReadAtN(*f, 0, 10)), HasSubstr("remote file is closed"));
  EXPECT_THAT(ERROR_MESSAGE(f->NewSource()), HasSubstr("remote file is closed"));
}

TEST_F(RemoteFileTest, OpenSourceClosesWithItsLastSection) {
  auto src = OpenSource(server_.Url(), {}, TestSettings());
  ASSERT_OK(src);
  auto section = (*src)->Section(10, 20);
  ASSERT_OK(section);
  src->reset();
  auto got = ReadAll(**section, 3);
  ASSERT_OK(got);
  EXPECT_EQ(*got, kContent.substr(10, 20));
}

TEST(RemoteEmptyFileTest, EmptyFileHasSizeZero) {
  RangeServer server("");
  auto f = Open(server.Url(), {}, TestSettings());
  ASSERT_OK(f);
  EXPECT_EQ((*f)->Size(), 0);
  auto src = (*f)->NewSource();
  ASSERT_OK(src);
  EXPECT_TRUE((*src)->ReadByte().error().Is(ErrorKind::kEndOfStream));
}

TEST(RemoteLocalFileTest, PathsAndFileUrlsOpenLocalFilesOnlyWhenTheProgramSaysSo) {
  ::orvane::testing::TempDir dir;
  auto path = dir / "an archive.zip";
  ::orvane::testing::WriteFile(path, kContent);
  std::string url = "file://" + (dir.path() / "an%20archive.zip").string();
  for (const std::string& location : {path.string(), url}) {
    SCOPED_TRACE(location);
    auto f = OpenLocalOrRemote(location);
    ASSERT_OK(f);
    EXPECT_EQ((*f)->Size(), static_cast<std::int64_t>(kContent.size()));
    auto at = ReadAtN(**f, 777, 1000);
    ASSERT_OK(at);
    EXPECT_EQ(*at, kContent.substr(777, 1000));
    (*f)->DropCache();
    auto src = (*f)->NewSource();
    ASSERT_OK(src);
    auto section = (*src)->Section(100, 50);
    ASSERT_OK(section);
    auto got = ReadAll(**section, 7);
    ASSERT_OK(got);
    EXPECT_EQ(*got, kContent.substr(100, 50));
    (*f)->Close();
    EXPECT_THAT(ERROR_MESSAGE(ReadAll(**src, 7)), HasSubstr("closed"));
    EXPECT_THAT(ERROR_MESSAGE(ReadAtN(**f, 0, 1)), HasSubstr("closed"));
    auto whole = OpenLocalOrRemoteSource(location);
    ASSERT_OK(whole);
    EXPECT_EQ((*whole)->Size(), static_cast<std::int64_t>(kContent.size()));

    // What a server names is read only over http or https, whatever is on the disk.
    EXPECT_THAT(ERROR_MESSAGE(Open(location)), HasSubstr(location + ": "));
    EXPECT_FALSE(OpenSource(location).has_value());
  }
  EXPECT_TRUE(OpenLocalOrRemote((dir / "missing").string()).error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(ERROR_MESSAGE(OpenLocalOrRemote("file://otherhost/x")),
              HasSubstr("only local file URLs"));
  EXPECT_THAT(ERROR_MESSAGE(OpenLocalOrRemote("ftp://host/x")), HasSubstr("unsupported URL scheme"));
}

TEST(RemoteUrlTest, OnlyHttpAndHttpsUrlsAreOpened) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///etc/passwd", "file:///etc/passwd: unsupported URL scheme \"file\" (only http and https)"},
      {"FILE://localhost/etc/passwd",
       "FILE://localhost/etc/passwd: unsupported URL scheme \"file\" (only http and https)"},
      {"/etc/passwd", "/etc/passwd: not a URL (only http and https)"},
      {"ftp://u:pw@host/x", "ftp://u:xxxxx@host/x: unsupported URL scheme \"ftp\" (only http and https)"},
      {"", ": not a URL (only http and https)"},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(ERROR_MESSAGE(Open(url)), message);
    EXPECT_EQ(ERROR_MESSAGE(OpenSource(url)), message);
  }
}

// Every failure that another attempt may get past, before, inside or after the
// answer's headers, is retried at opening and at reading; the server's answer to
// each request comes on a connection of its own, so the proxy's faults land on
// the request they are meant for.
TEST(RemoteFaultTest, TransientFaultsAreRetriedWhereverTheyStrike) {
  using ::orvane::testing::FaultProxy;
  RangeServer server(kContent, /*keep_alive=*/false);
  FaultProxy proxy(server.Port());
  const std::string url = proxy.Via(server.Url());
  auto settings = TestSettings();
  settings.idle_timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string name;
    FaultProxy::Fault fault;
    bool in_body;  // lands only in an answer with a body of more than a byte
  };
  const Case cases[] = {
      {"closed before any byte", FaultProxy::Cut(0), false},
      {"cut inside the status line", FaultProxy::Cut(10), false},
      // "HTTP/1.1 206 Partial Content\r\n" is 30 bytes: before any length.
      {"cut inside the first header", FaultProxy::Cut(40), false},
      {"reset inside the headers", FaultProxy::Reset(40), false},
      {"answered 503", FaultProxy::Answer503(), false},
      {"cut inside the body", FaultProxy::Cut(5000), true},
      {"reset inside the body", FaultProxy::Reset(5000), true},
      {"stalled inside the body", FaultProxy::StallThenCut(5000, std::chrono::seconds(5)), true},
  };
  int applied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    if (!c.in_body) proxy.Push(c.fault);
    auto f = Open(url, reports.Consumer(), settings);
    ASSERT_OK(f);
    EXPECT_EQ((*f)->Size(), static_cast<std::int64_t>(kContent.size()));
    if (!c.in_body) {
      EXPECT_EQ(proxy.FaultsApplied(), ++applied);
      ASSERT_EQ(reports.Lines().size(), 1u);
      EXPECT_THAT(reports.Lines()[0],
                  AllOf(StartsWith("warning Opening (" + url + ") failed: "),
                        HasSubstr("; retrying in 10ms (retry 1 of 3)")));
    }

    // A block fetched for a random read.
    proxy.Push(c.fault);
    auto block = ReadAtN(**f, 2000000, 100);
    ASSERT_OK(block);
    EXPECT_TRUE(*block == kContent.substr(2000000, 100));
    EXPECT_EQ(proxy.FaultsApplied(), ++applied);

    // A sequential source's stream.
    proxy.Push(c.fault);
    auto src = (*f)->NewSource();
    ASSERT_OK(src);
    auto section = (*src)->Section(100000, 300000);
    ASSERT_OK(section);
    auto got = ReadAll(**section, 8192);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == kContent.substr(100000, 300000));
    EXPECT_EQ(proxy.FaultsApplied(), ++applied);
    EXPECT_EQ(proxy.FaultsPending(), 0);
  }
}

TEST(RemoteFaultTest, PlainlyWrongAnswersAreNotRetried) {
  using ::orvane::testing::FaultProxy;
  RangeServer server(kContent, /*keep_alive=*/false);
  FaultProxy proxy(server.Port());
  Reports reports;
  auto missing = Open(proxy.Via(server.Base() + "/missing"), reports.Consumer(), TestSettings());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(proxy.Targets().size(), 1u);
  EXPECT_TRUE(reports.Lines().empty());
}

// A reader that found bytes damaged on their way asks for them again: the file
// then fetches them anew rather than handing out what it kept.
TEST(RemoteFaultTest, DroppedCacheIsFetchedAgain) {
  using ::orvane::testing::FaultProxy;
  RangeServer server(kContent);
  FaultProxy proxy(server.Port());
  proxy.CorruptBody("/file", 70000, 1);
  auto f = Open(proxy.Via(server.Url()), {}, TestSettings());
  ASSERT_OK(f);
  std::string damaged = kContent.substr(69990, 20);
  damaged[10] ^= static_cast<char>(0xff);
  auto first = ReadAtN(**f, 69990, 20);
  ASSERT_OK(first);
  EXPECT_TRUE(*first == damaged);
  const int requests = server.Requests();
  auto cached = ReadAtN(**f, 69990, 20);
  ASSERT_OK(cached);
  EXPECT_TRUE(*cached == damaged);
  EXPECT_EQ(server.Requests(), requests);

  (*f)->DropCache();
  auto again = ReadAtN(**f, 69990, 20);
  ASSERT_OK(again);
  EXPECT_TRUE(*again == kContent.substr(69990, 20));
  EXPECT_EQ(server.Requests(), requests + 1);
  EXPECT_EQ(proxy.BodiesCorrupted(), 1);
}

TEST(ContentRangeTest, Parse) {
  using internal::ContentRange;
  using internal::ParseContentRange;
  struct Case {
    const char* value;
    std::optional<ContentRange> want;
  };
  const Case cases[] = {
      {"bytes 0-0/10", ContentRange{0, 0, 10}},
      {"bytes 5-9/10", ContentRange{5, 9, 10}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"bytes */10", ContentRange{-1, -1, 10}},
      {"bytes 5-10/10", std::nullopt},  // past the end
      {"bytes 9-5/10", std::nullopt},
      {"bytes */*", std::nullopt},
      {"bytes 1-2", std::nullopt},
      {"items 0-0/10", std::nullopt},
      {"bytes -1-2/10", std::nullopt},
      {"bytes 1-2/1x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseContentRange(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->last, c.want->last);
    EXPECT_EQ(got->total, c.want->total);
  }
}

}  // namespace
}  // namespace orvane::remote
