// orvane-publish: the publisher's companion of orvane-updater. It writes the files
// that the updater reads (a build's zip archive, its signature, patches between
// builds), publishes builds into a channel of static files, and serves a channel
// for development.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "archive.h"
#include "diff/commands.h"
#include "patchengine/container/container.h"
#include "release.h"
#include "serve.h"
#include "terminal.h"
#include "text/units.h"
#include "verify.h"

namespace orvane::publish {
namespace {

// Exit statuses. `verify` exits kWounded for a folder that does not match and
// kUsage when it could not check, as cmp and diff do.
constexpr int kFailed = 1;
constexpr int kWounded = 1;
constexpr int kUsage = 2;

int Failed(const Error& e, int status = kFailed) {
  std::fprintf(stderr, "orvane-publish: %s\n", e.Message().c_str());
  return status;
}

int RunArchive(const std::string& folder, const std::string& out) {
  ProgressLine line;
  auto stats = WriteArchive(folder, out, [&](double p) { line.Show("archiving", p); });
  line.Done();
  if (!stats) return Failed(stats.error());
  std::printf("%s: %lld files (%s), %lld folders, %lld symbolic links\n", out.c_str(),
              static_cast<long long>(stats->files), text::ByteSize(stats->bytes).c_str(),
              static_cast<long long>(stats->dirs), static_cast<long long>(stats->symlinks));
  return 0;
}

int RunSign(const std::string& folder, const std::string& out) {
  ProgressLine line;
  auto container = Sign(folder, out, [&](std::string_view phase, double f) {
    if (f < 1) line.Text(phase, folder);
  });
  line.Done();
  if (!container) return Failed(container.error());
  std::printf("%s: signature of %s\n", out.c_str(), fmt::format("{}", *container).c_str());
  return 0;
}

int RunVerify(VerifyOptions options, bool verbose) {
  ProgressLine line;
  options.progress = [&](std::string_view phase, double f) { line.Show(phase, f); };
  options.on_heal = [&](std::string_view path) {
    line.Done();
    std::printf("healing %.*s\n", static_cast<int>(path.size()), path.data());
    std::fflush(stdout);
  };
  if (verbose) {
    options.on_message = [&](std::string_view level, std::string_view message) {
      line.Done();
      std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(level.size()), level.data(),
                   static_cast<int>(message.size()), message.data());
    };
  }
  auto result = Verify(options);
  line.Done();
  if (!result) return Failed(result.error(), kUsage);
  const std::string folder = options.folder.string();
  const std::string build = fmt::format("{}", result->container);
  if (result->healed) {
    if (result->healed_files == 0) {
      std::printf("%s matches the signature: %s; nothing to heal\n", folder.c_str(), build.c_str());
    } else {
      std::printf("%s healed from %s: files rewritten: %lld (%s); it now matches %s\n",
                  folder.c_str(), options.heal_from.c_str(),
                  static_cast<long long>(result->healed_files),
                  text::ByteSize(result->healed_bytes).c_str(), build.c_str());
    }
    return 0;
  }
  if (result->wounds.empty()) {
    std::printf("%s matches the signature: %s\n", folder.c_str(), build.c_str());
    return 0;
  }
  for (const auto& w : result->wounds) std::printf("%s\n", w.c_str());
  std::printf("%s does not match the signature: wounds: %zu, %s damaged or missing\n",
              folder.c_str(), result->wounds.size(),
              text::ByteSize(result->corrupted_bytes).c_str());
  if (!options.wounds_file.empty()) {
    std::printf("wounds written to %s\n", options.wounds_file.string().c_str());
  }
  return kWounded;
}

int RunRelease(ReleaseOptions options) {
  ProgressLine line;
  options.progress = [&](std::string_view phase, double f) { line.Show(phase, f); };
  auto result = Release(options);
  line.Done();
  if (!result) return Failed(result.error());
  const ReleaseRecord& r = result->record;
  std::printf("Published %s %s on channel %s%s\n", options.app.c_str(), r.version.c_str(),
              options.channel.c_str(),
              r.previous.empty() ? " (its first release)"
                                 : fmt::format(" (after {})", r.previous).c_str());
  auto file = [&](const char* what, const std::string& rel, std::int64_t size) {
    std::printf("  %-16s %s (%s)\n", what, rel.c_str(), text::ByteSize(size).c_str());
  };
  ChannelLayout layout{options.app, options.channel};
  file("signature", layout.Signature(r.version), r.signature_size);
  file("archive", layout.Archive(r.version), r.archive_size);
  file("patch from none", layout.ArchivePatch(r.version), r.archive_patch_size);
  if (!r.previous.empty()) {
    file(fmt::format("patch from {}", r.previous).c_str(), layout.Patch(r.version, r.previous),
         r.patch_size);
  }
  for (const auto& a : result->answers) std::printf("  %-16s %s\n", "answer", a.c_str());
  std::printf("Files are announced at %s/\n", result->base_url.c_str());
  return 0;
}

int RunServe(ServeOptions options, bool quiet) {
  if (!quiet) {
    options.log = [](std::string_view l) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
    };
  }
  // The signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const std::string root = options.root.string();
  auto server = StaticServer::Start(std::move(options));
  if (!server) return Failed(server.error());
  std::printf("Serving %s at %s/\n", root.c_str(), (*server)->url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app{"Writes the files that orvane-updater reads, publishes builds into a channel of "
               "static files and serves a channel for development",
               "orvane-publish"};
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 on success, 1 on failure, 2 for a command line that is not understood.\n"
      "verify exits 1 when the folder does not match and 2 when it could not check.");
  std::function<int()> action;

  std::string folder, out;
  CLI::App* archive = app.add_subcommand("archive", "Write a build folder's zip archive");
  archive->add_option("folder", folder, "the build folder")->required()->check(CLI::ExistingDirectory);
  archive->add_option("out", out, "the zip file to write")->required();
  archive->callback([&] { action = [&] { return RunArchive(folder, out); }; });

  CLI::App* sign = app.add_subcommand("sign", "Write a build folder's signature");
  sign->add_option("folder", folder, "the build folder")->required()->check(CLI::ExistingDirectory);
  sign->add_option("out", out, "the signature file to write")->required();
  sign->callback([&] { action = [&] { return RunSign(folder, out); }; });

  VerifyOptions verify_options;
  std::string verify_folder, wounds_file;
  bool verbose = false;
  CLI::App* verify = app.add_subcommand(
      "verify", "Check a folder against a signature and list its wounds; optionally heal it");
  verify->add_option("folder", verify_folder, "the folder to check")->required();
  verify->add_option("signature", verify_options.signature, "the signature: a path or an http(s) URL")
      ->required();
  auto* wounds_opt = verify->add_option("--wounds", wounds_file,
                                        "also write the wounds to this file (none when intact)");
  verify->add_option("--heal", verify_options.heal_from,
                     "repair the folder from the build's zip archive (a path or an http(s) URL), "
                     "creating it when missing")
      ->excludes(wounds_opt);
  verify->add_flag("-v,--verbose", verbose, "show the validator's messages");
  verify->callback([&] {
    action = [&]() -> int {
      verify_options.folder = verify_folder;
      verify_options.wounds_file = wounds_file;
      std::error_code ec;
      if (verify_options.heal_from.empty() && !std::filesystem::is_directory(verify_folder, ec)) {
        std::fprintf(stderr, "orvane-publish: %s: not a folder (--heal creates a missing one)\n",
                     verify_folder.c_str());
        return kUsage;
      }
      return RunVerify(verify_options, verbose);
    };
  });

  std::string old_folder, new_folder, patch;
  CLI::App* diff = app.add_subcommand("diff", "Write the patch from one build to another");
  diff->add_option("old", old_folder, "the old build's folder")->required()->check(CLI::ExistingDirectory);
  diff->add_option("new", new_folder, "the new build's folder")->required()->check(CLI::ExistingDirectory);
  diff->add_option("out", out, "the patch file to write")->required();
  diff->callback([&] {
    action = [&] {
      auto r = diff::RunDiff(old_folder, new_folder, out);
      return r ? 0 : Failed(r.error());
    };
  });

  CLI::App* apply = app.add_subcommand("apply", "Apply a patch to a build folder");
  apply->add_option("patch", patch, "the patch file")->required()->check(CLI::ExistingFile);
  apply->add_option("old", old_folder, "the old build's folder (only read)")
      ->required()
      ->check(CLI::ExistingDirectory);
  apply->add_option("out", out, "the folder to write the new build into (absent or empty)")
      ->required();
  apply->callback([&] {
    action = [&] {
      auto r = diff::RunApply(patch, old_folder, out);
      return r ? 0 : Failed(r.error());
    };
  });

  ReleaseOptions release_options;
  std::string release_root, release_build;
  CLI::App* release = app.add_subcommand(
      "release", "Publish a build into a channel of static files (made when missing)");
  release->add_option("root", release_root, "the channel root: the folder the server serves")
      ->required();
  release->add_option("app", release_options.app, "the application identifier, e.g. org.tarnwick.orvane")
      ->required();
  release->add_option("channel", release_options.channel, "the channel, e.g. linux-amd64")->required();
  release->add_option("version", release_options.version, "the build's version")->required();
  release->add_option("build", release_build, "the build folder")->required()->check(CLI::ExistingDirectory);
  release->add_option("--base-url", release_options.base_url,
                      "the URL the channel root will be served at (needed for a channel's first "
                      "release; a new one rewrites every answer)");
  release->callback([&] {
    action = [&] {
      release_options.root = release_root;
      release_options.build = release_build;
      return RunRelease(release_options);
    };
  });

  ServeOptions serve_options;
  std::string serve_root;
  bool quiet = false;
  CLI::App* serve = app.add_subcommand("serve", "Serve a channel root over HTTP (development, tests)");
  serve->add_option("root", serve_root, "the folder to serve")->required()->check(CLI::ExistingDirectory);
  serve->add_option("--port", serve_options.port, "the port; 0 takes a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve->add_option("--bind", serve_options.bind, "the address to listen on")->capture_default_str();
  serve->add_flag("-q,--quiet", quiet, "do not log requests");
  serve->callback([&] {
    action = [&] {
      serve_options.root = serve_root;
      return RunServe(serve_options, quiet);
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kUsage;
  }
  return action();
}

}  // namespace
}  // namespace orvane::publish

int main(int argc, char** argv) { return orvane::publish::Main(argc, argv); }
