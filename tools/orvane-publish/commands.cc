/*
 * Defines the subcommands of the command-line tool and the table that lists them. Each Define
 * function binds options to a shared argument struct and returns an action; CLI11 fills the struct
 * while parsing, and the action runs only after that. The action copies the text arguments into
 * the options where needed, calls the function that does the work, and turns its result into
 * printed lines and an exit status. Results go to stdout, while errors and logs go to stderr.
 */
#include "commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "archive.h"
#include "diff/commands.h"
#include "patchengine/container/container.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "release.h"
#include "serve.h"
#include "terminal.h"
#include "text/units.h"
#include "verify.h"

namespace orvane::publish {
namespace {

// Returns the status it is given, so a caller can report an error and leave in one statement.
int Failed(const Error& e, int status = kFailed) {
  std::fprintf(stderr, "orvane-publish: %s\n", e.Message().c_str());
  return status;
}

// --- archive, sign -------------------------------------------------------------

struct FolderToFile {
  std::string folder, out;
};

int RunArchive(const FolderToFile& a) {
  ProgressLine line;
  auto stats = WriteArchive(a.folder, a.out, [&](double p) { line.Show("archiving", p); });
  // Called on success and failure alike, before anything else is printed, so that the text does
  // not land in the progress line.
  line.Done();
  if (!stats) return Failed(stats.error());
  std::printf("%s: %lld files (%s), %lld folders, %lld symbolic links\n", a.out.c_str(),
              static_cast<long long>(stats->files), text::ByteSize(stats->bytes).c_str(),
              static_cast<long long>(stats->dirs), static_cast<long long>(stats->symlinks));
  return 0;
}

// CLI11 keeps references to the fields until it parses, long after this function has returned. The
// shared pointer captured by the action keeps them alive, so the action has to be held until
// parsing is done.
Action DefineArchive(CLI::App& sub) {
  auto a = std::make_shared<FolderToFile>();
  sub.add_option("folder", a->folder, "the build folder")
      ->required()
      ->check(CLI::ExistingDirectory);
  sub.add_option("out", a->out, "the zip file to write")->required();
  return [a] { return RunArchive(*a); };
}

int RunSign(const FolderToFile& a) {
  ProgressLine line;
  // Shows the phase with the folder's name and no fraction; a phase that reports 1 is finished and
  // draws nothing.
  auto container = Sign(a.folder, a.out, [&](std::string_view phase, double f) {
    if (f < 1) line.Text(phase, a.folder);
  });
  line.Done();
  if (!container) return Failed(container.error());
  std::printf("%s: signature of %s\n", a.out.c_str(), fmt::format("{}", *container).c_str());
  return 0;
}

Action DefineSign(CLI::App& sub) {
  auto a = std::make_shared<FolderToFile>();
  sub.add_option("folder", a->folder, "the build folder")
      ->required()
      ->check(CLI::ExistingDirectory);
  sub.add_option("out", a->out, "the signature file to write")->required();
  return [a] { return RunSign(*a); };
}

// --- verify --------------------------------------------------------------------

struct VerifyArgs {
  // The signature and the heal source are bound straight into the options, while the two strings
  // below are copied there by RunVerify.
  VerifyOptions options;
  std::string folder, wounds_file;
  bool verbose = false;
};

// Ends with 0 when the folder matches or was healed, kWounded when a completed check found damage,
// and kUsage when the check could not be carried out.
int RunVerify(VerifyArgs& a) {
  VerifyOptions& options = a.options;
  options.folder = a.folder;
  options.wounds_file = a.wounds_file;
  // A missing folder is acceptable only when healing, which can create it. Otherwise it is turned
  // down here, before the signature is read.
  if (options.heal_from.empty()) {
    auto info = platform::Stat(options.folder);
    if (!info || !info->IsDirectory()) {
      std::fprintf(stderr, "orvane-publish: %s: not a folder (--heal creates a missing one)\n",
                   a.folder.c_str());
      return kUsage;
    }
  }
  ProgressLine line;
  // The callbacks hold a reference to the local progress line, so these options must not be used
  // again once this function has returned.
  options.progress = [&](std::string_view phase, double f) { line.Show(phase, f); };
  // Ends the progress line first, then flushes, because stdout is buffered when it goes to a pipe
  // and the names would otherwise show up late. The length is passed to printf since a string_view
  // need not end in a NUL.
  options.on_heal = [&](std::string_view path) {
    line.Done();
    std::printf("healing %.*s\n", static_cast<int>(path.size()), path.data());
    std::fflush(stdout);
  };
  // Without the flag on_message keeps its default, and the validator's messages are not printed
  // from here.
  if (a.verbose) {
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
  // Looked at before the wounds: a healed folder counts as a success even when files had to be
  // rewritten.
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
  // Reached only when there are wounds, so the line about the file never appears for an intact
  // folder.
  if (!options.wounds_file.empty()) {
    std::printf("wounds written to %s\n", options.wounds_file.string().c_str());
  }
  return kWounded;
}

Action DefineVerify(CLI::App& sub) {
  auto a = std::make_shared<VerifyArgs>();
  // Has no check for an existing directory, because whether one is needed depends on --heal;
  // RunVerify decides that after parsing.
  sub.add_option("folder", a->folder, "the folder to check")->required();
  sub.add_option("signature", a->options.signature, "the signature: a path or an http(s) URL")
      ->required();
  // The option is kept in a variable so that --heal can exclude it: CLI11 rejects a command line
  // with both.
  auto* wounds = sub.add_option("--wounds", a->wounds_file,
                                "also write the wounds to this file (none when intact)");
  sub.add_option("--heal", a->options.heal_from,
                 "repair the folder from the build's zip archive (a path or an http(s) URL), "
                 "creating it when missing")
      ->excludes(wounds);
  sub.add_flag("-v,--verbose", a->verbose, "show the validator's messages");
  return [a] { return RunVerify(*a); };
}

// --- diff, apply ---------------------------------------------------------------

struct PatchArgs {
  // Shared by two commands that fill different fields. For diff the patch file is `out` and
  // `patch` stays empty; for apply `out` is a folder and `new_folder` stays empty.
  std::string patch, old_folder, new_folder, out;
};

Action DefineDiff(CLI::App& sub) {
  auto a = std::make_shared<PatchArgs>();
  sub.add_option("old", a->old_folder, "the old build's folder")
      ->required()
      ->check(CLI::ExistingDirectory);
  sub.add_option("new", a->new_folder, "the new build's folder")
      ->required()
      ->check(CLI::ExistingDirectory);
  sub.add_option("out", a->out, "the patch file to write")->required();
  return [a] {
    auto r = diff::RunDiff(a->old_folder, a->new_folder, a->out);
    return r ? 0 : Failed(r.error());
  };
}

Action DefineApply(CLI::App& sub) {
  auto a = std::make_shared<PatchArgs>();
  sub.add_option("patch", a->patch, "the patch file")->required()->check(CLI::ExistingFile);
  sub.add_option("old", a->old_folder, "the old build's folder (only read)")
      ->required()
      ->check(CLI::ExistingDirectory);
  // May name a folder that does not exist yet, so parsing cannot check it as it does the old one.
  sub.add_option("out", a->out, "the folder to write the new build into (absent or empty)")
      ->required();
  return [a] {
    auto r = diff::RunApply(a->patch, a->old_folder, a->out);
    return r ? 0 : Failed(r.error());
  };
}

// --- release -------------------------------------------------------------------

struct ReleaseArgs {
  // App, channel, version and base URL are parsed straight into the options; root and build are
  // parsed as text and copied over in RunRelease.
  ReleaseOptions options;
  std::string root, build;
};

int RunRelease(ReleaseArgs& a) {
  ReleaseOptions& options = a.options;
  options.root = a.root;
  options.build = a.build;
  ProgressLine line;
  options.progress = [&](std::string_view phase, double f) { line.Show(phase, f); };
  auto result = Release(options);
  line.Done();
  if (!result) return Failed(result.error());
  const ReleaseRecord& r = result->record;
  // The string made by fmt::format lives until printf returns, so the pointer taken from it is
  // still valid while printing.
  std::printf(
      "Published %s %s on channel %s%s\n", options.app.c_str(), r.version.c_str(),
      options.channel.c_str(),
      r.previous.empty() ? " (its first release)" : fmt::format(" (after {})", r.previous).c_str());
  // Prints a path relative to the channel root, with the label padded to 16 characters. "patch
  // from 1.0.0" fills that exactly, and a longer version pushes its path to the right.
  auto file = [&](const char* what, const updateserver::ServerPath& path, std::int64_t size) {
    std::printf("  %-16s %s (%s)\n", what, path.FilePath().c_str(), text::ByteSize(size).c_str());
  };
  // Rebuilt from the same application and channel as the release, so the paths come from the
  // layout rules and not from a listing of the folder.
  const ChannelLayout layout{options.app, options.channel};
  file("signature", layout.Signature(r.version), r.signature_size);
  file("archive", layout.Archive(r.version), r.archive_size);
  file("patch from none", layout.ArchivePatch(r.version), r.archive_patch_size);
  // A channel's first release has no earlier build to patch from, only the patch from nothing
  // printed above.
  if (!r.previous.empty()) {
    file(fmt::format("patch from {}", r.previous).c_str(), layout.Patch(r.version, r.previous),
         r.patch_size);
  }
  for (const auto& answer : result->answers) std::printf("  %-16s %s\n", "answer", answer.c_str());
  std::printf("Files are announced at %s/\n", result->base_url.c_str());
  return 0;
}

Action DefineRelease(CLI::App& sub) {
  auto a = std::make_shared<ReleaseArgs>();
  // A reference into the struct on the heap, which the returned action keeps alive, so the options
  // bound through it stay valid after this function ends.
  ReleaseOptions& o = a->options;
  // Not checked for existence, unlike the build folder, since a release can create the channel.
  sub.add_option("root", a->root, "the channel root: the folder the server serves")->required();
  sub.add_option("app", o.app, "the application identifier, e.g. org.tarnwick.orvane")->required();
  sub.add_option("channel", o.channel, "the channel, e.g. linux-amd64")->required();
  sub.add_option("version", o.version, "the build's version")->required();
  sub.add_option("build", a->build, "the build folder")->required()->check(CLI::ExistingDirectory);
  sub.add_option("--base-url", o.base_url,
                 "the URL the channel root will be served at (needed for a channel's first "
                 "release; a new one rewrites every answer)");
  return [a] { return RunRelease(*a); };
}

// --- serve ---------------------------------------------------------------------

struct ServeArgs {
  ServeOptions options;
  std::string root;
  bool quiet = false;
};

int RunServe(ServeArgs& a) {
  ServeOptions& options = a.options;
  options.root = a.root;
  // With --quiet the log function keeps its default, so no request lines are printed from here.
  if (!a.quiet) {
    options.log = [](std::string_view l) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
    };
  }
  // Before the server starts its threads, which then leave the signals to the
  // wait below.
  if (auto r = platform::HoldStopSignals(); !r) return Failed(r.error());
  // The options are moved away here, which is why the message below takes the folder from `a.root`
  // and the address from the server. The action can therefore run only once.
  auto server = StaticServer::Start(std::move(options));
  if (!server) return Failed(server.error());
  std::printf("Serving %s at %s/\n", a.root.c_str(), (*server)->url().c_str());
  // Flushed before the wait, so a program that reads this output through a pipe learns the address
  // while the server is running.
  std::fflush(stdout);
  if (auto r = platform::WaitForStopSignal(); !r) Failed(r.error());
  (*server)->Stop();
  return 0;
}

Action DefineServe(CLI::App& sub) {
  auto a = std::make_shared<ServeArgs>();
  sub.add_option("root", a->root, "the folder to serve")->required()->check(CLI::ExistingDirectory);
  // The help text shows the value that the options hold at this point as the default. The range
  // includes both ends, so 0 is accepted.
  sub.add_option("--port", a->options.port, "the port; 0 takes a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  sub.add_option("--bind", a->options.bind, "the address to listen on")->capture_default_str();
  sub.add_flag("-q,--quiet", a->quiet, "do not log requests");
  return [a] { return RunServe(*a); };
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. A new command needs a Define function and a row here.
const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"archive", "Write a build folder's zip archive", DefineArchive},
      {"sign", "Write a build folder's signature", DefineSign},
      {"verify", "Check a folder against a signature and list its wounds; optionally heal it",
       DefineVerify},
      {"diff", "Write the patch from one build to another", DefineDiff},
      {"apply", "Apply a patch to a build folder", DefineApply},
      {"release", "Publish a build into a channel of static files (made when missing)",
       DefineRelease},
      {"serve", "Serve a channel root over HTTP (development, tests)", DefineServe},
  };
  return table;
}

}  // namespace orvane::publish
