// Applies one patch several times, each run in a child process of its own, and
// reports its wall time, CPU time (user and system) and peak resident memory: the
// applier alone, without making the patch first (patch_bench does both).
//
// Usage: apply_bench <patch> <old build> <out folder> [runs, default 5] [new build]
// The out folder is removed before every run and after the last; with the new
// build given, the last run's result is compared with it file by file.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apply_once.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
};

// Forked from this small process, the child's peak is its own.
bool RunOnce(const char* patch, const fs::path& old_dir, const fs::path& out, Run& run) {
  fs::remove_all(out);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(orvane::bench::ApplyOnce(patch, old_dir, out));
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) return false;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  run.peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Files, links and folders of `want` all found in `got` with the same bytes or
// target, and nothing more.
bool SameTree(const fs::path& got, const fs::path& want) {
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(want)) {
    ++entries;
    const fs::path rel = e.path().lexically_relative(want);
    const fs::path other = got / rel;
    if (e.is_symlink()) {
      if (!fs::is_symlink(other) || fs::read_symlink(other) != fs::read_symlink(e.path())) {
        fmt::print(stderr, "differs: {}\n", rel.string());
        return false;
      }
    } else if (e.is_directory()) {
      if (!fs::is_directory(other)) return false;
    } else if (fs::is_symlink(other) || ReadAll(other) != ReadAll(e.path())) {
      fmt::print(stderr, "differs: {}\n", rel.string());
      return false;
    }
  }
  std::size_t found = 0;
  for (auto it = fs::recursive_directory_iterator(got); it != fs::recursive_directory_iterator();
       ++it) {
    ++found;
  }
  return found == entries;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    fmt::print(stderr, "usage: apply_bench <patch> <old build> <out folder> [runs] [new build]\n");
    return 2;
  }
  const int runs = argc >= 5 ? std::max(1, std::atoi(argv[4])) : 5;
  const fs::path out = argv[3];
  std::vector<double> walls, cpus;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    Run run;
    if (!RunOnce(argv[1], argv[2], out, run)) {
      fmt::print(stderr, "run {} failed\n", i + 1);
      return 1;
    }
    fmt::print("run {}: {:.3f} s wall, {:.3f} s CPU, peak {:.1f} MiB\n", i + 1, run.wall, run.cpu,
               static_cast<double>(run.peak_kib) / 1024);
    walls.push_back(run.wall);
    cpus.push_back(run.cpu);
    peak = std::max(peak, run.peak_kib);
  }
  fmt::print("wall min {:.3f} median {:.3f} s; CPU min {:.3f} median {:.3f} s; peak {:.1f} MiB\n",
             *std::min_element(walls.begin(), walls.end()), Median(walls),
             *std::min_element(cpus.begin(), cpus.end()), Median(cpus),
             static_cast<double>(peak) / 1024);
  int rc = 0;
  if (argc == 6) {
    const bool same = SameTree(out, argv[5]);
    fmt::print("result {}\n", same ? "identical" : "DIFFERS");
    rc = same ? 0 : 1;
  }
  fs::remove_all(out);
  return rc;
}
