#include "commands.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "patch.h"
#include "text/units.h"

namespace orvane::publish::diff {
namespace {

// A one-line progress display on standard error when it is a terminal.
class ProgressLine {
 public:
  ProgressLine() : enabled_(::isatty(STDERR_FILENO) != 0) {}
  ~ProgressLine() { Done(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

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
  void Done() {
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
      out.c_str(), text::ByteSize(stats->patch_bytes).c_str(),
      static_cast<long long>(stats->files), static_cast<long long>(stats->whole_copies),
      static_cast<long long>(stats->rsync_entries), static_cast<long long>(stats->bsdiff_entries),
      text::ByteSize(stats->reused_bytes).c_str(), text::ByteSize(stats->literal_bytes).c_str());
  return {};
}

}  // namespace orvane::publish::diff
