/*
 * Builds a throwaway release channel on disk and serves it over loopback HTTP. AddBuild writes a
 * folder from its spec, makes the archive and signature from that folder, and publishes a JSON
 * info holding their sizes and URLs; the patch methods serve what MakePatch returns in the same
 * way. Everything ends up in one route table keyed by request path, which the test fills and Serve
 * reads on the server's threads, so mu_ guards it once the constructor is done. A second channel
 * shares its host's table and port. A build must be added before it is patched, changed or set as
 * latest.
 */
#include "updater/setup/test_channel.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "patchengine/patcher/patch_builder.h"
#include "patchengine/signature/writer.h"
#include "updater/selfupdate/selfupdate.h"
#include "version/version.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
namespace pe = patchengine;
constexpr std::size_t kBlock = 64 * 1024;

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value.
std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(m, &out);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return out;
}

}  // namespace

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

void WriteBuild(const fs::path& dir, const BuildSpec& spec) {
  ASSERT_FALSE(fs::exists(dir)) << dir;
  fs::create_directories(dir);
  for (const auto& d : spec.dirs) fs::create_directories(dir / d);
  for (const auto& [path, content] : spec.files) {
    fs::create_directories((dir / path).parent_path());
    WriteFile(dir / path, content);
    // The mode is set with chmod because the one given at creation would be cut by the process's
    // umask.
    auto mode = spec.modes.contains(path) ? spec.modes.at(path) : 0644u;
    ASSERT_EQ(::chmod((dir / path).c_str(), mode), 0);
  }
  for (const auto& [path, target] : spec.links) {
    fs::create_directories((dir / path).parent_path());
    fs::create_symlink(target, dir / path);
  }
  // Folder modes last, deepest first, so that a read-only folder is filled first.
  for (auto it = spec.modes.rbegin(); it != spec.modes.rend(); ++it) {
    // A prefix sorts before its extensions, so in reverse "lib/sub" comes before "lib" and is
    // reached while "lib" can still be entered.
    const auto& [path, mode] = *it;
    if (fs::is_directory(fs::symlink_status(dir / path))) {
      ASSERT_EQ(::chmod((dir / path).c_str(), mode), 0);
    }
  }
}

std::vector<std::string> DescribeTree(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator does not follow links to folders by default, so such a link gives one line and
  // nothing below its target is listed.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out.push_back("link " + rel + " " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(st)) {
      out.push_back("dir " + rel);
    } else {
      std::string content = ReadFile(it->path());
      // std::hash is only sure to repeat within one run, so these lines are for comparing in
      // memory, not for storing. Folder lines carry no mode, so two trees that differ only there
      // come out equal.
      out.push_back(fmt::format("file {} {:o} {} {:x}", rel,
                                static_cast<unsigned>(st.permissions()) & 0777, content.size(),
                                std::hash<std::string>{}(content)));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string MakePatch(const fs::path& old_dir, const fs::path& new_dir) {
  auto target = pe::signature::WalkFolder(old_dir);
  auto source = pe::signature::WalkFolder(new_dir);
  EXPECT_TRUE(target && source);
  if (!target || !source) return {};
  // Filled in the order of the target's files, so a position in this vector is also the file index
  // that BlockRange takes.
  std::vector<std::string> old_contents;
  std::map<std::string, std::int64_t> old_by_path;
  for (int j = 0; j < target->files_size(); ++j) {
    old_contents.push_back(ReadFile(old_dir / target->files(j).path()));
    old_by_path[target->files(j).path()] = j;
  }
  pe::testing::PatchBuilder patch(*target, *source);
  for (int i = 0; i < source->files_size(); ++i) {
    std::string content = ReadFile(new_dir / source->files(i).path());
    std::vector<pe::SyncOp> ops;
    auto same = std::find(old_contents.begin(), old_contents.end(), content);
    // Tested first, since an empty file could also equal an empty old one, and the range would
    // then span (0 + 65535) / 65536 = 0 blocks.
    if (content.empty()) {
      ops.push_back(pe::testing::Data(""));
    } else if (same != old_contents.end()) {
      auto j = static_cast<std::int64_t>(same - old_contents.begin());
      // The block count rounds up so that a short last block is included: 65537 bytes give (65537
      // + 65535) / 65536 = 2.
      ops.push_back(pe::testing::BlockRange(
          j, 0, static_cast<std::int64_t>((content.size() + kBlock - 1) / kBlock)));
    } else {
      auto old = old_by_path.find(source->files(i).path());
      for (std::size_t at = 0, k = 0; at < content.size(); at += kBlock, ++k) {
        std::string block = content.substr(at, kBlock);
        // The offset check comes first because substr throws past the end. Both slices are cut off
        // at their file's end, so a short last block matches only if the old file ends there too;
        // 150000 bytes give two full blocks and one of 18928.
        if (old != old_by_path.end() && at < old_contents[old->second].size() &&
            old_contents[old->second].substr(at, kBlock) == block) {
          ops.push_back(pe::testing::BlockRange(old->second, static_cast<std::int64_t>(k), 1));
        } else {
          ops.push_back(pe::testing::Data(block));
        }
      }
    }
    patch.Rsync(i, ops);
  }
  return patch.Build();
}

// ---- the channel ----

TestChannel::TestChannel(std::string app, std::string channel)
    : app_(std::move(app)), channel_(std::move(channel)) {
  server_.set_keep_alive_max_count(100000);
  server_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
  // Bound before the thread starts, so port_ is already set when url() is first called.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // This is the path ApiBase() + "/latest" would give for the updater's own id. A channel made for
  // that id skips it and answers only what SetLatest is given.
  if (app_ != selfupdate::kUpdaterAppID) {
    proto::updater::BuildInfo self;
    self.set_version(std::string(version::UpdaterVersion()));
    routes_[fmt::format("/api/v1/updater/apps/{}/channels/{}/latest", selfupdate::kUpdaterAppID,
                        channel_)] = {std::make_shared<const std::string>(ToJson(self)), 200,
                                      "application/json", ""};
  }
}

// The host must be a channel that runs its own server, since its port_ and routes_ are used
// directly. The prefix reads app_, which is declared earlier and so already filled; the parameter
// has been moved from by then. Build folders and infos stay separate.
TestChannel::TestChannel(TestChannel& host, std::string app, std::string channel)
    : app_(std::move(app)), channel_(std::move(channel)), host_(&host), file_prefix_(app_ + "-") {}

TestChannel::~TestChannel() {
  // Only the owner started a thread, and joining one that never started would throw. For the
  // owner, stop() makes listen_after_bind return so that join can finish.
  if (host_ != this) return;
  server_.stop();
  thread_.join();
}

std::string TestChannel::url() const {
  return "http://127.0.0.1:" + std::to_string(host_->port_);
}

std::string TestChannel::ApiBase() const {
  return fmt::format("/api/v1/updater/apps/{}/channels/{}", app_, channel_);
}

fs::path TestChannel::BuildDir(const std::string& version) const {
  return dir_ / "builds" / version;
}

void TestChannel::AddBuild(const std::string& version, const BuildSpec& spec,
                           bool with_archive) {
  fs::path dir = BuildDir(version);
  WriteBuild(dir, spec);
  proto::updater::BuildInfo info;
  info.set_version(version);
  if (with_archive) {
    fs::path zip = dir_ / ("archive-" + version + ".zip");
    auto r = RunProcess({BuildPath("tools/orvane-publish/orvane-publish").string(), "archive",
                         dir.string(), zip.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string archive = ReadFile(zip);
    // The size is taken before the content is moved into ServeFile.
    info.mutable_archive_file()->set_size(static_cast<std::int64_t>(archive.size()));
    info.mutable_archive_file()->set_url(
        ServeFile(FileName("archive", version), std::move(archive)));
  }
  fs::path sig = dir_ / ("signature-" + version);
  auto written = pe::signature::WriteSignatureFile(dir, sig);
  ASSERT_TRUE(written) << written.error().Message();
  std::string signature = ReadFile(sig);
  info.mutable_signature_file()->set_size(static_cast<std::int64_t>(signature.size()));
  info.mutable_signature_file()->set_url(
      ServeFile(FileName("signature", version), std::move(signature)));
  infos_[version] = info;
  Publish(version);
}

// Patching from an empty folder leaves no old blocks to copy, so all content travels as data. The
// info is published again because the served JSON is a snapshot.
void TestChannel::AddArchivePatch(const std::string& version) {
  const fs::path nothing = dir_ / "nothing";
  fs::create_directories(nothing);
  std::string bytes = MakePatch(nothing, BuildDir(version));
  proto::updater::File& file = *infos_.at(version).mutable_archive_patch_file();
  file.set_size(static_cast<std::int64_t>(bytes.size()));
  file.set_url(ServeFile(FileName("archive-patch", version), std::move(bytes)));
  Publish(version);
}

// Throws std::out_of_range for a version that was not added. Edits through the reference reach
// clients only after Publish, or SetLatest for the latest answer.
proto::updater::BuildInfo& TestChannel::Info(const std::string& version) {
  return infos_.at(version);
}

void TestChannel::Publish(const std::string& version) {
  Answer("/versions/" + version + "/info", 200, ToJson(infos_.at(version)));
}

// Serializes the info as it is now, apart from the copy Publish makes, so a later edit needs both
// calls to show in both answers.
void TestChannel::SetLatest(const std::string& version) {
  Answer("/latest", 200, ToJson(infos_.at(version)));
}

// The record carries the version the patch leads to. No upgrade path mentions it until it is
// passed to SetUpgradePath.
proto::updater::Patch TestChannel::AddPatch(const std::string& from, const std::string& to) {
  std::string bytes = MakePatch(BuildDir(from), BuildDir(to));
  proto::updater::Patch patch;
  patch.set_version(to);
  patch.mutable_default_file()->set_size(static_cast<std::int64_t>(bytes.size()));
  patch.mutable_default_file()->set_url(
      ServeFile(file_prefix_ + "patch-" + from + "-" + to, std::move(bytes)));
  return patch;
}

// An empty list still answers 200 with a path of no patches, unlike a path that was never set,
// which gets a 404.
void TestChannel::SetUpgradePath(const std::string& from, const std::string& to,
                                 const std::vector<proto::updater::Patch>& patches) {
  proto::updater::UpgradePath path;
  for (const auto& p : patches) *path.add_patches() = p;
  Answer("/versions/" + from + "/upgrade-path/" + to, 200, ToJson(path));
}

// The tag is hashed before the content is moved. Replacing a file also replaces its counters, so
// BytesSent and Requests start again from zero.
std::string TestChannel::ServeFile(const std::string& name, std::string content) {
  std::string etag = fmt::format("\"{:x}\"", std::hash<std::string>{}(content));
  std::lock_guard lock(host_->mu_);
  host_->routes_["/files/" + name] = {std::make_shared<const std::string>(std::move(content)), 200,
                               "application/octet-stream", std::move(etag)};
  return url() + "/files/" + name;
}

void TestChannel::Answer(const std::string& api_path, int status, std::string body) {
  std::lock_guard lock(host_->mu_);
  host_->routes_[ApiBase() + api_path] = {std::make_shared<const std::string>(std::move(body)), status,
                                   "application/json", ""};
}

std::int64_t TestChannel::BytesSent(const std::string& name) {
  std::lock_guard lock(host_->mu_);
  auto it = host_->routes_.find("/files/" + name);
  return it == host_->routes_.end() ? 0 : it->second.sent;
}

int TestChannel::Requests(const std::string& name) {
  std::lock_guard lock(host_->mu_);
  auto it = host_->routes_.find("/files/" + name);
  return it == host_->routes_.end() ? 0 : it->second.requests;
}

// Returns a copy, so a test can walk it while requests still arrive. On a host it includes the
// requests for its guests' paths, and those answered with 404.
std::vector<std::string> TestChannel::Paths() {
  std::lock_guard lock(host_->mu_);
  return host_->paths_;
}

void TestChannel::Serve(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here, so that what is sent can be counted.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Sharing ownership lets the body be built after the lock is released, even if ServeFile
  // replaces the route meanwhile.
  std::shared_ptr<const std::string> content;
  std::string type, etag;
  int status = 200;
  std::string range = req.get_header_value("Range");
  ByteSpan span{0, 0};
  {
    std::lock_guard lock(mu_);
    paths_.push_back(req.path);
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    Served& served = it->second;
    content = served.content;
    type = served.type;
    etag = served.etag;
    status = served.status;
    auto size = static_cast<std::int64_t>(content->size());
    // Both ends are inclusive, so an empty body gives {0, -1}, and last - first + 1 is then 0 for
    // the counter and the slice alike.
    span = {0, size - 1};
    if (!range.empty()) {
      auto parsed = ParseRangeHeader(range, size);
      // A refused range returns before the counters, so a 416 adds neither a request nor bytes.
      if (!parsed) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      span = *parsed;
    }
    ++served.requests;
    // Counts what is handed to the server, not what the client reads: "bytes=100-199" of a
    // 1000-byte file adds 100.
    served.sent += span.last - span.first + 1;
  }
  // A route set to another status, such as 500, keeps it even when a range is asked for.
  if (!range.empty() && status == 200) {
    res.status = 206;
    res.set_header("Content-Range",
                   fmt::format("bytes {}-{}/{}", span.first, span.last, content->size()));
  } else {
    res.status = status;
  }
  if (!etag.empty()) res.set_header("ETag", etag);
  res.set_content(content->substr(static_cast<std::size_t>(span.first),
                                  static_cast<std::size_t>(span.last - span.first + 1)),
                  type);
}

}  // namespace orvane::testing
