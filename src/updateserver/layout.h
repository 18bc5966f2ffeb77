// The update server's layout: the one definition of the paths that the update
// server client asks for and that the publisher writes as static files below a
// channel root. Below the root:
//
//   api/v1/updater/apps/<app>/channels/<channel>/latest                       BuildInfo
//   api/v1/updater/apps/<app>/channels/<channel>/versions/<v>/info            BuildInfo
//   api/v1/updater/apps/<app>/channels/<channel>/versions/<from>/upgrade-path/<to>
//                                                                             UpgradePath
//   builds/<app>/<channel>/releases.json               the publisher's own record
//   builds/<app>/<channel>/versions/<v>/archive.zip     the build's zip archive
//   builds/<app>/<channel>/versions/<v>/signature       its signature
//   builds/<app>/<channel>/versions/<v>/archive.patch   the patch from an empty folder
//   builds/<app>/<channel>/versions/<v>/from-<p>.patch  the patch from release <p>
//
// A web server maps a request to a file by decoding each segment of its path, so
// a request spelled with UrlPath reaches the file named by FilePath.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::updateserver {

// `value` as one segment of a request's path: bytes other than unreserved
// characters, sub-delims, ":" and "@" are percent-encoded, so that a parameter
// cannot add segments, a query or a fragment. "." and "..", which would move up
// the path, are refused; `what` names the parameter in the error.
[[nodiscard]] Result<std::string> PathSegment(std::string_view what, std::string_view value);

// Refuses a value that cannot name one folder or file: empty, "." or "..", or
// holding "/", "\" or NUL. Application identifiers, channels and versions become
// folders below a channel root, so the publisher takes only these.
[[nodiscard]] Result<> CheckSegment(std::string_view what, std::string_view value);

// A path below the server's root, kept as segments until it is spelled.
class ServerPath {
 public:
  // "api/v1/..." with the segments as they are: the file below a channel root.
  // Meant for values that passed CheckSegment.
  [[nodiscard]] std::string FilePath() const;
  // "/api/v1/..." with each parameter encoded by PathSegment: the path of the
  // request that reaches that file.
  [[nodiscard]] Result<std::string> UrlPath() const;

 private:
  friend struct ChannelLayout;
  struct Segment {
    std::string_view what;  // the parameter's name in errors; empty for a fixed word
    std::string value;
  };
  ServerPath& Word(std::string_view word);
  ServerPath& Param(std::string_view what, std::string_view value);

  std::vector<Segment> segments_;
};

// The paths of one application's channel.
struct ChannelLayout {
  std::string app;
  std::string channel;

  // The answers of the update server.
  [[nodiscard]] ServerPath Latest() const;
  [[nodiscard]] ServerPath Info(std::string_view version) const;
  [[nodiscard]] ServerPath UpgradePath(std::string_view from, std::string_view to) const;

  // The files the answers point to, and the publisher's record.
  [[nodiscard]] ServerPath BuildsDir() const;
  [[nodiscard]] ServerPath Manifest() const;
  [[nodiscard]] ServerPath VersionDir(std::string_view version) const;
  [[nodiscard]] ServerPath Archive(std::string_view version) const;
  [[nodiscard]] ServerPath Signature(std::string_view version) const;
  [[nodiscard]] ServerPath ArchivePatch(std::string_view version) const;
  [[nodiscard]] ServerPath Patch(std::string_view version, std::string_view from) const;

 private:
  [[nodiscard]] ServerPath Api() const;
};

}  // namespace orvane::updateserver
