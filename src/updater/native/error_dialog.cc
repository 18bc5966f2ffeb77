/*
 * Turns an unrecoverable error into a report, writes it to standard error and ends the process
 * with status 1. ErrorDialog drives the other two functions and does not return, so callers must
 * finish any cleanup first.
 */
#include "updater/native/native_core.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "build/build_info.h"
#include "build_settings.h"
#include "log/log.h"
#include "updater/native/error_dialog.h"

namespace orvane::native {

std::string BuildErrorReportText(std::string_view app_name, std::string_view revision,
                                 const std::optional<Error>& err) {
  std::string text = fmt::format("Something went wrong\n\n{}-setup, {}\n\n{}", app_name, revision,
                                 err ? fmt::format("{:+}", *err) : std::string("<nil>"));
  std::string out;
  out.reserve(text.size() + 16);
  // Converting the assembled text also covers line breaks inside the error: "a\nb" becomes
  // "a\r\nb".
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<> ShowErrorReport(const ErrorReport& report) {
  std::string text = report.text + "\r\n\r\nOpen support: " + report.support_url + "\r\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the text, so the loop drops what was taken and continues with
    // the rest.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop might never end.
    if (n <= 0) return Fail(SystemError("write", "/dev/stderr", errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void nativeCore::ErrorDialog(const std::optional<Error>& err) {
  log::Infof("Fatal error: {}", err ? fmt::format("{:+}", *err) : std::string("<nil>"));
  ErrorReport report{
      .title = "Something went wrong",
      .text = BuildErrorReportText(config_.AppName, build::Revision(), err),
      .support_url = fmt::format("https://{}/support/", build_settings::kSupportHost),
  };
  log::WithField("report", report.text).Infof("Showing error report");
  if (auto shown = ShowErrorReport(report); !shown) {
    log::Infof("Error in dialog: {:+}", shown.error());
  }
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // flushed here.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace orvane::native
