#include "release.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "archive.h"
#include "diff/patch.h"
#include "platform/fs.h"
#include "patchengine/container/container.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "patchengine/validation/validator.h"
#include "scratch.h"
#include "source/file.h"
#include "updater/updaterapi/client.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
namespace pe = patchengine;
using proto::updater::BuildInfo;
using proto::updater::UpgradePath;

constexpr int kManifestFormat = 1;

// A patch engine destination that fills an atomic file.
class AtomicWriter final : public pe::Writer {
 public:
  explicit AtomicWriter(platform::AtomicFile& file) : file_(file) {}
  Result<> Write(std::span<const std::byte> bytes) override {
    return file_.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

 private:
  platform::AtomicFile& file_;
};

// An exclusive lock on a file, held for the object's life.
class FileLock {
 public:
  [[nodiscard]] static Result<FileLock> Take(const fs::path& path, std::string_view busy) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(SystemError("open", path.string(), errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Fail(Errorf("{}", busy));
      return Fail(SystemError("flock", path.string(), err));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of a parsed URL, or an empty text when it is absent.
std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

Result<std::int64_t> FileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat", path.string(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a regular file", path.string()));
  return static_cast<std::int64_t>(st.st_size);
}

Result<> WriteAtomic(const fs::path& target, std::string_view bytes) {
  if (auto r = platform::MakeDirs(target.parent_path()); !r) return r;
  return platform::WriteFileAtomic(target, bytes);
}

Result<std::string> ToJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) return Fail(Errorf("encode {}: {}", message.GetTypeName(), status.ToString()));
  return out;
}

std::string Now() {
  // fmt formats a time point in local time; the "Z" needs UTC.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

// The answers of a channel, made from its manifest: file sizes are checked against
// the files on disk, so that a damaged channel is found before it is announced.
class Answers {
 public:
  Answers(const fs::path& root, const ChannelLayout& layout, const Manifest& manifest)
      : root_(root), layout_(layout), manifest_(manifest) {}

  Result<BuildInfo> Info(const ReleaseRecord& r) const {
    BuildInfo info;
    info.set_version(r.version);
    if (auto f = FileOf(layout_.Archive(r.version), r.archive_size, *info.mutable_archive_file());
        !f) {
      return Fail(f.error());
    }
    if (auto f = FileOf(layout_.ArchivePatch(r.version), r.archive_patch_size,
                        *info.mutable_archive_patch_file());
        !f) {
      return Fail(f.error());
    }
    if (auto f = FileOf(layout_.Signature(r.version), r.signature_size,
                        *info.mutable_signature_file());
        !f) {
      return Fail(f.error());
    }
    return info;
  }

  // The patches of releases from+1 .. to, by index in the manifest.
  Result<UpgradePath> Path(std::size_t from, std::size_t to) const {
    UpgradePath path;
    for (std::size_t k = from + 1; k <= to; ++k) {
      const ReleaseRecord& r = manifest_.releases[k];
      auto* patch = path.add_patches();
      patch->set_version(r.version);
      if (auto f = FileOf(layout_.Patch(r.version, r.previous), r.patch_size,
                          *patch->mutable_default_file());
          !f) {
        return Fail(f.error());
      }
    }
    return path;
  }

 private:
  Result<> FileOf(const std::string& rel, std::int64_t size, proto::updater::File& file) const {
    auto on_disk = FileSize(root_ / rel);
    if (!on_disk) return Fail(Wrapf(on_disk.error(), "the channel lacks a file it lists"));
    if (*on_disk != size) {
      return Fail(Errorf("{}: {} bytes, but the channel's manifest lists {}", rel, *on_disk, size));
    }
    auto url = FileUrl(manifest_.base_url, rel);
    if (!url) return Fail(url.error());
    file.set_size(size);
    file.set_url(*url);
    return {};
  }

  const fs::path& root_;
  const ChannelLayout& layout_;
  const Manifest& manifest_;
};

// Writes the answers that the manifest's latest release changes: its info, the
// upgrade paths from every older release to it and "latest", last. With `all`
// (a new base URL), also every older info and upgrade path.
Result<std::vector<std::string>> WriteAnswers(const fs::path& root, const ChannelLayout& layout,
                                              const Manifest& manifest, bool all) {
  Answers answers(root, layout, manifest);
  std::vector<std::string> written;
  auto put = [&](const std::string& rel, const google::protobuf::Message& m) -> Result<> {
    auto json = ToJson(m);
    if (!json) return Fail(json.error());
    if (auto r = WriteAtomic(root / rel, *json); !r) return r;
    written.push_back(rel);
    return {};
  };
  const std::size_t latest = manifest.releases.size() - 1;
  const std::size_t first_target = all ? 1 : latest;
  for (std::size_t i = all ? 0 : latest; i <= latest; ++i) {
    auto info = answers.Info(manifest.releases[i]);
    if (!info) return Fail(info.error());
    if (auto r = put(layout.Info(manifest.releases[i].version), *info); !r) return Fail(r.error());
  }
  for (std::size_t to = first_target; to <= latest; ++to) {
    for (std::size_t from = 0; from < to; ++from) {
      auto path = answers.Path(from, to);
      if (!path) return Fail(path.error());
      const auto& f = manifest.releases[from].version;
      const auto& t = manifest.releases[to].version;
      if (auto r = put(layout.UpgradePath(f, t), *path); !r) return Fail(r.error());
    }
  }
  auto info = answers.Info(manifest.releases[latest]);
  if (!info) return Fail(info.error());
  if (auto r = put(layout.Latest(), *info); !r) return Fail(r.error());
  return written;
}

// Writes a patch from `old_folder` (described by `old_container`) to the new build
// into `out`, replaced only when complete.
Result<> WritePatchAtomic(const fs::path& old_folder, const pe::Container& old_container,
                          const fs::path& new_folder, const pe::Container& new_container,
                          const fs::path& out, const diff::DiffOptions& options) {
  auto file = platform::AtomicFile::Create(out);
  if (!file) return Fail(file.error());
  AtomicWriter writer(*file);
  auto stats = diff::WritePatch(old_folder, old_container, new_folder, new_container, writer,
                                options);
  if (!stats) return Fail(stats.error());
  return file->Commit();
}

Result<pe::Container> WriteSignatureAtomic(const fs::path& folder, const fs::path& out) {
  auto container = pe::signature::WalkFolder(folder);
  if (!container) return Fail(container.error());
  if (container->files_size() == 0) return Fail(Errorf("{}: the build has no files", folder.string()));
  // Appliers refuse builds whose paths differ only in letter case: refuse them here,
  // before anything is published.
  if (auto r = pe::container::AssertCaseInsensitiveSafe(*container); !r) return Fail(r.error());
  auto file = platform::AtomicFile::Create(out);
  if (!file) return Fail(file.error());
  AtomicWriter writer(*file);
  if (auto r = pe::signature::WriteSignature(folder, *container, writer); !r) return Fail(r.error());
  if (auto r = file->Commit(); !r) return Fail(r.error());
  return container;
}

// libzip writes beside its target and renames; it is given a name of its own so
// that the file gets its final mode before it appears under the served name.
Result<> WriteArchiveAtomic(const fs::path& folder, const fs::path& out,
                            const std::function<void(double)>& progress) {
  fs::path partial = out;
  partial += ".partial";
  auto stats = WriteArchive(folder, partial, progress);
  if (!stats) {
    std::error_code ec;
    fs::remove(partial, ec);
    return Fail(stats.error());
  }
  if (::chmod(partial.c_str(), 0644) != 0) return Fail(SystemError("chmod", partial.string(), errno));
  return platform::Rename(partial, out);
}

// The previous release's build, rebuilt from its archive into `into` and checked
// block by block against its signature on the way. Returns its container.
Result<pe::Container> RebuildRelease(const fs::path& root, const ChannelLayout& layout,
                                     const std::string& version, const fs::path& into,
                                     const std::function<void(double)>& progress) {
  auto source = source::OpenFile(root / layout.Signature(version));
  if (!source) return Fail(source.error());
  auto signature = pe::signature::ReadSignature({}, **source);
  if (!signature) return Fail(Wrapf(signature.error(), "read {}", layout.Signature(version)));
  pe::validation::ValidatorContext ctx;
  ctx.HealPath = "archive," + (root / layout.Archive(version)).string();
  if (progress) ctx.Consumer.OnProgress = progress;
  if (auto r = ctx.Validate({}, into, *signature); !r) return Fail(r.error());
  return signature->Container;
}

void Report(const ReleaseOptions& o, std::string_view phase, double f) {
  if (o.progress) o.progress(phase, f);
}

}  // namespace

Result<> CheckSegment(std::string_view what, std::string_view value) {
  std::string_view why;
  if (value.empty()) {
    why = "is empty";
  } else if (value == "." || value == "..") {
    why = "would name a folder above";
  } else if (value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    why = "holds a slash, a backslash or a NUL";
  }
  if (why.empty()) return {};
  return Fail(Errorf("{} {:?} cannot be a single path segment: it {}", what, value, why));
}

std::string ChannelLayout::ApiDir() const {
  return fmt::format("api/v1/updater/apps/{}/channels/{}", app, channel);
}
std::string ChannelLayout::Latest() const { return ApiDir() + "/latest"; }
std::string ChannelLayout::Info(std::string_view version) const {
  return fmt::format("{}/versions/{}/info", ApiDir(), version);
}
std::string ChannelLayout::UpgradePath(std::string_view from, std::string_view to) const {
  return fmt::format("{}/versions/{}/upgrade-path/{}", ApiDir(), from, to);
}
std::string ChannelLayout::BuildsDir() const { return fmt::format("builds/{}/{}", app, channel); }
std::string ChannelLayout::Manifest() const { return BuildsDir() + "/releases.json"; }
std::string ChannelLayout::Archive(std::string_view version) const {
  return fmt::format("{}/versions/{}/archive.zip", BuildsDir(), version);
}
std::string ChannelLayout::Signature(std::string_view version) const {
  return fmt::format("{}/versions/{}/signature", BuildsDir(), version);
}
std::string ChannelLayout::ArchivePatch(std::string_view version) const {
  return fmt::format("{}/versions/{}/archive.patch", BuildsDir(), version);
}
std::string ChannelLayout::Patch(std::string_view version, std::string_view from) const {
  return fmt::format("{}/versions/{}/from-{}.patch", BuildsDir(), version, from);
}

Result<Manifest> ReadManifest(const fs::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error());
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("{}: not a release manifest: {}", path.string(), why));
  };
  Manifest m;
  try {
    auto j = nlohmann::json::parse(*text);
    if (j.at("format").get<int>() != kManifestFormat) return bad("unknown format");
    m.base_url = j.at("base_url").get<std::string>();
    std::set<std::string> seen;
    for (const auto& e : j.at("releases")) {
      ReleaseRecord r;
      r.version = e.at("version").get<std::string>();
      r.previous = e.value("previous", "");
      r.published = e.value("published", "");
      r.archive_size = e.at("archive_size").get<std::int64_t>();
      r.signature_size = e.at("signature_size").get<std::int64_t>();
      r.archive_patch_size = e.at("archive_patch_size").get<std::int64_t>();
      r.patch_size = e.value("patch_size", std::int64_t{0});
      // The record names files: the same checks as for new releases.
      if (auto c = CheckSegment("version", r.version); !c) return bad(c.error().Message());
      if (!seen.insert(r.version).second) return bad("version " + r.version + " appears twice");
      const std::string expected = m.releases.empty() ? "" : m.releases.back().version;
      if (r.previous != expected) return bad("the patch of " + r.version + " does not start from the release before");
      m.releases.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  if (auto u = NormalizeBaseUrl(m.base_url); !u) return bad(u.error().Message());
  return m;
}

std::string EncodeManifest(const Manifest& m) {
  // Ordered: the record is also for people to read.
  nlohmann::ordered_json releases = nlohmann::ordered_json::array();
  for (const auto& r : m.releases) {
    nlohmann::ordered_json e = {{"version", r.version},
                        {"published", r.published},
                        {"archive_size", r.archive_size},
                        {"signature_size", r.signature_size},
                        {"archive_patch_size", r.archive_patch_size}};
    if (!r.previous.empty()) {
      e["previous"] = r.previous;
      e["patch_size"] = r.patch_size;
    }
    releases.push_back(std::move(e));
  }
  nlohmann::ordered_json j = {{"format", kManifestFormat}, {"base_url", m.base_url}, {"releases", releases}};
  return j.dump(2) + "\n";
}

Result<std::string> NormalizeBaseUrl(std::string_view base_url) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail(Errorf("parse base URL: out of memory"));
  std::string text(base_url);
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("base URL \"{}\": {}", text, why));
  };
  if (text.find("://") == std::string::npos) return bad("not an absolute URL");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return bad(curl_url_strerror(rc));
  }
  const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return bad("not an http or https URL");
  if (UrlPart(url.get(), CURLUPART_HOST).empty()) return bad("no host");
  if (!UrlPart(url.get(), CURLUPART_USER).empty() || !UrlPart(url.get(), CURLUPART_PASSWORD).empty()) {
    return bad("user information would be published in every answer");
  }
  if (!UrlPart(url.get(), CURLUPART_QUERY).empty() || text.find('#') != std::string::npos ||
      text.find('?') != std::string::npos) {
    return bad("a query or fragment cannot prefix file paths");
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<std::string> FileUrl(std::string_view base_url, std::string_view rel) {
  std::string url(base_url);
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    auto segment = updaterapi::PathSegment("path segment", rel.substr(start, end - start));
    if (!segment) return Fail(segment.error());
    url += '/';
    url += *segment;
    start = end + 1;
  }
  return url;
}

Result<ReleaseResult> Release(const ReleaseOptions& o) {
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"application", o.app},
                             {"channel", o.channel},
                             {"version", o.version}}) {
    if (auto r = CheckSegment(what, value); !r) return Fail(r.error());
  }
  std::error_code ec;
  if (!fs::is_directory(o.build, ec)) return Fail(Errorf("{}: not a folder", o.build.string()));
  const ChannelLayout layout{o.app, o.channel};
  const fs::path builds = o.root / layout.BuildsDir();
  if (auto r = platform::MakeDirs(builds); !r) return Fail(r.error());
  auto lock = FileLock::Take(builds / "releases.lock",
                             fmt::format("another release of {} on channel {} is running in {}",
                                         o.app, o.channel, o.root.string()));
  if (!lock) return Fail(lock.error());

  Manifest manifest;
  const fs::path manifest_path = o.root / layout.Manifest();
  if (fs::exists(manifest_path, ec)) {
    auto read = ReadManifest(manifest_path);
    if (!read) return Fail(read.error());
    manifest = std::move(*read);
  }
  for (const auto& r : manifest.releases) {
    if (r.version == o.version) {
      return Fail(Errorf("version {} of {} is already published on channel {}", o.version, o.app,
                         o.channel));
    }
  }
  std::string base_url = manifest.base_url;
  if (!o.base_url.empty()) {
    auto normalized = NormalizeBaseUrl(o.base_url);
    if (!normalized) return Fail(normalized.error());
    base_url = std::move(*normalized);
  }
  if (base_url.empty()) {
    return Fail(Errorf("the first release of a channel needs the base URL it will be served at"));
  }
  const bool rebase = !manifest.releases.empty() && base_url != manifest.base_url;

  // Nothing refers to the new version's folder until the answers are written: a
  // failure before then removes it. A folder left by an earlier attempt stays, as
  // that attempt may have got as far as announcing it; so the new files are made in
  // a staging folder beside them and move into place together once all are made,
  // never one by one in front of a retry that fails half-way.
  const fs::path version_dir = builds / "versions" / o.version;
  const fs::path staging = version_dir / ".staging";
  bool keep_folder = fs::exists(version_dir, ec);
  struct Cleanup {
    const fs::path& dir;
    const fs::path& staging;
    const bool& keep;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(keep ? staging : dir, e);
    }
  } cleanup{version_dir, staging, keep_folder};
  if (auto r = platform::RemoveAll(staging); !r) return Fail(r.error());
  if (auto r = platform::MakeDirs(staging); !r) return Fail(r.error());
  auto staged = [&](const std::string& rel) { return staging / fs::path(rel).filename(); };

  ReleaseResult result;
  ReleaseRecord& record = result.record;
  record.version = o.version;
  record.published = Now();
  auto written = [&](const std::string& rel, std::int64_t& size) -> Result<> {
    auto s = FileSize(staged(rel));
    if (!s) return Fail(s.error());
    size = *s;
    result.files.push_back(rel);
    return {};
  };

  Report(o, "signing", 0);
  auto container = WriteSignatureAtomic(o.build, staged(layout.Signature(o.version)));
  if (!container) return Fail(Wrapf(container.error(), "sign {}", o.build.string()));
  Report(o, "signing", 1);
  if (auto r = written(layout.Signature(o.version), record.signature_size); !r) return Fail(r.error());

  if (auto r = WriteArchiveAtomic(o.build, staged(layout.Archive(o.version)),
                                  [&](double f) { Report(o, "archiving", f); });
      !r) {
    return Fail(Wrapf(r.error(), "archive {}", o.build.string()));
  }
  if (auto r = written(layout.Archive(o.version), record.archive_size); !r) return Fail(r.error());

  auto scratch = ScratchDir::Create("orvane-publish-release");
  if (!scratch) return Fail(scratch.error());
  const fs::path empty = scratch->path() / "empty";
  if (auto r = platform::MakeDirs(empty); !r) return Fail(r.error());
  diff::DiffOptions full_options;
  full_options.progress = [&](std::string_view phase, double f) {
    Report(o, fmt::format("full patch: {}", phase), f);
  };
  if (auto r = WritePatchAtomic(empty, pe::Container(), o.build, *container,
                                staged(layout.ArchivePatch(o.version)), full_options);
      !r) {
    return Fail(Wrapf(r.error(), "make the patch from nothing"));
  }
  if (auto r = written(layout.ArchivePatch(o.version), record.archive_patch_size); !r) {
    return Fail(r.error());
  }

  if (!manifest.releases.empty()) {
    record.previous = manifest.releases.back().version;
    const fs::path rebuilt = scratch->path() / "previous";
    auto previous = RebuildRelease(o.root, layout, record.previous, rebuilt, [&](double f) {
      Report(o, fmt::format("rebuilding {}", record.previous), f);
    });
    if (!previous) {
      return Fail(Wrapf(previous.error(), "rebuild release {} from its archive", record.previous));
    }
    diff::DiffOptions options;
    options.progress = [&](std::string_view phase, double f) {
      Report(o, fmt::format("patch from {}: {}", record.previous, phase), f);
    };
    if (auto r = WritePatchAtomic(rebuilt, *previous, o.build, *container,
                                  staged(layout.Patch(o.version, record.previous)), options);
        !r) {
      return Fail(Wrapf(r.error(), "make the patch from {}", record.previous));
    }
    if (auto r = written(layout.Patch(o.version, record.previous), record.patch_size); !r) {
      return Fail(r.error());
    }
  }

  // The files above were made in several passes over the build folder; they agree
  // only if it stood still meanwhile.
  auto again = pe::signature::WalkFolder(o.build);
  if (!again) return Fail(again.error());
  if (again->SerializeAsString() != container->SerializeAsString()) {
    return Fail(Errorf("{} changed while it was being published; publish it again",
                       o.build.string()));
  }

  for (const auto& rel : result.files) {
    if (auto r = platform::Rename(staged(rel), o.root / rel); !r) return Fail(r.error());
  }
  manifest.base_url = base_url;
  manifest.releases.push_back(record);
  keep_folder = true;  // from here on the answers may name the new files
  auto answers = WriteAnswers(o.root, layout, manifest, rebase);
  if (!answers) return Fail(Wrapf(answers.error(), "write the answers"));
  result.answers = std::move(*answers);
  if (auto r = WriteAtomic(manifest_path, EncodeManifest(manifest)); !r) return Fail(r.error());
  result.base_url = base_url;
  return result;
}

}  // namespace orvane::publish
