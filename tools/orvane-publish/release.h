// Publishing builds into a channel: a folder of plain static files that any web
// server or CDN can serve as the update server, laid out as updateserver/layout.h
// describes.
//
// The answers are the update messages in the Protocol Buffers JSON mapping, with
// absolute file URLs under the channel's base URL. An upgrade path exists from
// every older release to every later one; any other request is a plain 404.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "proto/updater/updater.pb.h"
#include "updateserver/layout.h"

namespace orvane::publish {

using updateserver::ChannelLayout;

// One published release, as the manifest keeps it.
struct ReleaseRecord {
  std::string version;
  std::string previous;  // the release its patch starts from; empty for the first
  std::string published;  // RFC 3339, UTC
  std::int64_t archive_size = 0;
  std::int64_t signature_size = 0;
  std::int64_t archive_patch_size = 0;
  std::int64_t patch_size = 0;  // 0 without a previous release
};

// builds/<app>/<channel>/releases.json: the base URL and the releases, oldest
// first; the last one is the latest.
struct Manifest {
  std::string base_url;
  std::vector<ReleaseRecord> releases;
};

[[nodiscard]] Result<Manifest> ReadManifest(const std::filesystem::path& path);
[[nodiscard]] std::string EncodeManifest(const Manifest& manifest);

// `base_url` checked and without its trailing slashes: an absolute http or https
// URL with a host, without a query, a fragment or user information (the answers
// that carry it are public).
[[nodiscard]] Result<std::string> NormalizeBaseUrl(std::string_view base_url);

// The absolute URL of `path` under `base_url`, encoded as the update server client
// encodes its requests.
[[nodiscard]] Result<std::string> FileUrl(std::string_view base_url,
                                          const updateserver::ServerPath& path);

struct ReleaseOptions {
  std::filesystem::path root;
  std::string app;
  std::string channel;
  std::string version;
  std::filesystem::path build;
  // Where the channel root will be served. Empty: the one of the channel's earlier
  // releases. A new one rewrites every answer.
  std::string base_url;
  // The phase ("signing", "archiving", ...) and the fraction of it done.
  std::function<void(std::string_view phase, double fraction)> progress;
};

struct ReleaseResult {
  ReleaseRecord record;
  std::string base_url;
  std::vector<std::string> files;    // build files written, below the root
  std::vector<std::string> answers;  // JSON answers written, below the root
};

// Publishes `build` as `version`: signature, archive, the patch from nothing and,
// when the channel has a latest release, the patch from it (made against that
// release rebuilt from its archive and checked against its signature), then the
// answers, "latest" last but one and the manifest last. Every file is written to
// a temporary name and renamed into place, so a server never hands out half a
// release. A version already published is refused. One release per channel runs
// at a time.
[[nodiscard]] Result<ReleaseResult> Release(const ReleaseOptions& options);

}  // namespace orvane::publish
