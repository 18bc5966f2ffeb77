// Validation: a folder checked against a signature. Every difference is a wound,
// sent as it is found to one wounds consumer that gives the validation its
// meaning: fail at the first wound (FailFast), save the wounds (WoundsPath), repair
// them from an archive (HealPath), or log them (none of these).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "patchengine/container/container.h"
#include "patchengine/pools/pool.h"
#include "patchengine/signature/signature.h"
#include "patchengine/wounds/wounds.h"
#include "progress/consumer.h"

namespace orvane::patchengine::validation {

// Damaged runs are merged up to this many bytes before they reach the consumer.
inline constexpr std::int64_t kMaxWoundSize = 4194304;

class CheckingWriter;

// A writable pool whose writers check what they are given, block by block,
// against a signature, send one wound per block (merged by a WoundAggregator) to
// `wounds`, and pass the data on to `pool`. Reading and closing are `pool`'s. Used
// by one thread at a time; `pool`, the signature and `wounds` must outlive it.
class ValidatingPool final : public pools::WritablePool {
 public:
  ValidatingPool(pools::WritablePool& pool, const signature::SignatureInfo& signature,
                 wounds::WoundQueue& wounds, std::int64_t max_wound_size, std::stop_token stop);
  ~ValidatingPool() override;

  // Called with the file index when a checking writer has been closed.
  std::function<void(std::int64_t)> OnClose;

  [[nodiscard]] Result<std::int64_t> GetSize(std::int64_t index) override;
  [[nodiscard]] Result<Reader*> GetReader(std::int64_t index) override;
  [[nodiscard]] Result<ReadSeeker*> GetReadSeeker(std::int64_t index) override;
  [[nodiscard]] Result<std::unique_ptr<WriteCloser>> GetWriter(std::int64_t index) override;
  [[nodiscard]] Result<> Close() override;

  // GetWriter with its own type. The first call builds the signature's lookup form
  // and fails with "expected to have %d hashes in signature, had %d" when the
  // signature is short or long.
  [[nodiscard]] Result<std::unique_ptr<CheckingWriter>> GetCheckingWriter(std::int64_t index);

  // All of one file, at its listed size.
  struct WholeFile {
    std::int64_t Index = 0;
    std::span<const std::byte> Content;
  };
  // Checks each of `files` as a checking writer given its content and closed, in
  // order; the blocks of all of them are hashed together, so that files of a few
  // blocks fill the vector lanes between them.
  [[nodiscard]] Result<> CheckWholeFiles(std::span<const WholeFile> files);

 private:
  friend class CheckingWriter;

  [[nodiscard]] Result<> Prepare();

  pools::WritablePool& pool_;
  const signature::SignatureInfo& signature_;
  wounds::WoundQueue& wounds_;
  std::int64_t max_wound_size_;
  std::stop_token stop_;
  std::optional<signature::HashInfo> hashes_;
  std::optional<signature::HashContext> hasher_;
  std::vector<signature::BlockHashes> hashed_;  // the writers' scratch
  // CheckWholeFiles' blocks and their hashes, apart from the writers' scratch.
  std::vector<std::span<const std::byte>> cut_;
  std::vector<signature::BlockHashes> whole_hashed_;
};

// Checks one file. Its last block waits until Close, so that a file found longer
// than listed (MarkOverlong) wounds it instead of passing it as healthy.
class CheckingWriter final : public WriteCloser {
 public:
  CheckingWriter(ValidatingPool& pool, std::int64_t index, std::unique_ptr<WriteCloser> dest);
  ~CheckingWriter() override;

  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes) override;
  // The whole file at its listed size, before anything else was written, with the
  // hashes of its blocks (none for an empty file).
  [[nodiscard]] Result<> WriteHashed(std::span<const std::byte> content,
                                     std::span<const signature::BlockHashes> hashes);
  // The file holds more than the signature lists; what was written is all that is
  // checked.
  void MarkOverlong() { overlong_ = true; }
  // Checks what is left as the last block, sends the pending wound, closes the
  // destination.
  [[nodiscard]] Result<> Close() override;

 private:
  // Checks the blocks `bytes` is cut into, the next ones of the file.
  [[nodiscard]] Result<> CheckBlocks(std::span<const std::byte> bytes);
  // One wound per block of the next `length` bytes, whose blocks hashed to `hashed`.
  void Judge(std::int64_t length, std::span<const signature::BlockHashes> hashed);

  ValidatingPool& pool_;
  std::int64_t index_;
  std::int64_t size_;
  std::int64_t last_block_;
  std::span<const signature::BlockHashRecord> group_;
  std::unique_ptr<WriteCloser> dest_;
  wounds::WoundAggregator aggregator_;
  std::vector<std::byte> buf_;
  std::int64_t block_ = 0;
  std::int64_t checked_ = 0;  // bytes given to the checks so far
  bool overlong_ = false;
  bool closed_ = false;
};

struct ValidatorContext {
  // Set by the caller.
  std::string WoundsPath;       // write wounds to this file
  std::string HealPath;         // "type,location": heal (see healing::NewHealer)
  progress::Consumer Consumer;  // progress, labels and debug messages
  bool FailFast = false;        // stop at the first real wound

  // Set by Validate, readable afterwards.
  std::shared_ptr<wounds::WoundsConsumer> WoundsConsumer;
  container::CaseFixStats CaseFixStats;  // renames made before healing

  // Checks `target` against `signature`: its directories, symbolic links and
  // files, in that order; entries the container does not list are not looked at.
  // Returns nothing when the validation ran to its end (when healing: everything
  // was healed), ErrHasWound in fail-fast mode, "cancelled" when `stop` was
  // requested, or the first failure.
  [[nodiscard]] Result<> Validate(std::stop_token stop, const std::filesystem::path& target,
                                  const signature::SignatureInfo& signature);
};

// Whether the error, unwrapped to its cause, means that a path does not exist.
[[nodiscard]] bool IsNotExist(const Error& error);

}  // namespace orvane::patchengine::validation
