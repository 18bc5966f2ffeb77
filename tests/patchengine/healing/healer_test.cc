/*
 * Checks that a missing or damaged install is repaired from a zip archive until it matches its
 * signature. The fixture makes a sample build, its signature and its archive; Heal runs a
 * validation that hands the wounds to the archive healer, then collects the result, the byte
 * totals and the messages. Other tests queue wounds by hand, read the archive through a pool, or
 * fetch it from a local HTTP server while connections drop or bytes are damaged. The signature
 * decides what may be written and where; the archive only supplies bytes.
 */
#include "patchengine/healing/healer.h"

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "patchengine/healing/zip_maker.h"
#include "patchengine/healing/zip_pool.h"
#include "patchengine/pools/factory.h"
#include "patchengine/signature/test_folders.h"
#include "patchengine/signature/writer.h"
#include "patchengine/validation/validator.h"
#include "support/fault_proxy.h"
#include "support/test_support.h"

namespace orvane::patchengine::healing {
namespace {

namespace fs = std::filesystem;
using orvane::testing::MakeZip;
using orvane::testing::ZipItem;
using ::testing::HasSubstr;
using validation::ValidatorContext;

// The build's archive: its directories, its files (Deflate and stored in turn) and
// its links, named by their container paths; `edit` may change the items first.
void MakeBuildZip(const fs::path& out, const fs::path& folder, const Container& c,
                  const std::function<void(std::vector<ZipItem>&)>& edit = {}) {
  // The order matters to tests that edit by index: folders, then files in container order, then
  // links. The sample build has three folders, so items[3] is bin/app, the container's file 0.
  std::vector<ZipItem> items;
  for (const Dir& d : c.dirs()) {
    items.push_back({.name = d.path() + "/", .kind = ZipItem::Kind::kDir, .mode = 0755});
  }
  // Alternates from file to file, so one archive has both kinds of entry. The first file, bin/app,
  // is deflated unless a test changes it.
  bool stored = false;
  for (const File& f : c.files()) {
    items.push_back({.name = f.path(),
                     .content = orvane::testing::ReadFile(folder / f.path()),
                     .stored = stored,
                     .mode = f.mode()});
    stored = !stored;
  }
  for (const Symlink& l : c.symlinks()) {
    // A link's entry carries the link's target as its content.
    items.push_back({.name = l.path(), .content = l.dest(), .kind = ZipItem::Kind::kSymlink,
                     .mode = 0777});
  }
  if (edit) edit(items);
  MakeZip(out, items);
}

// Every entry of `c` is in `dir` as the signature describes it.
void ExpectSameBuild(const fs::path& dir, const fs::path& original, const Container& c) {
  // Comparing the serialized listings covers paths, sizes, modes and link targets at once, and an
  // extra entry in dir fails it too. File contents are not part of it and are compared below.
  auto walked = signature::WalkFolder(dir);
  ASSERT_OK(walked);
  EXPECT_EQ(walked->SerializeAsString(), c.SerializeAsString());
  for (const File& f : c.files()) {
    EXPECT_TRUE(orvane::testing::ReadFile(dir / f.path()) ==
                orvane::testing::ReadFile(original / f.path()))
        << f.path();
  }
}

class HealerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeFolder(build_, testing::SampleBuild());
    sig_ = testing::SignatureOf(build_);
    MakeBuildZip(archive_, build_, sig_.Container);
  }

  // healed and corrupted count bytes and stay 0 if the context made no archive healer.
  struct Healed {
    Result<> result;
    std::int64_t healed = 0;
    std::int64_t corrupted = 0;
    std::vector<double> fractions;
    std::vector<std::string> labels;
    std::vector<std::string> debug;
    std::vector<std::string> warnings;
  };

  Healed Heal(const fs::path& target, const std::string& archive) {
    Healed out;
    std::mutex mu;
    ValidatorContext ctx;
    ctx.HealPath = "archive," + archive;
    ctx.Consumer.OnProgress = [&](double f) {
      // The callbacks share one mutex, so the lists stay whole if calls come from different
      // threads.
      std::lock_guard lock(mu);
      out.fractions.push_back(f);
    };
    ctx.Consumer.OnProgressLabel = [&](std::string_view l) {
      std::lock_guard lock(mu);
      out.labels.emplace_back(l);
    };
    ctx.Consumer.OnMessage = [&](std::string_view level, std::string_view m) {
      std::lock_guard lock(mu);
      if (level == "debug") out.debug.emplace_back(m);
      if (level == "warning") out.warnings.emplace_back(m);
    };
    out.result = ctx.Validate({}, target, sig_);
    auto* healer = dynamic_cast<ArchiveHealer*>(ctx.WoundsConsumer.get());
    // A GoogleTest ASSERT cannot be used in a function that returns a value, so the failure is
    // recorded here and the null pointer is skipped below.
    EXPECT_NE(healer, nullptr);
    if (healer != nullptr) {
      out.healed = healer->TotalHealed();
      out.corrupted = healer->TotalCorrupted();
    }
    return out;
  }

  // The folder passes a fail-fast validation against the signature.
  void ExpectIntact(const fs::path& target) {
    // No heal path is set, so this pass can report damage but not repair it.
    ValidatorContext check;
    check.FailFast = true;
    EXPECT_OK(check.Validate({}, target, sig_));
    ExpectSameBuild(target, build_, sig_.Container);
  }

  // Declared first because the initializers of build_ and archive_ use it.
  orvane::testing::TempDir dir_;
  fs::path build_ = dir_ / "build";
  fs::path archive_ = dir_ / "build.zip";
  // Heal and ExpectIntact read this at each call, so a test can assign it to switch builds;
  // ExpectIntact then needs build_ to match.
  signature::SignatureInfo sig_;
};

TEST(NewHealerTest, Specs) {
  EXPECT_EQ(ERROR_MESSAGE(NewHealer("archive", "/t")),
            "Invalid healer spec: expected 'type,url' but got 'archive'");
  EXPECT_EQ(ERROR_MESSAGE(NewHealer("manifest,x", "/t")), "Manifest healer: stub");
  EXPECT_EQ(ERROR_MESSAGE(NewHealer("ftp,x", "/t")), "Unknown healer type ftp");
  auto h = NewHealer("archive,https://h/a,b,c.zip", "/t");
  ASSERT_OK(h);
  auto* a = dynamic_cast<ArchiveHealer*>(h->get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ArchivePath(), "https://h/a,b,c.zip");
  EXPECT_EQ(a->Target(), "/t");
}

TEST_F(HealerTest, EmptyFolderIsInstalledFromTheArchive) {
  fs::path target = dir_ / "install" / "app-1";  // not there yet
  Healed h = Heal(target, archive_.string());
  ASSERT_OK(h.result);
  ExpectIntact(target);
  // Everything is missing, so both totals equal the size of the whole build.
  EXPECT_EQ(h.healed, sig_.Container.size());
  EXPECT_EQ(h.corrupted, sig_.Container.size());
  ASSERT_FALSE(h.fractions.empty());
  // Progress must not step back and has to end at 1.
  EXPECT_TRUE(std::is_sorted(h.fractions.begin(), h.fractions.end()));
  EXPECT_DOUBLE_EQ(h.fractions.back(), 1.0);
  EXPECT_THAT(h.labels, ::testing::Contains("data/levels/c.bin"));
  EXPECT_THAT(h.debug, ::testing::Contains("Healing (bin/app) 200.00 KiB"));
  EXPECT_EQ(fs::status(target / "bin/app").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(HealerTest, DamagedFolderIsMendedAndOnlyWoundedFilesRewritten) {
  fs::path target = dir_ / "installed";
  // Without copy_symlinks the copy would follow the links and put their targets in place.
  fs::copy(build_, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string app = orvane::testing::ReadFile(target / "bin/app");
  // Flips one bit and keeps the size, so the damage shows only in the block's hash. Offset 100000
  // lies in the second 64 KiB block, 65536 to 131072, and that whole block counts as corrupted.
  app[100000] ^= 1;
  orvane::testing::WriteFile(target / "bin/app", app);
  fs::remove(target / "readme.txt");
  fs::create_directories(target / "readme.txt/inside");  // a folder where a file belongs
  fs::remove(target / "app");
  fs::create_symlink("elsewhere", target / "app");  // a wrong link
  fs::remove(target / "data/current");
  fs::create_directories(target / "data/current/deep");  // a folder where a link belongs
  orvane::testing::WriteFile(target / "data/one", "xy");  // longer than listed
  fs::remove(target / "bin/empty.cfg");
  ASSERT_EQ(::mkfifo((target / "bin/empty.cfg").c_str(), 0644), 0);  // opening it would wait
  orvane::testing::WriteFile(target / "extra.txt", "not ours");
  // Notes inode and modification time of an undamaged file; unchanged values afterwards show that
  // it was neither replaced nor written again.
  struct stat before {};
  ASSERT_EQ(::stat((target / "data/levels/b.bin").c_str(), &before), 0);

  Healed h = Heal(target, archive_.string());
  ASSERT_OK(h.result);
  EXPECT_EQ(orvane::testing::ReadFile(target / "extra.txt"), "not ours");
  // The unlisted file has to survive the heal, but ExpectIntact compares the whole listing and
  // would fail on it.
  fs::remove(target / "extra.txt");
  ExpectIntact(target);
  // Whole files are rewritten however small their wound: 200 KiB + 6 + 1.
  EXPECT_EQ(h.healed, 204800 + 6 + 1);
  // Corrupted bytes count by block: one block of bin/app, then 6 bytes for readme.txt and 1 for
  // data/one. empty.cfg has no bytes, and folders and links add nothing to either total.
  EXPECT_EQ(h.corrupted, 65536 + 6 + 1);
  struct stat after {};
  ASSERT_EQ(::stat((target / "data/levels/b.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_THAT(h.debug, ::testing::Contains(fmt::format(
                           "For symlink wound, found dir ({}), doing RemoveAll",
                           (target / "data/current").string())));
}

TEST_F(HealerTest, OnlyFoldersMissingNeedsNoArchive) {
  fs::path target = dir_ / "installed";
  fs::copy(build_, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  testing::MakeFolder(dir_ / "with-empty", {testing::DirEntry("cache"), testing::DirEntry("logs")});
  // This signature lists two empty folders, so the files of the copied build are unlisted and left
  // alone. The archive named next does not exist; success shows that folder wounds are mended
  // without it.
  sig_ = testing::SignatureOf(dir_ / "with-empty");
  Healed h = Heal(target, (dir_ / "no-such-archive.zip").string());
  ASSERT_OK(h.result);
  EXPECT_TRUE(fs::is_directory(target / "cache"));
  EXPECT_TRUE(fs::is_directory(target / "logs"));
  EXPECT_THAT(h.debug, ::testing::Contains(fmt::format("For dir wound, doing MkdirAll ({})",
                                                       (target / "cache").string())));
}

// bin/app has 204800 bytes: three blocks of 65536 and a last one of 8192. A block reaches the disk
// only after its hash matches, which bounds what a failed heal leaves: blocks 0 and 1 when block 2
// is wrong, or 3 * 65536 = 196608 bytes when the length is.
TEST_F(HealerTest, ArchiveThatDisagreesWithTheSignatureIsRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ZipItem>&)> edit;
    std::string error;
    std::int64_t max_kept;  // bytes of bin/app that may be on disk afterwards
    std::size_t attempts;   // reads of the entry: wrong bytes are read again, lengths not
  };
  std::vector<Case> cases = {
      {"third block differs",
       [](std::vector<ZipItem>& items) { items[3].content[140000] ^= 1; },
       "archive and signature disagree on bin/app: block 2 (bytes 131072 to 196608) of the "
       "archive's entry does not match the signature",
       131072, 3},
      {"entry longer", [](std::vector<ZipItem>& items) { items[3].content += "!"; },
       "archive and signature disagree on bin/app: the archive's entry is longer than the "
       "204800 bytes the signature lists",
       196608, 1},
      {"entry shorter", [](std::vector<ZipItem>& items) { items[3].content.resize(204700); },
       "archive and signature disagree on bin/app: the archive's entry has 204700 bytes, the "
       "signature lists 204800",
       196608, 1},
  };
  std::string app = orvane::testing::ReadFile(build_ / "bin/app");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path zip = dir_ / "bad.zip";
    MakeBuildZip(zip, build_, sig_.Container, c.edit);
    fs::path target = dir_ / "target";
    // Starts each case without a target, so bytes kept from the case before cannot count.
    fs::remove_all(target);
    Healed h = Heal(target, zip.string());
    EXPECT_THAT(ERROR_MESSAGE(h.result), HasSubstr(c.error));
    // Each repeat is announced by one warning, so 3 attempts give 2 and a single attempt gives
    // none. The healing message comes once, not once per attempt.
    EXPECT_EQ(h.warnings.size(), c.attempts - 1);
    EXPECT_EQ(std::count(h.debug.begin(), h.debug.end(), "Healing (bin/app) 200.00 KiB"), 1);
    // Only blocks the signature vouches for reached the disk.
    std::string kept = orvane::testing::ReadFile(target / "bin/app");
    EXPECT_LE(static_cast<std::int64_t>(kept.size()), c.max_kept);
    EXPECT_TRUE(app.starts_with(kept));
  }
}

// Both the lookup and the destination come from the container's paths, so an entry with an
// unlisted name is not used. With the target two levels down, "../" and "../../" would still land
// inside the temporary folder, where the checks can see them.
TEST_F(HealerTest, EntryNamesNeverChooseWhereToWrite) {
  fs::path target = dir_ / "deep" / "target";
  MakeBuildZip(archive_, build_, sig_.Container, [](std::vector<ZipItem>& items) {
    items.push_back({.name = "../evil.txt", .content = "escaped"});
    items.push_back({.name = "../../evil2.txt", .content = "escaped"});
    items.push_back({.name = "/tmp/evil3.txt", .content = "escaped"});
    // A backslash name still serves its container path.
    for (auto& item : items) {
      if (item.name == "data/one") item.name = "data\\one";
    }
  });
  Healed h = Heal(target, archive_.string());
  ASSERT_OK(h.result);
  ExpectIntact(target);
  EXPECT_FALSE(fs::exists(dir_ / "deep" / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "evil2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/evil3.txt"));
}

// Here the signature carries the path that leads out, in place of its file 5. The refusal has to
// come before the first folder is made, hence the check that bin does not exist.
TEST_F(HealerTest, ContainerPathsLeadingOutAreRefusedBeforeAnythingIsWritten) {
  for (std::string bad : {"../evil.txt", "bin/../../evil.txt", "/abs.txt"}) {
    SCOPED_TRACE(bad);
    signature::SignatureInfo forged = sig_;
    forged.Container.mutable_files(5)->set_path(bad);
    fs::path target = dir_ / "target";
    fs::remove_all(target);
    ValidatorContext ctx;
    ctx.HealPath = "archive," + archive_.string();
    EXPECT_THAT(ERROR_MESSAGE(ctx.Validate({}, target, forged)), HasSubstr("refusing path"));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(target / "bin"));
  }
  // A file beneath one of the container's own links would be written through it.
  signature::SignatureInfo forged = sig_;
  forged.Container.mutable_files(5)->set_path("app/evil.txt");
  ValidatorContext ctx;
  ctx.HealPath = "archive," + archive_.string();
  EXPECT_FALSE(ctx.Validate({}, dir_ / "t2", forged).has_value());
}

// The archive is readable and lacks one listed file; the error has to name it.
TEST_F(HealerTest, MissingEntryIsNamed) {
  MakeBuildZip(archive_, build_, sig_.Container, [](std::vector<ZipItem>& items) {
    std::erase_if(items, [](const ZipItem& i) { return i.name == "data/levels/b.bin"; });
  });
  Healed h = Heal(dir_ / "target", archive_.string());
  EXPECT_THAT(ERROR_MESSAGE(h.result), HasSubstr("file not found in zip: data/levels/b.bin"));
}

// The stop is requested before the start, so timing plays no part. A run cut short must return an
// error, or an unfinished target would pass for a healed one.
TEST_F(HealerTest, CancelledHealIsNotASuccess) {
  std::stop_source stop;
  stop.request_stop();
  ValidatorContext ctx;
  ctx.HealPath = "archive," + archive_.string();
  EXPECT_EQ(ERROR_MESSAGE(ctx.Validate(stop.get_token(), dir_ / "target", sig_)), "cancelled");
}

// The healer on its own, fed by hand.
TEST_F(HealerTest, SameFileWoundedTwiceIsHealedOnceAndGatesAreWaitedFor) {
  fs::path target = dir_ / "target";
  // No folder wound is queued here, so bin is made by hand.
  fs::create_directories(target / "bin");
  ArchiveHealer healer(archive_.string(), target);
  healer.SetSignature(&sig_);
  // Gates are matched to files by index. The map ends after file 0, so the wound of file 5 has no
  // gate to wait for.
  auto gate = std::make_shared<Gate>();
  healer.SetLockMap({gate});  // file 0 only
  std::vector<std::string> labels;
  progress::Consumer consumer;
  consumer.OnProgressLabel = [&](std::string_view l) { labels.emplace_back(l); };
  healer.SetConsumer(consumer);
  wounds::WoundQueue q(16);
  // Two wounds in blocks 0 and 1 of one file lead to a single rewrite of all 204800 bytes, while
  // the corrupted total adds both, 131072. The closed wound of file 5 counts in neither total and
  // heals nothing.
  ASSERT_TRUE(q.Put(wounds::FileWound(0, 0, 65536)));
  ASSERT_TRUE(q.Put(wounds::FileWound(0, 65536, 131072)));
  ASSERT_TRUE(q.Put(wounds::ClosedFileWound(5, 0, 1)));
  // Closing the queue lets Do end once the wounds are used up. With the gate opened beforehand
  // too, the test can call Do without a second thread.
  q.Close();
  gate->Open();
  ASSERT_OK(healer.Do({}, sig_.Container, q));
  EXPECT_EQ(labels, std::vector<std::string>{"bin/app"});
  EXPECT_EQ(healer.TotalHealed(), 204800);
  EXPECT_EQ(healer.TotalCorrupted(), 131072);
  EXPECT_TRUE(orvane::testing::ReadFile(target / "bin/app") ==
              orvane::testing::ReadFile(build_ / "bin/app"));

  // A gate that never opens does not hold a cancelled heal.
  ArchiveHealer held(archive_.string(), target);
  held.SetSignature(&sig_);
  held.SetLockMap({std::make_shared<Gate>()});
  // This queue is not closed and the gate stays shut, so only the stop request can end the call.
  wounds::WoundQueue q2(16);
  std::stop_source stop;
  Result<> result;
  std::thread t([&] { result = held.Do(stop.get_token(), sig_.Container, q2); });
  ASSERT_TRUE(q2.Put(wounds::FileWound(0, 0, 65536)));
  stop.request_stop();
  // The thread writes result, so it has to be joined before the read below.
  t.join();
  EXPECT_EQ(ERROR_MESSAGE(result), "cancelled");
}

TEST_F(HealerTest, UnknownWoundKindFails) {
  ArchiveHealer healer(archive_.string(), dir_ / "target");
  wounds::WoundQueue q(4);
  // 9 is no known kind; the healer has to fail and give the number, not pass over the wound.
  Wound odd;
  odd.set_kind(static_cast<WoundKind>(9));
  ASSERT_TRUE(q.Put(odd));
  q.Close();
  EXPECT_EQ(ERROR_MESSAGE(healer.Do({}, sig_.Container, q)), "Unknown wound kind: 9");
}

TEST_F(HealerTest, ZipPoolServesFilesSequentiallyAndSeekably) {
  // Installed before NewPool is asked for an archive, so that the factory can return a zip pool.
  // The copy's name in capitals shows that the extension's case does not matter.
  InstallZipPool();
  fs::path upper = dir_ / "BUILD.ZIP";
  fs::copy_file(archive_, upper);
  auto pool = pools::NewPool(sig_.Container, upper);
  ASSERT_OK(pool);
  ASSERT_NE(dynamic_cast<ZipPool*>(pool->get()), nullptr);
  std::string app = orvane::testing::ReadFile(build_ / "bin/app");

  auto r = (*pool)->GetReader(0);
  ASSERT_OK(r);
  std::string got(app.size(), '\0');
  std::span<std::byte> buf(reinterpret_cast<std::byte*>(got.data()), got.size());
  std::size_t done = 0;
  // A read may return less than asked for, so the loop requests the rest until the entry is
  // complete.
  while (done < got.size()) {
    auto n = (*r)->Read(buf.subspan(done));
    ASSERT_OK(n);
    done += *n;
  }
  EXPECT_TRUE(got == app);

  auto s = (*pool)->GetReadSeeker(0);
  ASSERT_OK(s);
  // bin/app is deflated here, so offset 150000 of its content has no direct counterpart in the zip
  // file; the seek must still reach the right bytes.
  ASSERT_OK((*s)->Seek(150000, Whence::kStart));
  std::string part(10, '\0');
  ASSERT_OK((*s)->Read(std::as_writable_bytes(std::span(part.data(), part.size()))));
  EXPECT_EQ(part, app.substr(150000, 10));
  auto size = (*pool)->GetSize(0);
  ASSERT_OK(size);
  EXPECT_EQ(*size, 204800);

  // Rewrites archive_ without bin/app; the first pool reads its own copy and is not disturbed. The
  // gap is reported when the file is asked for, not when the pool is made.
  MakeBuildZip(archive_, build_, sig_.Container, [](std::vector<ZipItem>& items) {
    std::erase_if(items, [](const ZipItem& i) { return i.name == "bin/app"; });
  });
  auto without = pools::NewPool(sig_.Container, archive_);
  ASSERT_OK(without);
  auto missing = (*without)->GetReadSeeker(0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_OK((*pool)->Close());
}

// Serves one file with range requests; the first long body can be cut off half-way.
class ArchiveServer {
 public:
  explicit ArchiveServer(std::string content) : content_(std::move(content)) {
    server_.Get("/build.zip", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // The content provider runs after this handler has returned, so the count lives in a shared
      // pointer, one for each request.
      auto written = std::make_shared<std::size_t>(0);
      res.set_content_provider(
          content_.size(), "application/zip",
          [this, written](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Pieces are at most 16384 bytes, so with full pieces the first count to reach 100000
            // is 7 * 16384 = 114688, and the cut falls there. Shorter bodies pass and leave the
            // flag set. Clearing the flag lets the next request through.
            if (drop_ && *written >= 100000) {
              drop_ = false;
              ++dropped_;
              return false;  // the connection closes mid-body
            }
            std::size_t n = std::min<std::size_t>(length, 16384);
            sink.write(content_.data() + offset, n);
            *written += n;
            return true;
          });
    });
    // Binding before the thread starts settles the port, so Url works once the constructor
    // returns. Waiting for is_running keeps the destructor's stop from coming before the server
    // listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ArchiveServer() {
    // stop makes the listening call return so that join can finish; destroying a joinable thread
    // would end the process.
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string Url() const {
    return fmt::format("http://127.0.0.1:{}/build.zip", port_);
  }
  [[nodiscard]] int Port() const { return port_; }
  void DropOnce() { drop_ = true; }
  [[nodiscard]] int Dropped() const { return dropped_; }
  [[nodiscard]] int Requests() const { return requests_; }

 private:
  std::string content_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic, like the two counters, because the test's thread and the server's threads both use it.
  std::atomic<bool> drop_ = false;
  std::atomic<int> dropped_ = 0;
  std::atomic<int> requests_ = 0;
};

TEST_F(HealerTest, RemoteArchiveOverHttpWithADroppedConnection) {
  ArchiveServer server(orvane::testing::ReadFile(archive_));
  server.DropOnce();
  fs::path target = dir_ / "remote-install";
  Healed h = Heal(target, server.Url());
  ASSERT_OK(h.result);
  ExpectIntact(target);
  // One cut happened and the heal still finished, with the total equal to the build's size in
  // spite of the repeated request.
  EXPECT_EQ(server.Dropped(), 1);
  EXPECT_EQ(h.healed, sig_.Container.size());

  // A damaged folder fetches only what it lacks; an intact one nothing at all.
  std::string app = orvane::testing::ReadFile(target / "bin/app");
  app[10] ^= 1;
  orvane::testing::WriteFile(target / "bin/app", app);
  Healed again = Heal(target, server.Url());
  ASSERT_OK(again.result);
  EXPECT_EQ(again.healed, 204800);
  // With no wounds the archive is not opened at all, so the request count stands still.
  int before = server.Requests();
  Healed intact = Heal(target, server.Url());
  ASSERT_OK(intact.result);
  EXPECT_EQ(intact.healed, 0);
  EXPECT_EQ(server.Requests(), before);
}

// Where the data of the archive entry `name` starts, from its local header.
std::size_t EntryDataOffset(const std::string& zip, const std::string& name) {
  // Reads a little-endian 16-bit number; the casts through unsigned char keep bytes from 80 up
  // from being sign-extended.
  auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  // Goes from one local header mark to the next. The name follows 30 fixed bytes and an extra
  // field follows the name, with their lengths at 26 and 28: for bin/app at 0 without an extra
  // field, the data starts at 30 + 7 = 37. Comparing the name also passes over a mark that occurs
  // by chance within data.
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4)) {
    std::size_t name_size = le16(at + 26);
    if (zip.compare(at + 30, name_size, name) == 0) return at + 30 + name_size + le16(at + 28);
  }
  ADD_FAILURE() << "no local header for " << name;
  return 0;
}

// Bytes damaged on their way from the server are fetched again, from the network
// and not from what the remote file kept, up to three reads of the entry.
TEST_F(HealerTest, DamagedTransferIsFetchedAgain) {
  struct Case {
    std::string name;
    std::string entry;
    bool stored;          // the entry stored rather than deflated
    std::int64_t at;      // the damaged byte: offset into the entry's data
    int times;            // how often the proxy damages it; -1: every time
    std::string warning;  // in the first retry's warning
    std::string error;    // empty: the heal succeeds
  };
  // Offset 140000 falls in block 2. Offset 200000 falls in the short last block, which ends
  // together with the entry, so the checksum error comes first. For the deflated byte only the
  // retry text is expected, since the damage may surface in decompression, the checksum or a block
  // hash.
  const Case cases[] = {
      {"a stored block, once", "bin/app", true, 140000, 1,
       "Healing (bin/app) failed: archive and signature disagree on bin/app: block 2 (bytes "
       "131072 to 196608) of the archive's entry does not match the signature; fetching it "
       "again (attempt 2 of 3)",
       ""},
      {"a stored last block, once: the archive's checksum fails first", "bin/app", true, 200000,
       1, "CRC error; fetching it again (attempt 2 of 3)", ""},
      {"a deflated byte, once", "bin/app", false, 50000, 1,
       "; fetching it again (attempt 2 of 3)", ""},
      // An archive smaller than a cached block comes whole with its directory and
      // is kept: the retry must not read it from memory.
      {"a small archive's kept byte, once", "small/a.txt", true, 1000, 1,
       "CRC error; fetching it again (attempt 2 of 3)", ""},
      {"a stored block, every time", "bin/app", true, 140000, -1,
       "; fetching it again (attempt 2 of 3)",
       "archive and signature disagree on bin/app: block 2 (bytes 131072 to 196608) of the "
       "archive's entry does not match the signature"},
  };
  // build_ and sig_ are reassigned for each case, so the originals are kept here.
  const fs::path sample = build_;
  const fs::path small = dir_ / "small-build";
  testing::MakeFolder(small, {testing::DirEntry("small"),
                              testing::FileEntry("small/a.txt", testing::Pattern(3000, 7)),
                              testing::FileEntry("small/b.txt", "hello\n")});
  const signature::SignatureInfo small_sig = testing::SignatureOf(small);
  const signature::SignatureInfo sample_sig = sig_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_small = c.entry.starts_with("small/");
    build_ = is_small ? small : sample;
    sig_ = is_small ? small_sig : sample_sig;
    MakeBuildZip(archive_, build_, sig_.Container, [&](std::vector<ZipItem>& items) {
      for (auto& item : items) {
        if (item.name == c.entry) item.stored = c.stored;
      }
    });
    const std::string zip = orvane::testing::ReadFile(archive_);
    const std::string content = orvane::testing::ReadFile(build_ / c.entry);
    ArchiveServer server(zip);
    orvane::testing::FaultProxy proxy(server.Port());
    // The proxy is given a position in the whole archive, so the offset within the entry is added
    // to where its data starts.
    const auto damaged = static_cast<std::int64_t>(EntryDataOffset(zip, c.entry)) + c.at;
    // A stored entry holds its content unchanged, which lets the computed position be checked.
    // Deflated data allows no such comparison.
    if (c.stored) {
      ASSERT_EQ(zip.substr(static_cast<std::size_t>(damaged), 4),
                content.substr(static_cast<std::size_t>(c.at), 4));
    }
    proxy.CorruptBody("/build.zip", damaged, c.times);
    fs::path target = dir_ / "target";
    fs::remove_all(target);

    Healed h = Heal(target, proxy.Via(server.Url()));
    // Ends the test if no warning came, because the next checks read the first one.
    ASSERT_FALSE(h.warnings.empty());
    EXPECT_THAT(h.warnings[0], ::testing::StartsWith("Healing (" + c.entry + ") failed: "));
    EXPECT_THAT(h.warnings[0], HasSubstr(c.warning));
    if (c.error.empty()) {
      ASSERT_OK(h.result);
      ExpectIntact(target);
      EXPECT_EQ(h.warnings.size(), 1u);
      EXPECT_EQ(proxy.BodiesCorrupted(), 1);
      // Bytes written twice count once.
      EXPECT_EQ(h.healed, sig_.Container.size());
    } else {
      EXPECT_THAT(ERROR_MESSAGE(h.result), HasSubstr(c.error));
      // All three reads were damaged: a warning before the second and the third, then the error
      // itself.
      EXPECT_EQ(h.warnings.size(), 2u);
      EXPECT_EQ(proxy.BodiesCorrupted(), 3);
    }
  }
}

}  // namespace
}  // namespace orvane::patchengine::healing
