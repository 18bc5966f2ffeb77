/*
 * Makes two related builds, publishes them, runs the updater as a child process and inspects what
 * it leaves on disk. Problems is the central check: it waits for the application's recorded start,
 * reads the state file, compares the version folders it names with the published builds and then
 * looks for strays. The checks collect text instead of stopping, so one call can report several
 * faults. Failure and Tail shorten a run's error output for those reports.
 */
#include "campaign/campaign_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "updater/installation_info.h"

namespace orvane::testing::campaign {

namespace fs = std::filesystem;

std::uint32_t Seed(const char* campaign) {
  std::uint32_t seed = 0;
  const char* text = std::getenv("ORVANE_CAMPAIGN_SEED");
  if (text != nullptr && *text != '\0') {
    // Text that does not start with a number reads as 0. The seed is printed after the cast, so
    // the printed value is the one in use.
    seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  fmt::print("{}: seed {} (ORVANE_CAMPAIGN_SEED={} repeats it)\n", campaign, seed, seed);
  // Flushed at once so that the seed is visible even if the campaign later crashes or hangs.
  std::fflush(stdout);
  return seed;
}

BuildSpec Build(const std::string& version) {
  static const std::string app = ReadFile(BuildPath("tests/orvane_fake_app"));
  constexpr std::size_t kBig = 384 * 1024;
  // Every version other than "1.0" gets the contents of the second build.
  const bool second = version != "1.0";
  BuildSpec b;
  b.files["Orvane"] = app;
  b.modes["Orvane"] = 0755;
  b.files["resources/version.txt"] = version;
  b.links["resources/current"] = "version.txt";
  b.files["bin/helper.sh"] = "#!/bin/sh\necho " + version + "\n";
  b.modes["bin/helper.sh"] = 0755;
  b.dirs = {"plugins/empty"};

  // Large files: 2.0 rewrites one 64 KiB block in two of them, drops one, adds one.
  for (unsigned i = 0; i < 6; ++i) {
    if (second && i == 4) continue;
    // The seed depends only on i, so both builds ask for the same bytes and differ just where the
    // next line edits them.
    std::string data = RandomBytes(kBig, 100 + i);
    // Overwrites the third 64 KiB block, bytes 131072 to 196607, with as many new bytes; the
    // file's size stays the same.
    if (second && (i == 1 || i == 3)) data.replace(128 * 1024, 64 * 1024, RandomBytes(64 * 1024, 200 + i));
    b.files[fmt::format("data/big-{}.bin", i)] = std::move(data);
  }
  if (second) b.files["data/big-6.bin"] = RandomBytes(kBig, 106);

  // Many small files: 2.0 moves one folder, rewrites a few files and adds a folder.
  for (unsigned m = 0; m < 24; ++m) {
    for (unsigned f = 0; f < 20; ++f) {
      // The remainder is taken before 256 is added, so sizes run from 256 to at most 4255. For m =
      // 1, f = 0: 20 * 613 = 12260, leaving 260, so 516 bytes.
      const std::size_t size = 256 + (m * 20 + f) * 613 % 4000;
      unsigned seed = 1000 + m * 100 + f;
      std::string folder = fmt::format("lib/mod-{:02}", m);
      if (second && m == 3) folder += "-moved";
      // Changes files 0, 4, 8, 12 and 16 of this folder. The other seeds end at 3319, so the
      // shifted ones meet none of them.
      if (second && m == 5 && f % 4 == 0) seed += 50000;
      b.files[fmt::format("{}/file-{:02}.dat", folder, f)] = RandomBytes(size, seed);
    }
  }
  if (second) {
    for (unsigned f = 0; f < 10; ++f) {
      b.files[fmt::format("lib/new/file-{:02}.dat", f)] = RandomBytes(2048 + f * 300, 9000 + f);
    }
  }
  return b;
}

proto::updater::Patch PublishBoth(TestChannel& channel) {
  channel.AddBuild("1.0", Build("1.0"));
  channel.AddBuild("2.0", Build("2.0"));
  channel.SetLatest("1.0");
  return channel.AddPatch("1.0", "2.0");
}

// The last two parts match the ProgramPath set by NewConfig.
fs::path BaseDir(const fs::path& home) { return home / "data" / "Tarnwick" / "Orvane"; }

State ReadState(const fs::path& base) {
  State state;
  std::error_code ec;
  // With an error code, exists returns false on failure instead of throwing, so an unreadable path
  // is also reported as having no state file.
  if (!fs::exists(base / "state", ec)) {
    state.problem = "no state file";
    return state;
  }
  auto info = updater::UnmarshalInstallationInfo(ReadFile(base / "state"));
  if (!info) {
    state.problem = "damaged state file: " + info.error().Message();
    return state;
  }
  state.installed = info->installed_version();
  state.ready = info->ready_version();
  return state;
}

// Rereads the whole record every 50 ms until it holds n lines or the time is up, so the result may
// have fewer or more than n. The file is read at least once, even with no wait. Only the sleeps
// count as waiting, not the time spent reading.
std::vector<std::string> WaitForRuns(const fs::path& record, std::size_t n, std::chrono::milliseconds wait) {
  std::vector<std::string> lines;
  for (auto waited = std::chrono::milliseconds(0);; waited += std::chrono::milliseconds(50)) {
    lines.clear();
    std::error_code ec;
    if (fs::exists(record, ec)) {
      std::string text = ReadFile(record);
      // Only text ended by a newline counts, so a line still being written is left for the next
      // pass.
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
      }
    }
    if (lines.size() >= n || waited >= wait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lines;
}

ProcessResult RunUpdater(const fs::path& home, const std::string& server_url, const fs::path& record,
                         const std::vector<std::string>& args, std::optional<double> kill_after) {
  std::vector<std::string> argv;
  if (kill_after) {
    // timeout(1) reads 0 as "never"; a kill is always after some time.
    argv = {"timeout", "--signal=KILL", fmt::format("{:.3f}", std::max(*kill_after, 0.001))};
  }
  // An empty variable counts as unset.
  const char* other = std::getenv("ORVANE_CAMPAIGN_UPDATER");
  argv.push_back(other != nullptr && *other != '\0'
                     ? std::string(other)
                     : BuildPath("src/cmd/orvane-updater/orvane-updater").string());
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = UpdaterEnv(home, server_url, record);
  return RunProcess(argv, options);
}

namespace {

// What differs between two tree descriptions, a few lines of it.
std::string TreeDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Both lists must be sorted the same way, as set_difference requires.
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 3); ++i) out += " want[" + missing[i] + "]";
  for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 3); ++i) out += " got[" + extra[i] + "]";
  if (missing.size() + extra.size() > 6) out += fmt::format(" ({} lines differ)", missing.size() + extra.size());
  return out;
}

}  // namespace

std::vector<std::string> Problems(const fs::path& home, TestChannel& channel, const std::string& version,
                                  const fs::path& record, bool failed) {
  std::vector<std::string> problems;
  const fs::path base = BaseDir(home);

  // Returns at the first recorded start, so a second one is noticed only if it is already in the
  // record by then.
  auto runs = WaitForRuns(record, 1, failed ? std::chrono::seconds(1) : std::chrono::seconds(20));
  // The search below puts a space after this path, so that a longer path beginning with it does
  // not match.
  const std::string exe = (base / ("app-" + version) / "Orvane").string();
  if (runs.empty()) {
    problems.push_back("the application was not started");
  } else if (runs.size() > 1) {
    problems.push_back(fmt::format("the application was started {} times", runs.size()));
  } else if (runs[0].find("exe=" + exe + " ") == std::string::npos) {
    problems.push_back("started [" + runs[0] + "], expected " + exe);
  }

  State state = ReadState(base);
  if (!state.problem.empty()) problems.push_back(state.problem);
  if (state.installed != version) {
    problems.push_back(fmt::format("state names current \"{}\", expected \"{}\"", state.installed, version));
  }
  std::set<std::string> named;
  for (const std::string& v : {state.installed, state.ready}) {
    if (v.empty()) continue;
    // Entered before the folder is examined; the scan below compares the folders found with this
    // set.
    named.insert("app-" + v);
    std::error_code ec;
    if (!fs::is_directory(base / ("app-" + v), ec)) {
      problems.push_back("app-" + v + " is named by the state but missing");
      continue;
    }
    auto got = DescribeTree(base / ("app-" + v));
    auto want = DescribeTree(channel.BuildDir(v));
    if (got != want) problems.push_back("app-" + v + " differs from its build:" + TreeDifference(got, want));
  }

  std::error_code ec;
  std::vector<std::string> names;
  // The error code form of increment keeps a failing listing from throwing: the loop ends, the
  // failure is reported and the names read so far are still checked.
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) problems.push_back("cannot list the base folder: " + ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The ".old" folders are caught here, before the next branch could report them as unnamed
    // version folders.
    if (name == "staging" || name.starts_with("orvane-updater.tmp-") || name.starts_with("state.tmp-") ||
        (name.starts_with("app-") && name.ends_with(".old"))) {
      problems.push_back("leftover " + name);
    } else if (name.starts_with("app-") && !named.contains(name)) {
      problems.push_back("version folder " + name + " is not named by the state");
    }
  }
  return problems;
}

std::string ExitProblem(const std::string& command, const ProcessResult& run) {
  if (run.exit_code == 0) return {};
  return fmt::format("{} ended with {}: {}", command, run.exit_code, Failure(run.err));
}

std::string Failure(const std::string& err) {
  // Standard error mirrors the JSON log: a failure shown to the user is logged as
  // "Fatal error: <message>\n<stack>", one ending a command at fatal level.
  auto field = [&](std::size_t from) {
    // The text ends at an escaped newline (a backslash and an n in the JSON) or at the closing
    // quote before the next field, whichever comes first. npos is the largest value, so min picks
    // the one that was found.
    const auto to = std::min(err.find("\\n", from), err.find("\",\"", from));
    return err.substr(from, to == std::string::npos ? std::string::npos : to - from);
  };
  constexpr std::string_view kShown = "\"message\":\"Fatal error: ";
  constexpr std::string_view kFatal = "\"level\":\"fatal\",\"message\":\"";
  // Searching from the end finds the last such message. An error shown to the user wins even when
  // a fatal line follows it.
  if (auto at = err.rfind(kShown); at != std::string::npos) return field(at + kShown.size());
  if (auto at = err.rfind(kFatal); at != std::string::npos) return field(at + kFatal.size());
  return Tail(err, 3);
}

// Walks back one newline per wanted line, after trailing line ends are dropped. For "a\nb\nc\n"
// and n = 2, `end` is 5 and `at` goes to 3, then 1, and the result is "b | c".
std::string Tail(const std::string& text, std::size_t n) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::size_t at = end;
  for (std::size_t i = 0; i < n && at > 0; ++i) {
    auto nl = text.rfind('\n', at - 1);
    // At 0 the text has fewer lines than asked for; the loop stops there, which also keeps `at -
    // 1` from wrapping.
    at = nl == std::string::npos ? 0 : nl;
  }
  std::string out;
  for (char c : text.substr(at, end - at)) {
    if (c == '\r') continue;
    if (c == '\n') {
      // The cut usually starts on a newline; skipping it while `out` is empty avoids a leading
      // separator.
      if (!out.empty()) out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

void ResetFolder(const fs::path& from, const fs::path& to) {
  // Removed first, because copying over an existing folder would keep files that `from` lacks.
  fs::remove_all(to);
  if (from.empty()) return;
  // Without copy_symlinks the links would be followed and copied as the files they point to. The
  // parent of `to` must exist: copy creates only the folder itself.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace orvane::testing::campaign
