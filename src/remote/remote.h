// The remote-file facility: a file named by an http or https URL, opened with its
// size and read either as seekable sources or at random offsets. Only those two
// schemes are read through Open and OpenSource, which take the locations a server
// hands out; local files that the program itself names (a command-line argument,
// the publisher's own archive) are opened through OpenLocalOrRemote.
//
// Over HTTP every read is a range request. A sequential reader streams one range
// from its position to its end and reads from that stream as long as its position
// follows it; a jump elsewhere (or a section) opens a new range. Random reads
// (ReadAt) that continue one another are served by such streams too, which then
// ask for growing windows of the file, since nothing says where such a reader
// stops; other random reads fetch aligned blocks, kept in a small cache. A transfer
// that fails in a way another attempt may get past (no connection, a connection cut
// or reset before, inside or after the response headers, a stall, 408, 429 or a 5xx
// status) is reopened at the next byte, with a bounded number of retries and a
// growing pause between them.
// A server that ignores ranges, or a file that changes between requests (size, ETag,
// Last-Modified), fails the read with an error: never wrong bytes. Retries are reported to the
// progress consumer as warnings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "progress/consumer.h"
#include "source/source.h"

namespace orvane::remote {

struct Settings {
  // Name look-up, connect and TLS handshake of one connection.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // A transfer that sends or receives nothing for this long is dropped (and retried).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  // Failed attempts in a row (no byte gained in between) before a read gives up.
  int max_retries = 5;
  // Pause before the first retry; doubled for each further one, up to the maximum.
  std::chrono::milliseconds retry_delay = std::chrono::milliseconds(500);
  std::chrono::milliseconds max_retry_delay = std::chrono::seconds(8);
  // Bytes a stream reads ahead of its reader.
  std::size_t read_ahead = 1024 * 1024;
  // A forward jump up to this is read through on the open stream instead of
  // opening a new range.
  std::int64_t max_skip = 256 * 1024;
  // Random reads fetch aligned blocks of this size and keep the last few.
  std::size_t block_size = 64 * 1024;
  std::size_t cached_blocks = 16;
  // Open streams kept for random reads that continue one another.
  std::size_t max_streams = 4;
  // Such streams ask for a window of this size first, then each time one twice
  // as large; once a window reaches the last size, for the rest of the file.
  std::int64_t first_window = 256 * 1024;
  std::int64_t last_window = 32 * 1024 * 1024;
  // PEM certificates trusted in addition to the system's (see net::TransportSettings).
  std::optional<std::filesystem::path> ca_bundle;
};

// An open remote file. Size and ReadAt may be called from several threads at once;
// each source from one thread at a time. Destroying the file closes it.
class File final : public source::ReaderAt {
 public:
  class Backend;
  explicit File(std::shared_ptr<Backend> backend);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] std::int64_t Size() const override;
  [[nodiscard]] Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override;

  // A seekable source over the whole file, positioned at 0, with its own stream.
  // It and its sections can be read until the file is closed.
  [[nodiscard]] Result<std::unique_ptr<source::SeekSource>> NewSource();

  // Forgets the file's bytes kept in memory (cached blocks, streams that read
  // ahead), so that later reads fetch them from the server again: for a reader
  // that found bytes damaged on their way. Sources already made keep what they
  // buffered.
  void DropCache();

  // Ends every transfer and releases every connection; reads through the file or
  // its sources fail from then on. Called by the destructor.
  void Close();

  // The location as given, with any password in it masked.
  [[nodiscard]] const std::string& Location() const;

 private:
  std::shared_ptr<Backend> backend_;
};

// Opens the http or https URL `url` and learns its size (a one-byte range request,
// which also records the validators that later responses must match). Any other
// scheme, or a text without one such as a local path, fails before anything is
// opened, with the error of net::CheckHttpUrl. 404 and 410 are kNotFound errors.
// Reports go to `consumer`.
[[nodiscard]] Result<std::unique_ptr<File>> Open(std::string_view url,
                                                 progress::Consumer consumer = {},
                                                 const Settings& settings = {});

// Opens `url` as Open does, as one seekable source positioned at 0. The file stays
// open while the source or any of its sections lives, and closes with the last of them.
[[nodiscard]] Result<std::unique_ptr<source::SeekSource>> OpenSource(
    std::string_view url, progress::Consumer consumer = {}, const Settings& settings = {});

// For locations the program itself names, never for those a server sent: an http
// or https URL is opened as by Open, anything else as a local file, given by its
// path or a file:// URL (an empty host or "localhost"). Other schemes are refused.
[[nodiscard]] Result<std::unique_ptr<File>> OpenLocalOrRemote(std::string_view location,
                                                              progress::Consumer consumer = {},
                                                              const Settings& settings = {});
[[nodiscard]] Result<std::unique_ptr<source::SeekSource>> OpenLocalOrRemoteSource(
    std::string_view location, progress::Consumer consumer = {}, const Settings& settings = {});

}  // namespace orvane::remote
