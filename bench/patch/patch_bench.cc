// Measures the patch maker and the patch engine on two generated builds:
//  1. two builds of about 1 GiB (10% of the 64 KiB blocks edited, some files moved,
//     removed and added): making the patch, applying it, against rdiff (signature,
//     delta and patch per file) and against copying the new build with cp -r;
//  2. a binary-difference case, an executable-like file with scattered small
//     edits: against bsdiff and bspatch.
// Each step runs as a child process, timed on the wall clock, with its peak
// resident memory. The page cache is warm throughout.
//
// Usage: patch_bench [size in MiB, default 1024] [work folder, default /tmp]
//        patch_bench native <old build> <new build> [work folder]: a real update
//          (bench/patch/native_builds.sh makes one) against per-file zstd
//          --patch-from --long, bsdiff, xdelta3 and rdiff, making and applying
//        patch_bench brotli <patch> [quality,window[,lgblock[,npostfix,ndirect]]...]:
//          the patch's section at other Brotli settings
//        patch_bench pieces <patch> <piece MiB> <threads> <quality>: the section
//          written again in pieces compressed on several threads
//        patch_bench pair <old file> <new file>: our binary difference of one file
//          against bsdiff's, stream by stream (controls, difference bytes, literals)
//        patch_bench builds <size in MiB> <folder>: only the two generated builds,
//          as <folder>/old and <folder>/new, for measuring one step on its own
// (the bench also runs its own steps: patch_bench diff|apply ...)
#include <brotli/encode.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bsdiff.h"
#include "patch.h"
#include "apply_once.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/compression.h"
#include "patchengine/wire/wire.h"
#include "section.h"
#include "source/file.h"
#include "text/units.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 65536;

struct Run {
  double seconds = 0;
  double cpu = 0;     // user and system time: other work on the machine hardly moves it
  long peak_kib = 0;  // the child's peak resident set
};

constexpr int kReportFd = 3;

// The launcher: runs argv and writes the peak resident memory of it and its
// descendants to kReportFd. Measuring through it matters: a forked child's peak
// starts at the memory of the process that forked it (this bench holds whole
// builds' files) and exec keeps it, while the launcher is small when it forks.
int LaunchMain(char** argv) {
  pid_t pid = ::fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    ::close(kReportFd);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return 126;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::string report = fmt::format("{}\n", usage.ru_maxrss);
  if (::write(kReportFd, report.data(), report.size()) < 0) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs argv to its end through the launcher (its output to `out_file` when given);
// exits on failure.
Run Exec(const std::vector<std::string>& argv, const std::string& out_file = {}) {
  static const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::fflush(stdout);
  int report[2];
  if (::pipe(report) != 0) std::exit(1);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!out_file.empty()) {
      if (std::freopen(out_file.c_str(), "w", stdout) == nullptr) ::_exit(126);
    }
    ::close(report[0]);
    if (::dup2(report[1], kReportFd) < 0) ::_exit(126);
    std::vector<char*> args{const_cast<char*>(self.c_str()), const_cast<char*>("launch")};
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  char text[64] = {};
  ssize_t got = ::read(report[0], text, sizeof text - 1);
  ::close(report[0]);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  Run r{std::chrono::duration<double>(Clock::now() - start).count(),
        secs(usage.ru_utime) + secs(usage.ru_stime), got > 0 ? std::atol(text) : -1};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} failed (status {})\n", argv[0], status);
    std::exit(1);
  }
  return r;
}

void Add(Run& total, const Run& r) {
  total.seconds += r.seconds;
  total.cpu += r.cpu;
  total.peak_kib = std::max(total.peak_kib, r.peak_kib);
}

// Build-like bytes: pieces of random data (compressed resources), text and sparse
// little integers (code and tables), so that the whole compresses about 2:1.
std::string Content(std::size_t n, std::mt19937_64& rng) {
  static const char* kWords[] = {"orvane ",    "update ",  "patch ",  "block ", "archive ",
                                 "signature ", "version ", "folder ", "\n",     "window "};
  std::string s;
  s.reserve(n + 4096);
  while (s.size() < n) {
    std::size_t piece = 512 + rng() % 4096;
    switch (rng() % 3) {
      case 0:
        for (std::size_t i = 0; i < piece; i += 8) {
          std::uint64_t x = rng();
          s.append(reinterpret_cast<const char*>(&x), 8);
        }
        break;
      case 1:
        while (piece > 0) {
          const char* w = kWords[rng() % std::size(kWords)];
          s += w;
          piece -= std::min(piece, std::strlen(w));
        }
        break;
      default:
        for (std::size_t i = 0; i < piece; i += 4) {
          std::uint32_t x = static_cast<std::uint32_t>(rng() % 4096);
          s.append(reinterpret_cast<const char*>(&x), 4);
        }
    }
  }
  s.resize(n);
  return s;
}

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Scattered small edits, as a rebuild with moved addresses gives.
std::string Relocated(std::string s, std::mt19937_64& rng, std::size_t every) {
  for (std::size_t at = rng() % every; at + 4 <= s.size(); at += every / 2 + rng() % every) {
    std::uint32_t x;
    std::memcpy(&x, s.data() + at, 4);
    x += 0x40;
    std::memcpy(s.data() + at, &x, 4);
  }
  return s;
}

// The old build: one large file, a few middle-sized ones and many small ones.
std::vector<std::pair<std::string, std::size_t>> Layout(std::size_t total) {
  std::vector<std::pair<std::string, std::size_t>> files;
  files.emplace_back("app/resources.pak", total / 5);
  for (int i = 0; i < 8; ++i) files.emplace_back(fmt::format("app/lib{}.so", i), total / 20);
  std::size_t rest = total - total / 5 - 8 * (total / 20);
  std::mt19937_64 rng(7);
  for (int i = 0; rest > 0; ++i) {
    std::size_t size = std::min(rest, static_cast<std::size_t>(1000 + rng() % (4 << 20)));
    files.emplace_back(fmt::format("data/d{}/f{}.bin", i % 16, i), size);
    rest -= size;
  }
  return files;
}

struct Builds {
  std::size_t old_bytes = 0, new_bytes = 0, files = 0, moved = 0, removed = 0, added = 0,
              edited_blocks = 0, blocks = 0;
};

Builds MakeBuilds(const fs::path& old_dir, const fs::path& new_dir, std::size_t total) {
  Builds b;
  std::mt19937_64 rng(42);
  for (const auto& [path, size] : Layout(total)) {
    std::string old = Content(size, rng);
    WriteFile(old_dir / path, old);
    b.old_bytes += size;
    ++b.files;
    std::uint64_t fate = rng() % 100;
    if (fate < 2) {
      ++b.removed;
      continue;
    }
    std::string now = old;
    for (std::size_t at = 0; at < now.size(); at += kBlock) {
      ++b.blocks;
      if (rng() % 10 != 0) continue;
      ++b.edited_blocks;
      std::size_t len = std::min<std::size_t>(1 + rng() % 200, now.size() - at);
      std::size_t off = at + rng() % (std::min(kBlock, now.size() - at) - len + 1);
      for (std::size_t i = 0; i < len; ++i) now[off + i] = static_cast<char>(rng());
    }
    // Every few files some bytes are inserted, shifting the rest.
    if (fate % 7 == 0 && now.size() > 1000)
      now.insert(now.size() / 3, Content(1 + rng() % 3000, rng));
    std::string where = path;
    if (fate >= 95) {
      where = "moved/" + path;
      ++b.moved;
    }
    WriteFile(new_dir / where, now);
    b.new_bytes += now.size();
  }
  for (int i = 0; i < 10; ++i) {
    std::string added = Content(200000 + rng() % 2000000, rng);
    WriteFile(new_dir / fmt::format("added/n{}.bin", i), added);
    b.new_bytes += added.size();
    ++b.added;
  }
  return b;
}

// Every file of `a` and `b`, compared byte for byte.
bool SameTree(const fs::path& a, const fs::path& b) {
  std::vector<std::string> left, right;
  for (auto& e : fs::recursive_directory_iterator(a))
    left.push_back(e.path().lexically_relative(a).string());
  for (auto& e : fs::recursive_directory_iterator(b))
    right.push_back(e.path().lexically_relative(b).string());
  std::ranges::sort(left);
  std::ranges::sort(right);
  if (left != right) return false;
  for (const auto& rel : left) {
    if (fs::is_regular_file(a / rel) && ReadFile(a / rel) != ReadFile(b / rel)) return false;
  }
  return true;
}

std::string MiB(double bytes) { return orvane::text::ByteSize(static_cast<std::int64_t>(bytes)); }

std::size_t TreeBytes(const fs::path& d) {
  std::size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(d)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

void Line(const char* what, const Run& r, const std::string& extra = {}) {
  fmt::print("  {:<16} {:8.2f} s wall {:8.2f} s cpu  peak {:>10}  {}\n", what, r.seconds, r.cpu,
             MiB(r.peak_kib * 1024.0), extra);
}

// PATCH_QUALITY and PATCH_THREADS, when set, replace the maker's defaults.
int DiffStep(const char* old_dir, const char* new_dir, const char* out) {
  orvane::publish::diff::DiffOptions options;
  if (const char* q = std::getenv("PATCH_QUALITY")) options.quality = std::atoi(q);
  if (const char* t = std::getenv("PATCH_THREADS")) options.threads = std::atoi(t);
  auto stats = orvane::publish::diff::WritePatchFile(old_dir, new_dir, out, options);
  if (!stats) {
    fmt::print(stderr, "diff: {}\n", stats.error().Message());
    return 1;
  }
  fmt::print("{} {} {} {} {} {} {}\n", stats->patch_bytes, stats->whole_copies,
             stats->rsync_entries, stats->bsdiff_entries, stats->reused_bytes, stats->literal_bytes,
             stats->bsdiff_bytes);
  return 0;
}

void PrintDiffStats(const fs::path& stats_file) {
  std::ifstream in(stats_file);
  long long patch, whole, rsync, bsdiff, reused, literal, bsdiff_bytes;
  in >> patch >> whole >> rsync >> bsdiff >> reused >> literal >> bsdiff_bytes;
  fmt::print(
      "  entries: {} unchanged, {} by blocks, {} by binary differences; {} reused, {} new data, {} "
      "by differences\n",
      whole, rsync, bsdiff, MiB(reused), MiB(literal), MiB(bsdiff_bytes));
}

// The compressed section of a patch, uncompressed.
std::string Section(const char* patch) {
  namespace pe = orvane::patchengine;
  auto source = orvane::source::OpenFile(patch);
  if (!source) std::exit(1);
  pe::wire::ReadContext outer(**source);
  pe::PatchHeader header;
  if (!outer.ExpectMagic(pe::wire::kPatchMagic) || !outer.ReadMessage(header)) std::exit(1);
  auto inner = pe::wire::DecompressWire(outer, &header.compression());
  if (!inner) std::exit(1);
  std::string raw;
  std::vector<std::byte> buf(1 << 20);
  for (;;) {
    auto n = (*inner)->GetSource().Read(buf);
    if (!n) break;
    raw.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  fmt::print("section: {} uncompressed, {} as written (quality {})\n", MiB(raw.size()),
             MiB(fs::file_size(patch)), header.compression().quality());
  return raw;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The compressed section of `patch`, recompressed with each Brotli setting given
// as quality,window[,lgblock[,npostfix,ndirect]] (by default those worth
// considering): the size and the time of each.
int BrotliStep(const char* patch, std::vector<std::string> settings) {
  const std::string raw = Section(patch);
  if (settings.empty()) settings = {"5,22", "9,22", "9,24", "10,24", "11,24"};
  for (const std::string& setting : settings) {
    int v[5] = {9, 22, 0, -1, -1};
    std::size_t at = 0;
    for (int k = 0; k < 5 && at <= setting.size(); ++k) {
      std::size_t comma = setting.find(',', at);
      v[k] = std::atoi(setting.substr(at, comma - at).c_str());
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(v[0]));
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(v[1]));
    if (v[2] > 0)
      BrotliEncoderSetParameter(s, BROTLI_PARAM_LGBLOCK, static_cast<std::uint32_t>(v[2]));
    if (v[3] >= 0)
      BrotliEncoderSetParameter(s, BROTLI_PARAM_NPOSTFIX, static_cast<std::uint32_t>(v[3]));
    if (v[4] >= 0)
      BrotliEncoderSetParameter(s, BROTLI_PARAM_NDIRECT, static_cast<std::uint32_t>(v[4]));
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 1024);
    std::size_t avail_in = raw.size(), avail_out = out.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(raw.data());
    std::uint8_t* next_out = out.data();
    auto start = Clock::now();
    while (BrotliEncoderIsFinished(s) == 0) {
      BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                  &next_out, nullptr);
    }
    BrotliEncoderDestroyInstance(s);
    fmt::print("  {:<14} {:>12} bytes  {:7.1f} s\n", setting, out.size() - avail_out,
               std::chrono::duration<double>(Clock::now() - start).count());
  }
  return 0;
}

// The compressed section of `patch` written again by the maker's section writer
// in pieces: the size, the wall and CPU time.
int PiecesStep(const char* patch, std::size_t piece_mib, int threads, int quality) {
  namespace pe = orvane::patchengine;
  const std::string raw = Section(patch);
  pe::StringWriter out;
  orvane::publish::diff::SectionOptions o;
  o.quality = quality;
  o.piece_size = piece_mib << 20;
  o.threads = threads;
  auto start = Clock::now();
  double cpu = CpuSeconds();
  auto w = orvane::publish::diff::SectionWriter::New(out, o);
  for (std::size_t at = 0; at < raw.size(); at += 1 << 20) {
    auto chunk = std::string_view(raw).substr(at, 1 << 20);
    if (auto r = w->Write(std::as_bytes(std::span(chunk))); !r) {
      fmt::print(stderr, "{}\n", r.error().Message());
      return 1;
    }
  }
  if (auto r = w->Close(); !r) {
    fmt::print(stderr, "{}\n", r.error().Message());
    return 1;
  }
  fmt::print("  pieces of {} MiB, {} threads, quality {}: {} bytes, {:.1f} s wall, {:.1f} s cpu\n",
             piece_mib, threads, quality, out.data.size(),
             std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpu);
  return 0;
}

std::string Slurp(const std::string& path) { return ReadFile(path); }

std::size_t BrotliSize(std::string_view bytes, int quality, int window) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
  std::size_t size = out.size();
  BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
  return size;
}

std::uint64_t Le64(const std::string& s, std::size_t at) {
  std::uint64_t x = 0;
  for (int k = 7; k >= 0; --k) x = x << 8 | static_cast<unsigned char>(s[at + k]);
  return x;
}

// bsdiff's streams as its command line tool decompresses them.
std::string Bunzip(const std::string& bytes, const fs::path& work) {
  WriteFile(work / "s.bz2", bytes);
  std::string cmd =
      fmt::format("bzip2 -dc {} > {}", (work / "s.bz2").string(), (work / "s").string());
  if (std::system(cmd.c_str()) != 0) std::exit(1);
  return ReadFile(work / "s");
}

void AppendVarint(std::string& s, std::uint64_t v) {
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
}

// One file pair: where the bytes of our binary difference and of bsdiff's go.
int PairMain(const std::string& old_path, const std::string& new_path) {
  namespace pe = orvane::patchengine;
  auto N = [](auto bytes) { return fmt::format("{}", static_cast<std::int64_t>(bytes)); };
  const std::string old_data = Slurp(old_path), new_data = Slurp(new_path);
  auto u8 = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  pe::StringWriter framed;
  pe::wire::WriteContext out(framed);
  auto start = Clock::now();
  auto stats = orvane::publish::diff::WriteBsdiffControls(u8(old_data), u8(new_data), out,
                                                          std::numeric_limits<std::int64_t>::max());
  double made = std::chrono::duration<double>(Clock::now() - start).count();
  if (!stats || !*stats) return 1;
  // The framed controls, split into three streams as bsdiff keeps them.
  std::string ctrl, add, copy;
  std::size_t at = 0;
  std::int64_t controls = 0, short_controls = 0;
  while (at < framed.data.size()) {
    std::uint64_t len = 0;
    for (int shift = 0;; shift += 7) {
      auto b = static_cast<unsigned char>(framed.data[at++]);
      len |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) break;
    }
    pe::Control c;
    if (!c.ParseFromArray(framed.data.data() + at, static_cast<int>(len))) return 1;
    at += len;
    if (c.eof()) break;
    ++controls;
    if (c.add().size() + c.copy().size() < 64) ++short_controls;
    AppendVarint(ctrl, c.add().size());
    AppendVarint(ctrl, c.copy().size());
    AppendVarint(ctrl, static_cast<std::uint64_t>((c.seek() << 1) ^ (c.seek() >> 63)));
    add += c.add();
    copy += c.copy();
  }
  fmt::print(
      "{} -> {}: ours {:.1f} s, {} controls ({} under 64 bytes), add {} ({} not zero), copy {}\n",
      N(old_data.size()), N(new_data.size()), made, controls, short_controls, N(add.size()),
      N(stats.value()->add_nonzero), N(copy.size()));
  fmt::print("  framed {}; brotli 9/22 of the framed stream {}", N(framed.data.size()),
             N(BrotliSize(framed.data, 9, 22)));
  if (std::getenv("PAIR_SLOW") != nullptr) {
    fmt::print(", 10/22 {}, 11/22 {}", N(BrotliSize(framed.data, 10, 22)),
               N(BrotliSize(framed.data, 11, 22)));
  }
  fmt::print("\n");
  fmt::print("  brotli 9/22 apart: controls {} + add {} + copy {}\n", N(BrotliSize(ctrl, 9, 22)),
             N(BrotliSize(add, 9, 22)), N(BrotliSize(copy, 9, 22)));

  char tmpl[] = "/tmp/orvane-pair-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path work = tmpl;
  start = Clock::now();
  if (std::system(
          fmt::format("bsdiff {} {} {}", old_path, new_path, (work / "b").string()).c_str()) != 0)
    return 1;
  double bs_made = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string b = ReadFile(work / "b");
  const std::uint64_t clen = Le64(b, 8), dlen = Le64(b, 16);
  std::string bctrl = Bunzip(b.substr(32, clen), work);
  std::string bdiff = Bunzip(b.substr(32 + clen, dlen), work);
  std::string bextra = Bunzip(b.substr(32 + clen + dlen), work);
  std::int64_t nonzero = std::ranges::count_if(bdiff, [](char c) { return c != 0; });
  fmt::print(
      "  bsdiff {:.1f} s: {} ({} controls, add {} ({} not zero), extra {}); bzip2: controls {} + "
      "add {} + extra {}\n",
      bs_made, N(b.size()), bctrl.size() / 24, N(bdiff.size()), N(nonzero), N(bextra.size()),
      N(clen), N(dlen), N(b.size() - 32 - clen - dlen));
  fmt::print("  bsdiff's streams at brotli 9/22: add {} + extra {}\n", N(BrotliSize(bdiff, 9, 22)),
             N(BrotliSize(bextra, 9, 22)));
  fs::remove_all(work);
  return 0;
}

// The old file a peer that works one file at a time is given for new file `rel`:
// the old file of the same path, else one of the same name once the version is
// taken out (a renamed library), else none.
std::optional<fs::path> PeerBasis(const fs::path& old_dir, const fs::path& rel) {
  if (fs::is_regular_file(old_dir / rel)) return old_dir / rel;
  auto stem = [](std::string name) {
    // A shared library's version follows ".so." (a commit, a number).
    if (auto at = name.find(".so."); at != std::string::npos) name.resize(at + 3);
    std::erase_if(name, [](char c) { return c >= '0' && c <= '9'; });
    return name;
  };
  const std::string want = stem(rel.filename().string());
  for (auto& e : fs::recursive_directory_iterator(old_dir)) {
    if (e.is_regular_file() && stem(e.path().filename().string()) == want) return e.path();
  }
  return std::nullopt;
}

struct Peer {
  std::string name;
  Run diff, apply;
  double bytes = 0;
  bool same = true;
};

// Makes and applies every new file's patch with each peer, summing sizes and
// times; `best` gets, per file, the smaller of the zstd and bsdiff patches.
void PeersOverTree(const fs::path& old_dir, const fs::path& new_dir, const fs::path& work,
                   std::vector<Peer>& peers, double& best) {
  // bsdiff cannot map an empty old file: new files are made against one zero byte.
  fs::path empty = work / "empty";
  WriteFile(empty, std::string(1, '\0'));
  peers = {{"zstd -19 --long"}, {"bsdiff"}, {"xdelta3 -9"}, {"rdiff"}};
  int n = 0;
  for (auto& e : fs::recursive_directory_iterator(new_dir)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    fs::path rel = e.path().lexically_relative(new_dir);
    auto basis = PeerBasis(old_dir, rel);
    fs::path old_file = basis ? *basis : empty;
    // An unchanged file costs every peer nothing; it is not run.
    if (basis && fs::file_size(old_file) == e.file_size() &&
        ReadFile(old_file) == ReadFile(e.path()))
      continue;
    ++n;
    fs::path d = work / fmt::format("p{}", n);
    fs::create_directories(d);
    const std::string o = old_file.string(), nw = e.path().string();
    std::string window = fmt::format(
        "--long={}", std::clamp<int>(static_cast<int>(std::bit_width(std::max<std::uintmax_t>(
                                         {fs::file_size(old_file), e.file_size(), 1}))) +
                                         1,
                                     10, 31));
    double sizes[4];
    // zstd: the old file as its dictionary.
    Add(peers[0].diff, Exec({"zstd", "-q", "-f", "-19", window, "--memory=2048MB",
                             "--patch-from=" + o, nw, "-o", (d / "z").string()}));
    Add(peers[0].apply,
        Exec({"zstd", "-q", "-f", "-d", window, "--memory=2048MB", "--patch-from=" + o,
              (d / "z").string(), "-o", (d / "z.out").string()}));
    // bsdiff and bspatch.
    Add(peers[1].diff, Exec({"bsdiff", o, nw, (d / "b").string()}));
    Add(peers[1].apply, Exec({"bspatch", o, (d / "b.out").string(), (d / "b").string()}));
    // xdelta3 with a source window holding the whole old file.
    std::string source_window = std::to_string(
        std::max<std::uintmax_t>(std::bit_ceil(fs::file_size(old_file) + 1), 1 << 20));
    Add(peers[2].diff,
        Exec({"xdelta3", "-e", "-9", "-f", "-B", source_window, "-s", o, nw, (d / "x").string()}));
    Add(peers[2].apply, Exec({"xdelta3", "-d", "-f", "-B", source_window, "-s", o,
                              (d / "x").string(), (d / "x.out").string()}));
    // rdiff: signature, delta, patch.
    Run rd;
    Add(rd, Exec({"rdiff", "signature", o, (d / "r.sig").string()}));
    Add(rd, Exec({"rdiff", "delta", (d / "r.sig").string(), nw, (d / "r").string()}));
    Add(peers[3].diff, rd);
    Add(peers[3].apply, Exec({"rdiff", "patch", o, (d / "r").string(), (d / "r.out").string()}));
    const char* names[] = {"z", "b", "x", "r"};
    const std::string wanted = ReadFile(e.path());
    for (int k = 0; k < 4; ++k) {
      sizes[k] = static_cast<double>(fs::file_size(d / names[k]));
      peers[static_cast<std::size_t>(k)].bytes += sizes[k];
      if (ReadFile(d / (std::string(names[k]) + ".out")) != wanted) {
        peers[static_cast<std::size_t>(k)].same = false;
      }
    }
    best += std::min(sizes[0], sizes[1]);
    fs::remove_all(d);
  }
  fmt::print("Per-file peers over {} changed or new files:\n", n);
}

// A real update: two build folders given, our patch against the per-file peers.
int NativeMain(const fs::path& old_dir, const fs::path& new_dir, const fs::path& base) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string tmpl = (base / "orvane-native-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  fmt::print("Builds: old {} ({}), new {} ({})\n", old_dir.string(),
             MiB(static_cast<double>(TreeBytes(old_dir))), new_dir.string(),
             MiB(static_cast<double>(TreeBytes(new_dir))));
  fs::path patch = dir / "build.patch", out = dir / "out";
  Run diff = Exec({self, "diff", old_dir, new_dir, patch}, dir / "diff.txt");
  Run apply = Exec({self, "apply", patch, old_dir, out});
  const bool same = SameTree(out, new_dir);
  const double patch_size = static_cast<double>(fs::file_size(patch));
  fmt::print("orvane patch:\n");
  Line("diff", diff, "patch " + MiB(patch_size));
  PrintDiffStats(dir / "diff.txt");
  Line("apply", apply, same ? "result identical" : "RESULT DIFFERS");
  fs::remove_all(out);

  std::vector<Peer> peers;
  double best = 0;
  PeersOverTree(old_dir, new_dir, dir / "peers", peers, best);
  for (const Peer& p : peers) {
    fmt::print("  {:<16} patches {:>12}\n", p.name, MiB(p.bytes));
    Line("  make", p.diff);
    Line("  apply", p.apply, p.same ? "results identical" : "RESULTS DIFFER");
  }
  fmt::print("Sum of the better of zstd and bsdiff per file: {}; orvane patch / that {:.3f}\n",
             MiB(best), patch_size / best);
  fmt::print(
      "Ratios (wall): orvane diff / zstd {:.2f}; orvane apply / bspatch {:.2f}, / zstd -d "
      "{:.2f}, / xdelta3 -d {:.2f}, / rdiff patch {:.2f}\n",
      diff.seconds / peers[0].diff.seconds, apply.seconds / peers[1].apply.seconds,
      apply.seconds / peers[0].apply.seconds, apply.seconds / peers[2].apply.seconds,
      apply.seconds / peers[3].apply.seconds);
  if (std::getenv("BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return same ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "launch") == 0) return LaunchMain(argv + 2);
  if (argc == 5 && std::strcmp(argv[1], "diff") == 0) return DiffStep(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "apply") == 0) return orvane::bench::ApplyOnce(argv[2], argv[3], argv[4]);
  if (argc >= 3 && std::strcmp(argv[1], "brotli") == 0) {
    return BrotliStep(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (argc == 6 && std::strcmp(argv[1], "pieces") == 0) {
    return PiecesStep(argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]),
                      std::atoi(argv[5]));
  }
  if (argc == 4 && std::strcmp(argv[1], "pair") == 0) return PairMain(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "builds") == 0) {
    const fs::path dir = argv[3];
    Builds b = MakeBuilds(dir / "old", dir / "new", std::strtoul(argv[2], nullptr, 10) << 20);
    fmt::print("Builds: old {} in {} files, new {}\n", MiB(static_cast<double>(b.old_bytes)),
               b.files, MiB(static_cast<double>(b.new_bytes)));
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "native") == 0) {
    return NativeMain(argv[2], argv[3], argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path());
  }
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string tmpl = (base / "orvane-patch-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;

  // 1. Two builds.
  fs::path old_dir = dir / "old", new_dir = dir / "new";
  auto gen = Clock::now();
  Builds b = MakeBuilds(old_dir, new_dir, mib << 20);
  fmt::print(
      "Builds: old {} in {} files, new {}; {} of {} blocks edited, {} moved, {} removed, {} added "
      "({:.0f} s to generate)\n",
      MiB(static_cast<double>(b.old_bytes)), b.files, MiB(static_cast<double>(b.new_bytes)),
      b.edited_blocks, b.blocks, b.moved, b.removed, b.added,
      std::chrono::duration<double>(Clock::now() - gen).count());

  fs::path patch = dir / "build.patch", out = dir / "out";
  Run diff = Exec({self, "diff", old_dir, new_dir, patch}, dir / "diff.txt");
  Run apply = Exec({self, "apply", patch, old_dir, out});
  bool same = SameTree(out, new_dir);
  double patch_size = static_cast<double>(fs::file_size(patch));
  fmt::print("orvane patch:\n");
  Line("diff", diff, "patch " + MiB(patch_size));
  PrintDiffStats(dir / "diff.txt");
  Line("apply", apply, same ? "result identical" : "RESULT DIFFERS");

  // rdiff, one file at a time: each new file against the old file of the same
  // path, or against an empty file.
  fs::path rd = dir / "rdiff", rd_out = dir / "rdiff-out", empty = dir / "empty";
  WriteFile(empty, "");
  Run rd_sig, rd_delta, rd_patch;
  double rd_bytes = 0;
  int n = 0;
  for (auto& e : fs::recursive_directory_iterator(new_dir)) {
    if (!e.is_regular_file()) continue;
    fs::path rel = e.path().lexically_relative(new_dir);
    fs::path old_file = fs::exists(old_dir / rel) ? old_dir / rel : empty;
    fs::path sig = rd / fmt::format("{}.sig", n), delta = rd / fmt::format("{}.delta", n);
    ++n;
    fs::create_directories(rd);
    Add(rd_sig, Exec({"rdiff", "signature", old_file, sig}));
    Add(rd_delta, Exec({"rdiff", "delta", sig, e.path(), delta}));
    rd_bytes += static_cast<double>(fs::file_size(delta));
    fs::create_directories((rd_out / rel).parent_path());
    Add(rd_patch, Exec({"rdiff", "patch", old_file, delta, rd_out / rel}));
  }
  fmt::print("rdiff ({} files, uncompressed deltas):\n", n);
  Line("signature", rd_sig);
  Line("delta", rd_delta, "deltas " + MiB(rd_bytes));
  Line("patch", rd_patch, SameTree(rd_out, new_dir) ? "result identical" : "RESULT DIFFERS");
  Run cp = Exec({"cp", "-r", new_dir, dir / "cp-out"});
  fmt::print("cp -r of the new build ({}):\n", MiB(static_cast<double>(TreeBytes(new_dir))));
  Line("copy", cp);
  fmt::print(
      "Ratios (wall): apply / rdiff patch {:.2f}, apply / cp -r {:.2f}; patch / rdiff deltas "
      "{:.2f}, "
      "patch / new build {:.3f}\n",
      apply.seconds / rd_patch.seconds, apply.seconds / cp.seconds, patch_size / rd_bytes,
      patch_size / static_cast<double>(b.new_bytes));
  fs::remove_all(rd);
  fs::remove_all(rd_out);
  fs::remove_all(dir / "cp-out");
  fs::remove_all(out);

  // 2. Binary differences: an executable-like file rebuilt with moved addresses.
  std::mt19937_64 rng(9);
  std::string exe = Content(std::min<std::size_t>(mib << 20, 48u << 20), rng);
  fs::path bs_old = dir / "bs-old", bs_new = dir / "bs-new";
  WriteFile(bs_old / "app.exe", exe);
  std::string rebuilt = Relocated(exe, rng, 3000);
  rebuilt.insert(rebuilt.size() / 2, Content(20000, rng));
  WriteFile(bs_new / "app.exe", rebuilt);
  fs::path bs_patch = dir / "exe.patch", bs_out = dir / "bs-out";
  Run bdiff = Exec({self, "diff", bs_old, bs_new, bs_patch}, dir / "bs-diff.txt");
  Run bapply = Exec({self, "apply", bs_patch, bs_old, bs_out});
  bool bsame = ReadFile(bs_out / "app.exe") == rebuilt;
  fs::path ref_patch = dir / "exe.bsdiff", ref_out = dir / "exe.bspatched";
  Run ref_diff = Exec({"bsdiff", bs_old / "app.exe", bs_new / "app.exe", ref_patch});
  Run ref_apply = Exec({"bspatch", bs_old / "app.exe", ref_out, ref_patch});
  fmt::print("Binary differences, {} file with scattered edits:\n",
             MiB(static_cast<double>(exe.size())));
  Line("orvane diff", bdiff, "patch " + MiB(static_cast<double>(fs::file_size(bs_patch))));
  PrintDiffStats(dir / "bs-diff.txt");
  Line("orvane apply", bapply, bsame ? "result identical" : "RESULT DIFFERS");
  Line("bsdiff", ref_diff, "patch " + MiB(static_cast<double>(fs::file_size(ref_patch))));
  Line("bspatch", ref_apply, ReadFile(ref_out) == rebuilt ? "result identical" : "RESULT DIFFERS");
  fmt::print(
      "Ratios (wall): apply / bspatch {:.2f}, patch / bsdiff patch {:.2f}\n",
      bapply.seconds / ref_apply.seconds,
      static_cast<double>(fs::file_size(bs_patch)) / static_cast<double>(fs::file_size(ref_patch)));

  if (std::getenv("BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return same && bsame ? 0 : 1;
}
