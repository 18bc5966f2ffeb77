// Measures the remote-file facility over loopback:
//  1. a sequential read of a large file through a seekable source, against curl
//     downloading the same URL to /dev/null, best of a few runs each;
//  2. the HTTP requests that reading a zip archive costs: its central directory,
//     then every entry in full, in archive order and in a shuffled order.
//
// Usage: remote_bench [size in MiB, default 1024] [zip entries, default 300]
// BENCH_TRACE=1 prints every zip read and the ranges the server was asked for.
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "remote/range_server.h"
#include "remote/remote.h"

namespace {

using orvane::Result;
using orvane::remote::File;
using orvane::testing::RangeServer;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Fills eight bytes per generator step, then takes one draw for each of the last n % 8 bytes; n =
// 19 means two full steps and three single draws. The same seed and size give the same bytes on
// every run.
std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = rng();
    std::memcpy(s.data() + i, &x, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// Appends whole words until at least n bytes are present, then cuts to exactly n. The longest word
// has 10 characters, so the string never passes n + 9 before the cut and the reserved n + 16
// avoids a reallocation. The small vocabulary makes the result highly compressible.
std::string TextBytes(std::size_t n, std::uint64_t seed) {
  static const char* kWords[] = {"orvane ",    "update ",  "patch ",  "block ", "archive ",
                                 "signature ", "version ", "folder ", "\n"};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return s;
}

// curl to /dev/null; the URL is our own loopback address.
double CurlSeconds(const std::string& url) {
  // The measured time includes starting the shell and curl as well as the transfer.
  auto start = Clock::now();
  // -f turns an HTTP error status into a non-zero exit code, so an error page can't be timed as a
  // successful download.
  std::string cmd = "curl -s -f -o /dev/null '" + url + "'";
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "curl failed\n");
    std::exit(1);
  }
  return Seconds(start);
}

// Times opening the file, creating the source and reading to the end. Every block is also compared
// with the expected content, and that comparison is part of the reported time.
double FacilitySeconds(const std::string& url, const std::string& content) {
  auto start = Clock::now();
  auto file = orvane::remote::Open(url);
  if (!file) {
    fmt::print(stderr, "open: {}\n", file.error());
    std::exit(1);
  }
  auto src = (*file)->NewSource();
  if (!src) {
    fmt::print(stderr, "source: {}\n", src.error());
    std::exit(1);
  }
  std::vector<std::byte> buf(1024 * 1024);
  std::size_t pos = 0;
  for (;;) {
    // A read may deliver less than the buffer holds, so progress follows the returned count. The
    // end of the file arrives as an error of kind kEndOfStream, which is the only error that
    // doesn't abort the run.
    auto n = (*src)->Read(buf);
    if (!n) {
      if (n.error().Is(orvane::ErrorKind::kEndOfStream)) break;
      fmt::print(stderr, "read: {}\n", n.error());
      std::exit(1);
    }
    // The length test must come first: it keeps memcmp from reading beyond content when the source
    // delivers too many bytes.
    if (pos + *n > content.size() || std::memcmp(buf.data(), content.data() + pos, *n) != 0) {
      fmt::print(stderr, "wrong bytes at {}\n", pos);
      std::exit(1);
    }
    pos += *n;
  }
  // The loop checks only bytes that arrived, so a stream that ends early is caught here.
  if (pos != content.size()) {
    fmt::print(stderr, "short read: {} of {}\n", pos, content.size());
    std::exit(1);
  }
  return Seconds(start);
}

// A libzip source over a ReaderAt.
struct ZipReader {
  // Borrowed, not owned. Every callback command asks it for its size first, even close and free,
  // so it must outlive the zip source.
  File* file;
  // The read position kept between callbacks: open resets it, read and seek move it, tell reports
  // it.
  std::uint64_t pos = 0;
  // Needs zip_error_init before libzip can use the source. Failing commands record their cause
  // here and return -1; libzip then fetches it with ZIP_SOURCE_ERROR.
  zip_error_t error;
};

zip_int64_t ZipCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* z = static_cast<ZipReader*>(user);
  auto size = static_cast<zip_uint64_t>(z->file->Size());
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      z->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Zero tells libzip that the end of the data has been reached.
      if (z->pos >= size || len == 0) return 0;
      // Clamps the request to the bytes left: with size 1000, pos 900 and len 4096, want is 100.
      auto want = std::min<zip_uint64_t>(len, size - z->pos);
      if (std::getenv("BENCH_TRACE")) fmt::print(stderr, "ReadAt {} {}\n", z->pos, want);
      auto n = z->file->ReadAt(std::span(static_cast<std::byte*>(data), want),
                               static_cast<std::int64_t>(z->pos));
      if (!n) {
        fmt::print(stderr, "zip read: {}\n", n.error());
        zip_error_set(&z->error, ZIP_ER_READ, EIO);
        return -1;
      }
      // Advances by what was really read, so after a short read the next call continues at the
      // right byte.
      z->pos += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      // The macro checks that len can hold the structure; otherwise it sets the error and yields
      // null.
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &z->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = size;
      // libzip trusts only the fields whose bits are set in valid, so the size would be ignored
      // without this.
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&z->error, data, len);
    case ZIP_SOURCE_FREE:
      // Nothing to release: the ZipReader lives on the stack of ReadZip.
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Combines the offset and origin passed in data with the current position and size, and
      // rejects a target outside the file, leaving pos untouched.
      zip_int64_t at = zip_source_seek_compute_offset(z->pos, size, data, len, &z->error);
      if (at < 0) return -1;
      z->pos = static_cast<zip_uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(z->pos);
    case ZIP_SOURCE_SUPPORTS:
      // Seek and tell must be listed for libzip to treat the source as seekable, which it needs to
      // find the central directory at the end. The -1 ends the argument list.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&z->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct Entry {
  std::string name;
  std::string data;
};

// The fixed seed makes the entries repeatable for a given count. Two in ten are large, from 1 MiB
// to just under 3 MiB; the others have 100 to 65635 bytes.
std::vector<Entry> MakeEntries(int count) {
  std::vector<Entry> entries;
  std::mt19937_64 rng(42);
  for (int i = 0; i < count; ++i) {
    // Mostly small files, some large ones, as in an application build.
    std::size_t size = (i % 10 == 0 || i % 10 == 5) ? 1024 * 1024 + rng() % (2 * 1024 * 1024)
                                                    : 100 + rng() % (64 * 1024);
    // Even indexes get text and odd ones random bytes. WriteZip picks the compression method by
    // the same parity, so the two must change together. Of the large entries, index 0 is text and
    // index 5 random.
    std::string data = (i % 2 == 0) ? TextBytes(size, rng()) : RandomBytes(size, rng());
    entries.push_back({fmt::format("dir{}/file{}.bin", i % 7, i), std::move(data)});
  }
  return entries;
}

// Builds the archive on disk and returns its whole content as a string.
std::string WriteZip(const std::vector<Entry>& entries, const std::filesystem::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    fmt::print(stderr, "zip_open for writing failed: {}\n", err);
    std::exit(1);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The final 0 leaves ownership of the buffer with the caller. libzip doesn't copy it, so
    // entries must stay alive and unchanged until zip_close.
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_OVERWRITE);
    if (idx < 0) {
      fmt::print(stderr, "zip_file_add: {}\n", zip_strerror(z));
      std::exit(1);
    }
    // Random data is stored, text deflated.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx),
                             i % 2 == 0 ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // Compression and writing happen here, not in zip_file_add, so the file can be read back only
  // after this succeeds.
  if (zip_close(z) != 0) {
    fmt::print(stderr, "zip_close: {}\n", zip_strerror(z));
    std::exit(1);
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ZipCost {
  int directory = 0;  // requests to open the archive, the size probe included
  int entries = 0;    // requests to read every entry after that
};

ZipCost ReadZip(RangeServer& server, const std::vector<Entry>& entries, bool shuffled) {
  // Taken before Open so that its requests count towards the directory cost. Working with
  // differences lets one server serve several calls.
  int before = server.Requests();
  auto file = orvane::remote::Open(server.Url());
  if (!file) {
    fmt::print(stderr, "open: {}\n", file.error());
    std::exit(1);
  }
  ZipReader reader{file->get()};
  zip_error_init(&reader.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(&ZipCallback, &reader, &error);
  // On success the archive takes over src, which is why only the archive is released at the end.
  zip_t* zip = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    fmt::print(stderr, "zip_open_from_source: {}\n", zip_error_strerror(&error));
    std::exit(1);
  }
  ZipCost cost;
  cost.directory = server.Requests() - before;

  std::vector<zip_uint64_t> order(static_cast<std::size_t>(zip_get_num_entries(zip, 0)));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A fixed seed keeps the shuffled order repeatable, so request counts can be compared between
  // runs.
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<char> buf(16 * 1024);
  for (zip_uint64_t i : order) {
    const char* name = zip_get_name(zip, i, 0);
    // Entries are matched by name, which is unique because it contains the entry's index.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.name == name; });
    zip_file_t* zf = zip_fopen_index(zip, i, 0);
    if (zf == nullptr || it == entries.end()) {
      fmt::print(stderr, "zip_fopen_index {}: {}\n", i, zip_strerror(zip));
      std::exit(1);
    }
    std::string got;
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) {
        fmt::print(stderr, "zip_fread {}: {}\n", name, zip_file_strerror(zf));
        std::exit(1);
      }
      if (n == 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    zip_fclose(zf);
    if (got != it->data) {
      fmt::print(stderr, "entry {} differs\n", name);
      std::exit(1);
    }
  }
  // If the counter stood at 10 before, 13 after opening and 40 now, directory is 3 and entries is
  // 40 - 10 - 3 = 27.
  cost.entries = server.Requests() - before - cost.directory;
  if (std::getenv("BENCH_TRACE")) {
    for (const auto& r : server.Ranges()) fmt::print(stderr, "Range {}\n", r);
  }
  // Frees the source through ZipCallback, so it must run while reader and file are still in scope.
  zip_discard(zip);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int zip_entries = argc > 2 ? std::atoi(argv[2]) : 300;

  {
    fmt::print("Generating {} MiB...\n", mib);
    std::string content = RandomBytes(mib * 1024 * 1024, 1);
    RangeServer server(content);
    // Starting values far above a plausible run time, so the first run replaces them.
    double best_curl = 1e9, best_facility = 1e9;
    for (int run = 0; run < 3; ++run) {
      // Both are measured in each round, so a slow spell on the machine is less likely to hit just
      // one of them.
      double c = CurlSeconds(server.Url());
      double f = FacilitySeconds(server.Url(), content);
      fmt::print("run {}: curl {:.3f} s, facility {:.3f} s\n", run + 1, c, f);
      best_curl = std::min(best_curl, c);
      best_facility = std::min(best_facility, f);
    }
    double mb = static_cast<double>(content.size()) / (1024.0 * 1024.0);
    fmt::print(
        "sequential read of {} MiB over loopback (best of 3): curl {:.3f} s ({:.0f} MiB/s), "
        "facility {:.3f} s ({:.0f} MiB/s), facility/curl time ratio {:.2f}\n",
        mib, best_curl, mb / best_curl, best_facility, mb / best_facility,
        best_facility / best_curl);
  }

  auto dir = std::filesystem::temp_directory_path() / "orvane-remote-bench.zip";
  auto entries = MakeEntries(zip_entries);
  std::string archive = WriteZip(entries, dir);
  // The archive is already in memory and is served from there, so the temporary file can go.
  std::filesystem::remove(dir);
  std::size_t total = 0;
  for (const auto& e : entries) total += e.data.size();
  RangeServer server(archive);
  for (bool shuffled : {false, true}) {
    auto cost = ReadZip(server, entries, shuffled);
    fmt::print(
        "zip of {} entries ({:.1f} MiB in, {:.1f} MiB archive), entries read {}: "
        "{} requests to open it (size probe included), {} requests to read every entry\n",
        entries.size(), static_cast<double>(total) / (1024.0 * 1024.0),
        static_cast<double>(archive.size()) / (1024.0 * 1024.0),
        shuffled ? "in shuffled order" : "in archive order", cost.directory, cost.entries);
  }
  return 0;
}
