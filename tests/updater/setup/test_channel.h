// A tiny release channel for installer tests: build folders with their zip
// archives (written by orvane-publish) and signatures, patches between builds,
// and the update server's JSON answers, all served by a loopback HTTP server that
// answers range requests and counts what it sends.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/updater/updater.pb.h"
#include "support/test_support.h"

namespace orvane::testing {

// The content of one build folder.
struct BuildSpec {
  std::map<std::string, std::string> files;  // path -> content
  std::map<std::string, unsigned> modes;     // path -> mode (files 0644, folders 0755 by default)
  std::vector<std::string> dirs;             // empty folders (parents are made anyway)
  std::map<std::string, std::string> links;  // path -> target
};

// `n` bytes that do not compress, the same for the same seed.
std::string RandomBytes(std::size_t n, unsigned seed);

// Writes `spec` into `dir` (which must not exist).
void WriteBuild(const std::filesystem::path& dir, const BuildSpec& spec);

// Every entry below `dir`, as "<kind> <path> [<mode>] <content or target>" lines
// in path order: two folders hold the same build when these are equal.
std::vector<std::string> DescribeTree(const std::filesystem::path& dir);

// A patch from the build in `old_dir` to the one in `new_dir`: 64 KiB blocks that
// the old file of the same path holds at the same place are copied, whole files
// equal to an old file are copied whole, everything else travels as data.
std::string MakePatch(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

class TestChannel {
 public:
  // Also answers the updater's own "latest" with this test build's version, as a
  // server holding the running updater would: the updater finds itself up to date.
  explicit TestChannel(std::string app = "orvane", std::string channel = "linux-amd64");
  // Another application (or channel) served by `host`'s server, which must outlive
  // it. Its files are named "<app>-<kind>-<version>".
  TestChannel(TestChannel& host, std::string app, std::string channel);
  ~TestChannel();
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;

  // Writes the build folder, its archive (orvane-publish archive; left out without
  // `with_archive`) and its signature, and publishes its build info at
  // ".../versions/<v>/info".
  void AddBuild(const std::string& version, const BuildSpec& spec, bool with_archive = true);
  // Makes the build's archive patch (its whole content, applied to nothing) and
  // publishes it as the build's archive_patch_file.
  void AddArchivePatch(const std::string& version);
  // Answers ".../latest" with the build info of `version`.
  void SetLatest(const std::string& version);
  // Makes the patch from `from` to `to` and publishes it as "/files/patch-<from>-<to>".
  // Returns its patch record (default file only).
  proto::updater::Patch AddPatch(const std::string& from, const std::string& to);
  // Answers ".../versions/<from>/upgrade-path/<to>" with `patches` in order.
  void SetUpgradePath(const std::string& from, const std::string& to,
                      const std::vector<proto::updater::Patch>& patches);

  // The build info as published; change it and Publish it again.
  [[nodiscard]] proto::updater::BuildInfo& Info(const std::string& version);
  void Publish(const std::string& version);

  // Serves `content` at "/files/<name>" (replacing what was there) and returns its URL.
  std::string ServeFile(const std::string& name, std::string content);
  // Answers the API path below "/api/v1/updater/apps/<app>/channels/<channel>" with
  // `status` and `body`.
  void Answer(const std::string& api_path, int status, std::string body);

  [[nodiscard]] std::filesystem::path BuildDir(const std::string& version) const;
  [[nodiscard]] std::string FileName(const std::string& kind, const std::string& version) const {
    return file_prefix_ + kind + "-" + version;
  }
  // Body bytes sent for "/files/<name>" so far, and the requests for it.
  [[nodiscard]] std::int64_t BytesSent(const std::string& name);
  [[nodiscard]] int Requests(const std::string& name);
  // Paths requested so far, in order.
  [[nodiscard]] std::vector<std::string> Paths();

 private:
  struct Served {
    std::shared_ptr<const std::string> content;
    int status = 200;
    std::string type;
    std::string etag;
    std::int64_t sent = 0;
    int requests = 0;
  };
  void Serve(const httplib::Request& req, httplib::Response& res);
  [[nodiscard]] std::string ApiBase() const;

  std::string app_, channel_;
  TestChannel* host_ = this;  // the one whose server and routes these are
  std::string file_prefix_;
  TempDir dir_;
  std::map<std::string, proto::updater::BuildInfo> infos_;

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Served> routes_;
  std::vector<std::string> paths_;
};

}  // namespace orvane::testing
