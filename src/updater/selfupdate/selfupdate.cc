#include "updater/selfupdate/selfupdate.h"

#include <algorithm>
#include <limits>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "log/log.h"
#include "net/http_client.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "text/quote.h"
#include "updater/buildchain/buildchain.h"
#include "updater/setup/installer.h"
#include "updater/setup/multiverse.h"

namespace orvane::selfupdate {
namespace {

namespace fs = std::filesystem;

fs::path OldCopy(const fs::path& exe) { return fs::path(exe) += kOldSuffix; }

// Names in F that belong to the installation or to this procedure: a build that
// would write one of them is refused before anything is copied.
bool Reserved(std::string_view name, const fs::path& exe) {
  const std::string manifest = exe.stem().string() + ".VisualElementsManifest.xml";
  return setup::IsInstallationEntry(name) || name == kStagingFolder ||
         name == OldCopy(exe).filename().string() || name == manifest;
}

// Entries of `from` that the copy would refuse, checked before any is copied.
Result<> CheckCopyable(const platform::Dir& from, const fs::path& exe) {
  auto names = from.List();
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    if (name != exe.filename().string() && Reserved(name, exe)) {
      return Fail(Errorf("the build holds {}, a name that belongs to the installation",
                         text::Quote(name)));
    }
  }
  return {};
}

// A file or link written beside its final name and renamed over it, so that a run
// cut short leaves the old entry or the new one, never a part.
Result<std::string> TemporaryName(std::string_view name) {
  auto suffix = crypto::RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  return platform::TemporarySiblingPrefix(platform::PathFromUtf8(name)) + *suffix;
}

// The source is opened first, so an unreadable file fails before anything appears in `to`.
Result<> CopyFile(const platform::Dir& from, const platform::Dir& to, const std::string& name,
                  unsigned mode) {
  auto in = from.OpenFile(name, platform::kReadOnly);
  if (!in) return Fail(in.error());
  auto temp = TemporaryName(name);
  if (!temp) return Fail(temp.error());
  // Exclusive creation refuses a name that already exists instead of writing into it, and 0600
  // keeps the half-written content to the owner until the real mode is set.
  auto out = to.OpenFile(*temp, platform::OpenFlags::kWrite | platform::OpenFlags::kCreate |
                                    platform::OpenFlags::kExclusive,
                         0600);
  if (!out) return Fail(out.error());
  auto write = [&]() -> Result<> {
    // One MiB per read: a file of 2.5 MiB takes at least three reads with data, then one that
    // returns 0 and ends the loop.
    std::vector<std::byte> buf(1 << 20);
    for (;;) {
      auto n = in->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto r = out->Write(std::span(buf).first(*n)); !r) return r;
    }
    // The order matters. The mode is set before the rename so that the final name never shows up
    // with 0600, and the data is synced first so that a crash after the rename does not leave the
    // name on unwritten content. Closing comes before the rename because Windows can refuse to
    // rename a file that is still open.
    if (auto r = out->SetMode(mode); !r) return r;
    if (auto r = out->Sync(); !r) return r;
    if (auto r = out->Close(); !r) return r;
    return to.Rename(*temp, to, name);
  };
  // The rename is the last step of write(), so after any failure the temporary name is what has to
  // be cleaned up. The removal's own result is dropped in favour of the first error.
  if (auto r = write(); !r) {
    (void)to.Remove(*temp);
    return r;
  }
  return {};
}

// Copies the link's text as it stands, without resolving it, so a relative target is read from the
// link's new place. The rename is what lets it replace an existing entry.
Result<> CopyLink(const platform::Dir& from, const platform::Dir& to, const std::string& name) {
  auto target = from.ReadLink(name);
  if (!target) return Fail(target.error());
  auto temp = TemporaryName(name);
  if (!temp) return Fail(temp.error());
  if (auto r = to.Symlink(*temp, *target); !r) return r;
  if (auto r = to.Rename(*temp, to, name); !r) {
    (void)to.Remove(*temp);
    return r;
  }
  return {};
}

// Copies the content of `from` into `to`, entries in name order, links as links;
// `skip` names an entry of `to` to leave out. Nothing is followed on either side:
// a link in `to` where the build has a folder is an error, never a way out.
Result<> CopyDirectory(const platform::Dir& from, const platform::Dir& to,
                       std::optional<std::string> skip) {
  auto names = from.List();
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());
  // Walks the build's entries alone: what `to` holds beyond them stays. A failure stops the walk
  // and leaves the entries already copied in place.
  for (const std::string& name : *names) {
    if (skip && name == *skip) continue;
    auto info = from.Stat(name);
    if (!info) return Fail(info.error());
    if (info->IsDirectory()) {
      auto src = from.OpenDir(name);
      if (!src) return Fail(src.error());
      // Filled owner-writable, then given the build's mode.
      auto dst = to.OpenDir(name, /*create=*/true, 0755);
      if (!dst) return Fail(dst.error());
      // `skip` is not handed down, so a file deeper in the build that shares the executable's name
      // is still copied.
      if (auto r = CopyDirectory(*src, *dst, std::nullopt); !r) return r;
      // Set after the content: a folder given mode 0555 first would refuse the entries still to be
      // written into it.
      if (auto r = dst->SetMode(info->mode); !r) return r;
    } else if (info->IsSymlink()) {
      if (auto r = CopyLink(from, to, name); !r) return r;
    } else if (info->IsRegular()) {
      if (auto r = CopyFile(from, to, name, info->mode); !r) return r;
    } else {
      return Fail(Errorf("{} is neither a file, a folder nor a link", from.PathOf(name).string()));
    }
  }
  return {};
}

// True for an HTTP answer of 404 alone; a broken connection or a 500 gives false. SelfUpgrade
// reads a 404 as "no patch chain between these versions" and any other failure as an error.
bool IsNotFound(const Error& err) {
  auto http = err.Find<updaterapi::HTTPError>();
  return http != nullptr && http->StatusCode() == 404;
}

// Leftovers of a run that was cut short: the staging folder, and the previous
// executable once the new one is in place. Only the holder of F's lock removes them.
void RemoveLeftovers(const fs::path& exe) {
  // A failed removal is logged at debug level and not passed on, since the next run tries again;
  // Windows, for one, does not delete an executable that is still running.
  auto removed = [](const fs::path& leftover, const Result<>& r) {
    if (r) {
      log::Infof("Removed ({}), left by an earlier self-upgrade", leftover.string());
    } else {
      log::Debugf("Could not remove ({}) yet: {}", leftover.string(), r.error());
    }
  };
  const fs::path staging = exe.parent_path() / kStagingFolder;
  const fs::path old = OldCopy(exe);
  // LinkStat looks at the entry itself, so a link whose target is gone is found too, and an absent
  // entry leads to neither a removal nor a log line.
  if (platform::LinkStat(staging)) removed(staging, platform::RemoveAll(staging));
  // Only ever a file: anything else of that name is not ours to take.
  if (platform::LinkStat(old)) removed(old, platform::Remove(old));
}

// Needs no lock because it only looks: an up-to-date run takes the lock just when there is
// something to remove.
bool HasLeftovers(const fs::path& exe) {
  return platform::LinkStat(exe.parent_path() / kStagingFolder).has_value() ||
         platform::LinkStat(OldCopy(exe)).has_value();
}

// Has three outcomes: an error when locking fails, an empty optional when someone else holds the
// lock, or the lock. Callers keep the result in scope for as long as they work in the folder.
Result<std::optional<platform::FileLock>> LockFolder(const fs::path& folder) {
  return platform::FileLock::TryLock(folder / setup::kInstallationLockFile);
}

}  // namespace

Result<> Updater::setup() {
  auto exe = platform::SelfExecutablePath();
  if (!exe) return Fail(Wrap(exe.error(), "failed to get executable path"));
  executablePath = std::move(*exe);
  return {};
}

Result<> Updater::Full() {
  log::WithField("version", NewVersion).Debugf("Starting full upgrade");
  if (auto r = setup(); !r) return r;
  if (!NewVersion.has_archive_patch_file()) {
    return Fail(Errorf("build {} has no archive patch file", NewVersion.version()));
  }
  // A chain of one step with an empty starting folder, so the archive patch yields the whole
  // build.
  return patch({NewVersion.archive_patch_file()}, {NewVersion.version()}, {});
}

Result<> Updater::Patch() {
  log::WithFields({{"version", NewVersion},
                   {"current_version", CurrentVersion},
                   {"upgrade_path", UpgradePath}})
      .Debugf("Starting patch upgrade");
  if (auto r = setup(); !r) return r;
  // The signature is what the installed files are checked against. Every failure in this method
  // before the call to patch() leaves the folder untouched, and SelfUpgrade answers it with
  // Full().
  if (!CurrentVersion.has_signature_file()) {
    return Fail(Errorf("build {} has no signature file", CurrentVersion.version()));
  }
  // Patches apply only to an intact copy of the running version.
  if (auto r = buildchain::CheckInstalled(CurrentVersion.signature_file(),
                                          executablePath.parent_path());
      !r) {
    return r;
  }
  std::vector<proto::updater::File> files;
  std::vector<std::string> versions;
  for (const auto& p : UpgradePath.patches()) {
    // The optimized file wins when a patch offers both. A patch with neither breaks the chain,
    // since the later ones build on its result.
    if (p.has_optimized_file()) {
      files.push_back(p.optimized_file());
    } else if (p.has_default_file()) {
      files.push_back(p.default_file());
    } else {
      return Fail(Errorf("the patch to version {} has no file", p.version()));
    }
    // Kept in step with `files`: patch() pairs files[i] with versions[i].
    versions.push_back(p.version());
  }
  if (files.empty()) return Fail(Errorf("the upgrade path holds no patch"));
  return patch(files, versions, executablePath.parent_path());
}

Result<> Updater::patch(const std::vector<proto::updater::File>& files,
                        const std::vector<std::string>& versions, const fs::path& from) {
  const fs::path folder = executablePath.parent_path();
  std::error_code ec;
  fs::path staging = fs::absolute(folder / kStagingFolder, ec);
  if (ec) {
    return Fail(Wrap(Errorf("{}: {}", (folder / kStagingFolder).string(), ec.message()),
                     "failed to make staging directory path absolute"));
  }
  if (auto r = platform::RemoveAll(staging); !r) {
    return Fail(Wrap(r.error(), "failed to remove staging dir"));
  }
  if (auto r = platform::MakeDirs(staging, 0755); !r) {
    return Fail(Wrap(r.error(), "failed to create staging dir"));
  }
  struct removeStaging {
    const fs::path& path;
    ~removeStaging() {
      if (auto r = platform::RemoveAll(path); !r) {
        log::Warnf("Could not remove the staging folder: {}", r.error());
      }
    }
  } cleanup{staging};

  buildchain::Chain chain{.from = from};
  for (std::size_t i = 0; i < files.size(); ++i) {
    chain.steps.push_back({.version = versions[i], .file = files[i]});
  }
  chain.output = [&](const buildchain::Step& step, std::size_t) -> Result<fs::path> {
    auto name = crypto::RandomHex(8);
    if (!name) return Fail(Wrap(name.error(), "failed to create random name"));
    fs::path output = staging / *name;
    log::Debugf("Building {} in ({})", step.version, output.string());
    return output;
  };
  auto built = buildchain::Apply(chain);
  if (!built) return Fail(built.error());
  // Nothing downloaded runs unchecked.
  if (auto r = buildchain::Verify(NewVersion, *built); !r) return r;

  fs::path exe = fs::absolute(executablePath, ec);
  if (ec) {
    return Fail(Wrap(Errorf("{}: {}", executablePath.string(), ec.message()),
                     "failed to get absolute executable path"));
  }
  const std::string exe_name = exe.filename().string();
  auto copy = [&]() -> Result<> {
    auto src = platform::Dir::Open(*built);
    if (!src) return Fail(src.error());
    auto dst = platform::Dir::Open(exe.parent_path());
    if (!dst) return Fail(dst.error());
    if (auto r = CheckCopyable(*src, exe); !r) return r;
    return CopyDirectory(*src, *dst, exe_name);
  };
  if (auto r = copy(); !r) return Fail(Wrap(r.error(), "failed to copy directory"));

  const fs::path fresh = *built / exe_name;
  auto info = platform::LinkStat(fresh);
  if (!info) return Fail(Wrap(info.error(), "failed to stat new executable path"));
  if (!info->IsRegular()) {
    return Fail(Wrap(Errorf("{} is not a file", fresh.string()), "failed to stat new executable path"));
  }

  const fs::path old = OldCopy(exe);
  (void)platform::Remove(old);
  if (auto r = platform::SwapExecutable(fresh, exe, old); !r) return r;
  if (auto r = platform::Remove(old); !r) (void)platform::HideFile(old);
  return {};
}

Result<> SelfUpgrade(const Settings& settings, bool force) {
  auto http = net::HttpClient::New(net::TransportSettings{
      .connect_timeout = std::chrono::seconds(30),
      .idle_timeout = std::chrono::seconds(60),
  });
  if (!http) return Fail(Wrap(http.error(), "failed to create updater API"));
  auto client = updaterapi::NewClient(std::move(*http), settings.ServerURL);
  if (!client) return Fail(Wrap(client.error(), "failed to create updater API"));
  const std::string channel =
      settings.Channel.empty() ? setup::DefaultChannel() : settings.Channel;

  auto latest = client->GetLatestVersion(kUpdaterAppID, channel);
  if (!latest) return Fail(Wrap(latest.error(), "failed to retrieve latest version"));

  // Versions are compared for equality, not order: with 1.5.0 running and 1.4.0 named by the
  // server, the updater goes to 1.4.0.
  if (latest->version() == settings.Version && !force) {
    log::Infof("Already up-to-date");
    // A run cut short left these; they wait for a free moment, never for an error.
    if (auto exe = platform::SelfExecutablePath(); exe && HasLeftovers(*exe)) {
      // Neither a lock error nor a lock held by another run is reported here, as cleaning up is
      // optional when there is nothing to upgrade.
      if (auto lock = LockFolder(exe->parent_path()); lock && lock->has_value()) {
        RemoveLeftovers(*exe);
      }
    }
    return {};
  }

  auto exe = platform::SelfExecutablePath();
  if (!exe) return Fail(Wrap(exe.error(), "failed to get executable path"));
  // Declared at function level so that it stays in scope through the build, the swap and the start
  // of the finishing run.
  auto lock = LockFolder(exe->parent_path());
  if (!lock) return Fail(Wrapf(lock.error(), "failed to lock ({})", exe->parent_path().string()));
  if (!lock->has_value()) {
    log::Infof("Another orvane-updater is working in ({}), leaving the self-upgrade to it",
               exe->parent_path().string());
    return {};
  }
  // With the lock held, a staging folder found here cannot be one that another upgrade is using.
  RemoveLeftovers(*exe);

  Updater updater(*latest);
  auto path = client->GetUpgradePath(kUpdaterAppID, channel, settings.Version, latest->version());
  if (!path) {
    // Only a 404 leads to the full upgrade; when the server fails in another way, the run stops
    // before anything is built.
    if (!IsNotFound(path.error())) return Fail(Wrap(path.error(), "failed to get upgrade path"));
    if (auto r = updater.Full(); !r) return Fail(Wrap(r.error(), "failed to do full upgrade"));
  } else {
    updater.UpgradePath = std::move(*path);
    // Puts fetching the current build's info and patching under one result, so that a failure of
    // either falls back to Full().
    auto patched = [&]() -> Result<> {
      auto current = client->GetBuildInfo(kUpdaterAppID, channel, settings.Version);
      if (!current) return Fail(Wrap(current.error(), "failed to get current build info"));
      updater.CurrentVersion = std::move(*current);
      return updater.Patch();
    }();
    if (!patched) {
      // Logged here because a successful Full() returns no error, and a failed one returns only
      // its own.
      log::WithFields({{"error", patched.error()},
                       {"latest", *latest},
                       {"upgrade_path", updater.UpgradePath}})
          .Errorf("Failed to do patch upgrade");
      if (auto r = updater.Full(); !r) {
        return Fail(Wrap(r.error(), "failed to do patch and full upgrade"));
      }
    }
  }

  // The path was read before the swap and now names the new file. The argument is this process's
  // number, which the new one uses to find it.
  auto finishing = platform::StartDetached(
      {.executable = *exe,
       .args = {"finish-self-upgrade", std::to_string(platform::CurrentProcessId())}});
  if (!finishing) {
    return Fail(Wrap(finishing.error(), "failed to run finish self upgrade command"));
  }
  if (auto r = finishing->Release(); !r) return Fail(Wrap(r.error(), "failed to release process"));
  return {};
}

Result<> FinishSelfUpgrade(long long pid, std::chrono::milliseconds delay) {
  if (pid <= 0) {
    // On POSIX systems 0 and negative numbers address process groups, so they must never reach the
    // call that ends a process.
    return Fail(Errorf("{} is not a process number", pid));
  }
  // Gives the old updater time to exit by itself, in which case there is nothing left to end.
  std::this_thread::sleep_for(delay);
  auto exe = platform::SelfExecutablePath();
  if (!exe) return Fail(Wrap(exe.error(), "failed to get executable path"));

  // Only the previous updater is ended: a number that passed to another process
  // since names someone else's program.
  auto tryKill = [&]() -> Result<> {
    // Checked before the cast, which would turn 3000000000 into -1294967296 with a 32-bit int.
    if (pid > std::numeric_limits<int>::max()) {
      return Fail(Errorf(ErrorKind::kNotFound, "no process {}", pid));
    }
    const int id = static_cast<int>(pid);
    // Asks at once for the rights to look at the process and to end it, so the same opened process
    // serves both. On Windows its number is not reused while it is open.
    auto process = platform::Process::Open(
        id, platform::kProcessTerminate | platform::kProcessQueryInformation |
                platform::kProcessVmRead);
    if (!process) return Fail(Wrapf(process.error(), "failed to find PID {}", id));
    auto runs = process->ExecutablePath();
    if (!runs) return Fail(runs.error());
    bool previous = *runs == OldCopy(*exe);
    // The old process may still be reported under the name that the new file now has. It then
    // counts as the previous updater only if RunsFile answers that it runs a different file; when
    // that question fails, the process is left alone.
    if (!previous && *runs == *exe) {
      auto same = process->RunsFile(*exe);
      previous = same && !*same;
    }
    if (!previous) {
      log::Infof("Process {} runs ({}), not the previous orvane-updater: leaving it alone", id,
                 runs->string());
      return {};
    }
    log::Infof("Killing {}", id);
    return process->Terminate(1);
  };
  // A process that has already exited ends up here as well, so a failure is no reason to stop
  // before the old file is removed.
  if (auto r = tryKill(); !r) log::Debugf("Could not end process {}: {}", pid, r.error());

  (void)platform::Remove(OldCopy(*exe));
  // The old file may have resisted removal; HasLeftovers or RemoveLeftovers finds it in a later
  // SelfUpgrade.
  return {};
}

}  // namespace orvane::selfupdate
