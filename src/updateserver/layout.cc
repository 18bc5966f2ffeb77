/*
 * Builds server paths as lists of segments and spells each list either as a relative file path or
 * as an encoded request path. The ChannelLayout methods extend two shared prefixes, one for the
 * API answers and one for the build files. Encoding waits until UrlPath, so building a path cannot
 * fail on a bad value, but spelling it as a request can.
 */
#include "updateserver/layout.h"

#include <fmt/format.h>

namespace orvane::updateserver {
namespace {

// Kept as they are in a path segment (RFC 3986 pchar without the percent sign).
bool IsSegmentChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<std::string> PathSegment(std::string_view what, std::string_view value) {
  // Dots need no escaping, so the loop below would let these two through unchanged. An empty value
  // passes and gives an empty segment; CheckSegment is the one that refuses it.
  if (value == "." || value == "..") {
    return Fail(
        Errorf("failed to build request path: {} {:?} cannot be a path segment", what, value));
  }
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, so that bytes above 0x7F do not become negative numbers and each escape has two
    // hex digits: a space gives %20, "é" in UTF-8 gives %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if (IsSegmentChar(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<> CheckSegment(std::string_view what, std::string_view value) {
  // Stays empty for an acceptable value; otherwise it completes the error's sentence.
  std::string_view why;
  if (value.empty()) {
    why = "is empty";
  } else if (value == "." || value == "..") {
    why = "would name a folder above";
  } else if (value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    // The test passes length 3 because a view made from the literal alone would end before its
    // NUL.
    why = "holds a slash, a backslash or a NUL";
  }
  if (why.empty()) return {};
  return Fail(Errorf("{} {:?} cannot be a single path segment: it {}", what, value, why));
}

std::string ServerPath::FilePath() const {
  std::string out;
  for (const Segment& s : segments_) {
    // No leading slash, so the result stays relative and can be appended to a root folder.
    if (!out.empty()) out += '/';
    out += s.value;
  }
  return out;
}

Result<std::string> ServerPath::UrlPath() const {
  std::string out;
  for (const Segment& s : segments_) {
    out += '/';
    // An empty `what` marks a fixed word, which is written unencoded.
    if (s.what.empty()) {
      out += s.value;
      continue;
    }
    auto encoded = PathSegment(s.what, s.value);
    if (!encoded) return Fail(encoded.error());
    out += *encoded;
  }
  return out;
}

ServerPath& ServerPath::Word(std::string_view word) {
  segments_.push_back({{}, std::string(word)});
  return *this;
}

ServerPath& ServerPath::Param(std::string_view what, std::string_view value) {
  // The value is copied but `what` is only a view, so its text must outlive the path; the callers
  // here pass literals.
  segments_.push_back({what, std::string(value)});
  return *this;
}

ServerPath ChannelLayout::Api() const {
  ServerPath p;
  p.Word("api").Word("v1").Word("updater").Word("apps").Param("application", app);
  p.Word("channels").Param("channel", channel);
  return p;
}

ServerPath ChannelLayout::Latest() const {
  ServerPath p = Api();
  p.Word("latest");
  return p;
}

ServerPath ChannelLayout::Info(std::string_view version) const {
  ServerPath p = Api();
  p.Word("versions").Param("version", version).Word("info");
  return p;
}

ServerPath ChannelLayout::UpgradePath(std::string_view from, std::string_view to) const {
  ServerPath p = Api();
  p.Word("versions").Param("starting version", from);
  p.Word("upgrade-path").Param("target version", to);
  return p;
}

ServerPath ChannelLayout::BuildsDir() const {
  ServerPath p;
  p.Word("builds").Param("application", app).Param("channel", channel);
  return p;
}

ServerPath ChannelLayout::Manifest() const {
  ServerPath p = BuildsDir();
  p.Word("releases.json");
  return p;
}

ServerPath ChannelLayout::VersionDir(std::string_view version) const {
  ServerPath p = BuildsDir();
  p.Word("versions").Param("version", version);
  return p;
}

ServerPath ChannelLayout::Archive(std::string_view version) const {
  ServerPath p = VersionDir(version);
  p.Word("archive.zip");
  return p;
}

ServerPath ChannelLayout::Signature(std::string_view version) const {
  ServerPath p = VersionDir(version);
  p.Word("signature");
  return p;
}

ServerPath ChannelLayout::ArchivePatch(std::string_view version) const {
  ServerPath p = VersionDir(version);
  p.Word("archive.patch");
  return p;
}

ServerPath ChannelLayout::Patch(std::string_view version, std::string_view from) const {
  ServerPath p = VersionDir(version);
  // The whole file name is one parameter, so `from` is encoded with it: "1.0" gives
  // "from-1.0.patch".
  p.Param("previous version", fmt::format("from-{}.patch", from));
  return p;
}

}  // namespace orvane::updateserver
