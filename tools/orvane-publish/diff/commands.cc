/*
 * Runs the diff and apply commands: each passes the real work to a library call, shows its
 * callbacks on a progress line on standard error and prints one summary on standard output after
 * it has succeeded. The progress line is ended before the result is looked at, so neither the
 * summary nor an error message from the caller lands on the same line. Apply first refuses an
 * output place that already holds something, before it opens the patch.
 */
#include "commands.h"

#include <cstdio>
#include <string_view>

#include "patch.h"
#include "patchengine/patcher/patcher.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "progress/consumer.h"
#include "source/file.h"
#include "text/units.h"

namespace orvane::publish::diff {
namespace {

// A one-line progress display on standard error when it is a terminal.
class ProgressLine {
 public:
  ProgressLine() : enabled_(platform::StderrIsTerminal()) {}
  ~ProgressLine() { Done(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Redraws only when the phase or the whole percent changes, so frequent callbacks cost little:
  // 0.4512 and 0.4567 both show as 45%.
  void Show(std::string_view phase, double fraction) {
    if (!enabled_) return;
    int pct = static_cast<int>(fraction * 100);
    if (pct == pct_ && phase == phase_) return;
    if (phase != phase_ && !phase_.empty()) std::fputc('\n', stderr);
    phase_ = phase;
    pct_ = pct;
    std::fprintf(stderr, "\r%-10s %3d%%", phase_.c_str(), pct);
    std::fflush(stderr);
  }
  // A line of its own, as the file being worked on.
  void Text(std::string_view phase, std::string_view text) {
    if (!enabled_) return;
    if (phase != phase_ && !phase_.empty()) std::fputc('\n', stderr);
    phase_ = phase;
    // No real percentage is -1, so a later Show of the same phase draws again.
    pct_ = -1;
    // Keeps the end of a long path, where the file name is. Padding to 60 columns wipes out what a
    // longer path left on the line.
    if (text.size() > 60) text = text.substr(text.size() - 60);
    std::fprintf(stderr, "\r%-10s %-60.*s", phase_.c_str(), static_cast<int>(text.size()),
                 text.data());
    std::fflush(stderr);
  }
  void Done() {
    // Clearing the phase afterwards makes a second call, such as the destructor's after an
    // explicit one, print nothing.
    if (enabled_ && !phase_.empty()) std::fputc('\n', stderr);
    phase_.clear();
  }

 private:
  bool enabled_;
  std::string phase_;
  int pct_ = -1;
};

}  // namespace

Result<> RunDiff(const std::string& old_folder, const std::string& new_folder,
                 const std::string& out) {
  ProgressLine line;
  DiffOptions options;
  options.progress = [&](std::string_view phase, double f) { line.Show(phase, f); };
  auto stats = WritePatchFile(old_folder, new_folder, out, options);
  line.Done();
  if (!stats) return Fail(stats.error());
  std::printf(
      "%s: %s for %lld files: %lld unchanged, %lld by blocks, %lld by binary differences; "
      "%s reused, %s new data\n",
      out.c_str(), text::ByteSize(stats->patch_bytes).c_str(), static_cast<long long>(stats->files),
      static_cast<long long>(stats->whole_copies), static_cast<long long>(stats->rsync_entries),
      static_cast<long long>(stats->bsdiff_entries), text::ByteSize(stats->reused_bytes).c_str(),
      text::ByteSize(stats->literal_bytes).c_str());
  return {};
}

Result<> RunApply(const std::string& patch, const std::string& old_folder,
                  const std::string& out_folder) {
  // The new build must be exactly what the patch lists: nothing left over from
  // whatever was in the folder before.
  if (auto info = platform::Stat(out_folder); info) {
    // This size decides for a plain file only; a folder is judged by whether it has names in it.
    bool empty = info->size == 0;
    if (info->IsDirectory()) {
      auto names = platform::ListNames(out_folder);
      if (!names) return Fail(names.error());
      empty = names->empty();
    }
    if (!empty) return Fail(Errorf("{}: already exists and is not empty", out_folder));
  } else if (!info.error().Is(ErrorKind::kNotFound)) {
    return Fail(info.error());
  }
  auto source = source::OpenFile(patch);
  if (!source) return Fail(source.error());

  ProgressLine line;
  std::int64_t done = 0;
  progress::Consumer consumer;
  consumer.OnProgressLabel = [&](std::string_view path) {
    line.Text("applying", path);
    ++done;
  };
  auto applied = patchengine::patcher::ApplyPatch(**source, old_folder, out_folder, consumer);
  line.Done();
  if (!applied) return Fail(applied.error());
  std::printf("%s: %lld files written\n", out_folder.c_str(), static_cast<long long>(done));
  return {};
}

}  // namespace orvane::publish::diff
