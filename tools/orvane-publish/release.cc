#include "release.h"

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "archive.h"
#include "diff/patch.h"
#include "patchengine/container/container.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "patchengine/validation/validator.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "scratch.h"
#include "source/file.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
namespace pe = patchengine;
using proto::updater::BuildInfo;
using proto::updater::UpgradePath;

constexpr int kManifestFormat = 1;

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
  auto info = platform::Stat(path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Fail(Errorf("{}: not a regular file", path.string()));
  return info->size;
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
    if (auto f =
            FileOf(layout_.Signature(r.version), r.signature_size, *info.mutable_signature_file());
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
  Result<> FileOf(const updateserver::ServerPath& path, std::int64_t size,
                  proto::updater::File& file) const {
    const std::string rel = path.FilePath();
    auto on_disk = FileSize(root_ / rel);
    if (!on_disk) return Fail(Wrapf(on_disk.error(), "the channel lacks a file it lists"));
    if (*on_disk != size) {
      return Fail(Errorf("{}: {} bytes, but the channel's manifest lists {}", rel, *on_disk, size));
    }
    auto url = FileUrl(manifest_.base_url, path);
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
  auto put = [&](const updateserver::ServerPath& path,
                 const google::protobuf::Message& m) -> Result<> {
    auto json = ToJson(m);
    if (!json) return Fail(json.error());
    std::string rel = path.FilePath();
    if (auto r = WriteAtomic(root / rel, *json); !r) return r;
    written.push_back(std::move(rel));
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

// The build's signature, from its one description, which the archive and the
// patches are made from too.
Result<> WriteSignatureChecked(const fs::path& folder, const pe::Container& container,
                               const fs::path& out) {
  if (container.files_size() == 0)
    return Fail(Errorf("{}: the build has no files", folder.string()));
  // Appliers refuse builds whose paths differ only in letter case: refuse them here,
  // before anything is published.
  if (auto r = pe::container::AssertCaseInsensitiveSafe(container); !r) return r;
  return pe::signature::WriteSignatureFile(folder, container, out);
}

// libzip writes beside its target and renames; it is given a name of its own so
// that the file gets its final mode before it appears under the served name.
Result<> WriteArchiveAtomic(const fs::path& folder, const pe::Container& container,
                            const fs::path& out, const std::function<void(double)>& progress) {
  fs::path partial = out;
  partial += ".partial";
  auto stats = WriteArchive(folder, container, partial, progress);
  if (!stats) {
    (void)platform::Remove(partial);
    return Fail(stats.error());
  }
  auto file = platform::File::Open(partial, platform::kReadOnly);
  if (!file) return Fail(file.error());
  if (auto r = file->SetMode(0644); !r) return r;
  if (auto r = file->Close(); !r) return r;
  return platform::Rename(partial, out);
}

// The previous release's build, rebuilt from its archive into `into` and checked
// block by block against its signature on the way. Returns its container.
Result<pe::Container> RebuildRelease(const fs::path& root, const ChannelLayout& layout,
                                     const std::string& version, const fs::path& into,
                                     const std::function<void(double)>& progress) {
  const std::string signature_rel = layout.Signature(version).FilePath();
  auto source = source::OpenFile(root / signature_rel);
  if (!source) return Fail(source.error());
  auto signature = pe::signature::ReadSignature({}, **source);
  if (!signature) return Fail(Wrapf(signature.error(), "read {}", signature_rel));
  pe::validation::ValidatorContext ctx;
  ctx.HealPath = "archive," + (root / layout.Archive(version).FilePath()).string();
  if (progress) ctx.Consumer.OnProgress = progress;
  if (auto r = ctx.Validate({}, into, *signature); !r) return Fail(r.error());
  return signature->Container;
}

void Report(const ReleaseOptions& o, std::string_view phase, double f) {
  if (o.progress) o.progress(phase, f);
}

}  // namespace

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
      if (auto c = updateserver::CheckSegment("version", r.version); !c) {
        return bad(c.error().Message());
      }
      if (!seen.insert(r.version).second) return bad("version " + r.version + " appears twice");
      const std::string expected = m.releases.empty() ? "" : m.releases.back().version;
      if (r.previous != expected)
        return bad("the patch of " + r.version + " does not start from the release before");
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
  nlohmann::ordered_json j = {
      {"format", kManifestFormat}, {"base_url", m.base_url}, {"releases", releases}};
  return j.dump(2) + "\n";
}

Result<std::string> NormalizeBaseUrl(std::string_view base_url) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail(Errorf("parse base URL: out of memory"));
  std::string text(base_url);
  auto bad = [&](std::string_view why) { return Fail(Errorf("base URL \"{}\": {}", text, why)); };
  if (text.find("://") == std::string::npos) return bad("not an absolute URL");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return bad(curl_url_strerror(rc));
  }
  const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return bad("not an http or https URL");
  if (UrlPart(url.get(), CURLUPART_HOST).empty()) return bad("no host");
  if (!UrlPart(url.get(), CURLUPART_USER).empty() ||
      !UrlPart(url.get(), CURLUPART_PASSWORD).empty()) {
    return bad("user information would be published in every answer");
  }
  if (!UrlPart(url.get(), CURLUPART_QUERY).empty() || text.find('#') != std::string::npos ||
      text.find('?') != std::string::npos) {
    return bad("a query or fragment cannot prefix file paths");
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<std::string> FileUrl(std::string_view base_url, const updateserver::ServerPath& path) {
  auto url_path = path.UrlPath();
  if (!url_path) return Fail(url_path.error());
  return std::string(base_url) + *url_path;
}

Result<ReleaseResult> Release(const ReleaseOptions& o) {
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"application", o.app},
                             {"channel", o.channel},
                             {"version", o.version}}) {
    if (auto r = updateserver::CheckSegment(what, value); !r) return Fail(r.error());
  }
  if (auto info = platform::Stat(o.build); !info || !info->IsDirectory()) {
    return Fail(Errorf("{}: not a folder", o.build.string()));
  }
  const ChannelLayout layout{o.app, o.channel};
  const fs::path builds = o.root / layout.BuildsDir().FilePath();
  if (auto r = platform::MakeDirs(builds); !r) return Fail(r.error());
  auto lock = platform::FileLock::TryLock(builds / "releases.lock");
  if (!lock) return Fail(lock.error());
  if (!*lock) {
    return Fail(Errorf("another release of {} on channel {} is running in {}", o.app, o.channel,
                       o.root.string()));
  }

  Manifest manifest;
  const fs::path manifest_path = o.root / layout.Manifest().FilePath();
  if (auto read = ReadManifest(manifest_path); read) {
    manifest = std::move(*read);
  } else if (!read.error().Is(ErrorKind::kNotFound)) {
    return Fail(read.error());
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
  const fs::path version_dir = o.root / layout.VersionDir(o.version).FilePath();
  const fs::path staging = version_dir / ".staging";
  auto earlier = platform::LinkStat(version_dir);
  if (!earlier && !earlier.error().Is(ErrorKind::kNotFound)) return Fail(earlier.error());
  bool keep_folder = earlier.has_value();
  struct Cleanup {
    const fs::path& dir;
    const fs::path& staging;
    const bool& keep;
    ~Cleanup() { (void)platform::RemoveAll(keep ? staging : dir); }
  } cleanup{version_dir, staging, keep_folder};
  if (auto r = platform::RemoveAll(staging); !r) return Fail(r.error());
  if (auto r = platform::MakeDirs(staging); !r) return Fail(r.error());
  auto staged = [&](const std::string& rel) { return staging / fs::path(rel).filename(); };

  ReleaseResult result;
  ReleaseRecord& record = result.record;
  record.version = o.version;
  record.published = Now();
  // Progress comes from the tasks below, which run at the same time.
  std::mutex report_mu;
  ReleaseOptions reporting = o;
  reporting.progress = [&](std::string_view phase, double f) {
    std::lock_guard guard(report_mu);
    Report(o, phase, f);
  };
  // Each file is made in the staging folder under its final name.
  auto make = [&](const updateserver::ServerPath& path, std::int64_t& size,
                  const std::function<Result<>(const fs::path&)>& write) -> Result<std::string> {
    std::string rel = path.FilePath();
    if (auto r = write(staged(rel)); !r) return Fail(r.error());
    auto s = FileSize(staged(rel));
    if (!s) return Fail(s.error());
    size = *s;
    return rel;
  };

  // One description of the build, which the signature, the archive and the patches
  // are all made from. The signature comes first: it refuses builds that cannot be
  // published at all.
  Report(o, "signing", 0);
  auto container = pe::signature::WalkFolder(o.build);
  if (!container) return Fail(Wrapf(container.error(), "sign {}", o.build.string()));
  auto signature_file =
      make(layout.Signature(o.version), record.signature_size,
           [&](const fs::path& out) { return WriteSignatureChecked(o.build, *container, out); });
  if (!signature_file) return Fail(Wrapf(signature_file.error(), "sign {}", o.build.string()));
  Report(o, "signing", 1);

  auto scratch = ScratchDir::Create("orvane-publish-release");
  if (!scratch) return Fail(scratch.error());
  const fs::path empty = scratch->path() / "empty";
  if (auto r = platform::MakeDirs(empty); !r) return Fail(r.error());
  auto patch = [&](const fs::path& old_folder, const pe::Container& old_container,
                   const diff::DiffOptions& options) {
    return [&, options](const fs::path& out) -> Result<> {
      auto stats =
          diff::WritePatchFile(old_folder, old_container, o.build, *container, out, options);
      if (!stats) return Fail(stats.error());
      return {};
    };
  };
  if (!manifest.releases.empty()) record.previous = manifest.releases.back().version;

  // The archive, the patch from nothing and the patch from the previous release
  // (after rebuilding that release) are made at the same time: each is mostly one
  // thread's work.
  Result<std::string> archive_file = Fail(Errorf("not made"));
  Result<std::string> full_file = Fail(Errorf("not made"));
  Result<std::string> patch_file = std::string();
  {
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      archive_file = make(layout.Archive(o.version), record.archive_size, [&](const fs::path& out) {
        return WriteArchiveAtomic(o.build, *container, out,
                                  [&](double f) { Report(reporting, "archiving", f); });
      });
      if (!archive_file) {
        archive_file = Fail(Wrapf(archive_file.error(), "archive {}", o.build.string()));
      }
    });
    tasks.emplace_back([&] {
      diff::DiffOptions full_options;
      // Installs read the archive; the patch from nothing only serves a full
      // update of the updater itself. The fast quality keeps a large build's
      // release about as quick as zipping it; update patches keep the slow ones.
      full_options.quality = diff::kFastQuality;
      full_options.progress = [&](std::string_view phase, double f) {
        Report(reporting, fmt::format("full patch: {}", phase), f);
      };
      static const pe::Container nothing;
      full_file = make(layout.ArchivePatch(o.version), record.archive_patch_size,
                       patch(empty, nothing, full_options));
      if (!full_file) full_file = Fail(Wrapf(full_file.error(), "make the patch from nothing"));
    });
    if (!manifest.releases.empty()) {
      tasks.emplace_back([&] {
        const fs::path rebuilt = scratch->path() / "previous";
        auto previous = RebuildRelease(o.root, layout, record.previous, rebuilt, [&](double f) {
          Report(reporting, fmt::format("rebuilding {}", record.previous), f);
        });
        if (!previous) {
          patch_file =
              Fail(Wrapf(previous.error(), "rebuild release {} from its archive", record.previous));
          return;
        }
        diff::DiffOptions options;
        options.progress = [&](std::string_view phase, double f) {
          Report(reporting, fmt::format("patch from {}: {}", record.previous, phase), f);
        };
        patch_file = make(layout.Patch(o.version, record.previous), record.patch_size,
                          patch(rebuilt, *previous, options));
        if (!patch_file) {
          patch_file = Fail(Wrapf(patch_file.error(), "make the patch from {}", record.previous));
        }
      });
    }
  }
  if (!archive_file) return Fail(archive_file.error());
  if (!full_file) return Fail(full_file.error());
  if (!patch_file) return Fail(patch_file.error());
  result.files.push_back(std::move(*signature_file));
  result.files.push_back(std::move(*archive_file));
  result.files.push_back(std::move(*full_file));
  if (!patch_file->empty()) result.files.push_back(std::move(*patch_file));

  // The files above were made in several passes over the build folder; they agree
  // only if it stood still meanwhile.
  auto again = pe::signature::WalkFolder(o.build);
  if (!again) return Fail(again.error());
  if (again->SerializeAsString() != container->SerializeAsString()) {
    return Fail(
        Errorf("{} changed while it was being published; publish it again", o.build.string()));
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
