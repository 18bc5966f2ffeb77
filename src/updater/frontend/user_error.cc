#include "updater/frontend/user_error.h"

#include <memory>

#include "build/build_info.h"
#include "build_settings.h"
#include "log/log.h"

namespace orvane::frontend {
namespace {

// The mark: the error as it was marked, so that the report shows it and not the
// contexts the callers added on the way up.
class ForUserDetail final : public ErrorDetail {
 public:
  explicit ForUserDetail(Error shown) : shown_(std::move(shown)) {}
  [[nodiscard]] std::string_view TypeName() const override { return "UserFacingError"; }
  [[nodiscard]] const Error& shown() const { return shown_; }

 private:
  Error shown_;
};

}  // namespace

Error ForUser(Error err) {
  if (err.Find<ForUserDetail>() != nullptr) return err;
  std::string message = err.Message();
  return Error::WithDetail(std::move(message), std::make_shared<ForUserDetail>(std::move(err)));
}

const Error* ShownToUser(const Error& err) {
  const auto* mark = err.Find<ForUserDetail>();
  return mark != nullptr ? &mark->shown() : nullptr;
}

std::string BuildErrorReportText(std::string_view app_name, std::string_view revision,
                                 const Error& err) {
  // The whole message chain leads, as the user reads it; Detailed() then tells
  // where each part arose, innermost first, with the stack.
  std::string text = fmt::format("Something went wrong\n\n{}-setup, {}\n\n{}\n{}", app_name,
                                 revision, err.Message(), err.Detailed());
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool ReportToUser(FrontEnd& ui, std::string_view app_name, const Error& err) {
  const Error* shown = ShownToUser(err);
  if (shown == nullptr) return false;
  log::Infof("Fatal error: {:+}", *shown);
  ErrorReport report{
      .title = "Something went wrong",
      .text = BuildErrorReportText(app_name, build::Revision(), *shown),
      .support_url = fmt::format("https://{}/support/", build_settings::kSupportHost),
  };
  log::WithField("report", report.text).Infof("Showing error report");
  if (auto r = ui.ShowErrorReport(report); !r) {
    log::Infof("Error in dialog: {:+}", r.error());
  }
  return true;
}

}  // namespace orvane::frontend
