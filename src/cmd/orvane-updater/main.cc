// orvane-updater: installs, updates and launches Orvane.
#include <google/protobuf/stubs/logging.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "build/build_info.h"
#include "build_settings.h"
#include "cmd/orvane-updater/commands.h"
#include "cmd/orvane-updater/options.h"
#include "common/json_formatter.h"
#include "common/sentry_hook.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "log/rotating_file.h"
#include "paths/paths.h"
#include "sentry/client.h"
#include "version/version.h"

namespace orvane::cmd {
namespace {

constexpr std::string_view kCommandName = "orvane-updater";

// Start-up failures before the log file exists go to standard output only.
[[noreturn]] void Die(int code, const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  std::_Exit(code);
}

// The local time as "2006-01-02 15:04:05.999999999 -0700 MST".
std::string NowText() {
  const platform::LocalTime t = platform::ToLocalTime(std::chrono::system_clock::now());
  std::string fraction;
  if (t.nanosecond != 0) {
    fraction = fmt::format(".{:09d}", t.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
  }
  long off = t.utc_offset_seconds / 60;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}", t.year,
                     t.month, t.day, t.hour, t.minute, t.second, fraction, off < 0 ? '-' : '+',
                     std::abs(off) / 60, std::abs(off) % 60, t.zone);
}

// The events' address: the build's, unless SENTRY_DSN names another (empty: off).
std::string SentryDSN() {
  if (const char* dsn = std::getenv("SENTRY_DSN"); dsn != nullptr) return dsn;
  return build_settings::kSentryDSN;
}

void SetUpLogging(const std::filesystem::path& logs) {
  auto file = std::make_shared<log::RotatingFile>(log::RotatingFileSettings{.path = logs / "updater.txt"});
  log::Default().SetOutput(std::make_shared<log::TeeWriter>(
      std::vector<std::shared_ptr<log::Writer>>{file, std::make_shared<log::StderrWriter>()}));
}

void SetUpErrorReporting() {
  std::string_view revision = build::Revision();
  auto init = sentry::Init({
      .dsn = SentryDSN(),
      .attach_stacktrace = true,
      .release = std::string(revision),
      .environment = std::string(build::ReleaseEnvironment(revision)),
  });
  if (!init) log::WithError(init.error()).Errorf("Failed to initialize Sentry");

  const char* wanted = std::getenv("ORVANE_UPDATER_SENTRY");
  if (wanted != nullptr && *wanted != '\0') {
    log::Default().AddHook(std::make_shared<common::SentryHook>(
        sentry::CurrentHub(), std::vector<log::Level>{log::Level::kWarning, log::Level::kError,
                                                       log::Level::kFatal, log::Level::kPanic}));
  }
}

// Runs after the command line is parsed and before every command.
Result<> PreRun() {
  if (auto r = common::Parse(&Options()); !r) return r;
  log::Default().SetLevel(Options().LogLevel.level());
  log::Debugf("{} {} ({}) built at {} starting at {}", kCommandName, version::UpdaterVersion(),
              build::Revision(), build::BuildTime(), NowText());
  return {};
}

// Reports a failed command line or command as the parser does, logs it at fatal
// level and ends the process with status 1.
[[noreturn]] void FailCommand(const CLI::App& app, const Error& err, bool known_command) {
  std::string report = fmt::format("Error: {}\n", err.Message());
  if (known_command) {
    report += app.help();
  } else {
    report += fmt::format("Run '{} --help' for usage.\n", kCommandName);
  }
  (void)platform::WriteStderr(report);
  log::WithError(err).Fatalf("{}", err.Message());
}

// protobuf reports some problems (such as invalid UTF-8 in a text field) on its own;
// send them to the log rather than bypassing it on standard error.
void RouteProtobufLogs() {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel level, const char* file, int line,
                                     const std::string& message) {
    log::Level to = level >= google::protobuf::LOGLEVEL_ERROR ? log::Level::kError
                    : level == google::protobuf::LOGLEVEL_WARNING ? log::Level::kWarning
                                                                  : log::Level::kInfo;
    log::WithField("source", fmt::format("{}:{}", file, line)).Logf(to, "protobuf: {}", message);
  });
}

int Main(int argc, char** argv) {
  // A build time that does not parse is a broken build: stop before anything else.
  if (auto t = build::ParseRFC3339(build::BuildTime()); !t) {
    (void)platform::WriteStderr(
        fmt::format("failed to parse build time: {}\n", t.error().Message()));
    return 2;
  }

  log::Default().SetFormatter(std::make_unique<common::JSONFormatter>());

  auto data = paths::DataDirectory();
  if (!data) Die(134, fmt::format("getting data directory failed: {}", data.error()));
  // Folders need their search bit to be usable, so 0755 rather than 0644.
  if (auto r = platform::MakeDirs(*data, 0755); !r) {
    Die(132, fmt::format("failed to create data directory: {}", r.error()));
  }
  const std::filesystem::path logs = *data / "logs";
  if (auto r = platform::MakeDirs(logs, 0755); !r) {
    Die(132, fmt::format("failed to create logs directory: {}", r.error()));
  }
  SetUpLogging(logs);
  RouteProtobufLogs();
  SetUpErrorReporting();

  CLI::App app{"", std::string(kCommandName)};
  app.set_version_flag("--version", std::string(version::VersionText()));
  app.require_subcommand(0, 1);
  if (auto r = common::setup(app, &Options(), "", ""); !r) {
    log::WithError(r.error()).Fatalf("{}", r.error().Message());
  }

  Invocation invocation;
  std::string pid_text;
  // The help lists commands sorted by name; the parser lists them as added.
  std::vector<const Command*> byName;
  for (const Command& command : CommandTable()) byName.push_back(&command);
  std::ranges::sort(byName, {}, &Command::name);
  for (const Command* entry : byName) {
    const Command& command = *entry;
    CLI::App* sub = app.add_subcommand(std::string(command.name), std::string(command.description));
    sub->fallthrough();
    if (command.hidden) sub->group("");
    if (command.name == "self-upgrade") {
      sub->add_flag("--force", invocation.force, "force full upgrade");
    }
    if (!command.argument.empty()) sub->add_option("pid", pid_text)->required();
  }
  if (CLI::Option* server_url = app.get_option_no_throw("--server-url")) server_url->group("");

  // "--name=" gives an empty value; the parser would take the next argument instead.
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--") && arg.size() > 3 && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
      args.emplace_back("");
      args.emplace_back(arg.substr(0, arg.size() - 1));
    } else {
      args.emplace_back(arg);
    }
  }

  try {
    app.parse(args);  // in reverse order, as CLI11 takes a vector
  } catch (const CLI::CallForVersion&) {
    std::string out = fmt::format("{} version {}\n", kCommandName, version::VersionText());
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Help for the command that was named, if any.
    const CLI::App* named = &app;
    for (const CLI::App* sub : app.get_subcommands()) named = sub;
    bool known = named != &app || argc < 2 || std::string_view(argv[1]).starts_with("-");
    FailCommand(*named, Errorf("{}", e.what()), known);
  }

  const CLI::App* chosen = &app;
  const Command* command = nullptr;
  for (const Command& c : CommandTable()) {
    if (app.got_subcommand(std::string(c.name))) {
      chosen = app.get_subcommand(std::string(c.name));
      command = &c;
    }
  }
  if (!pid_text.empty()) invocation.args.push_back(pid_text);

  Result<> result = PreRun();
  std::unique_ptr<frontend::FrontEnd> ui;
  if (result) {
    ui = NewFrontEnd();
    result = command != nullptr ? command->run(invocation, *ui) : runInstall(*ui);
  }
  if (!result) {
    // The one place a failed command ends the process: with the report the user
    // must see, or as a failed command line.
    if (ui != nullptr && ReportToUser(*ui, result.error())) log::Default().Exit(1);
    FailCommand(*chosen, result.error(), true);
  }
  // A backup of the log still being compressed must not be cut off.
  log::Default().Finish();
  return 0;
}

}  // namespace
}  // namespace orvane::cmd

int main(int argc, char** argv) { return orvane::cmd::Main(argc, argv); }
