// A child process for the log tests, for what needs its own process: another user,
// the real standard error, the end of the process.
//
//   log_helper write <file> <text>   writes through a RotatingFile; prints the error
//                                    and exits 1 when the write fails
//   log_helper log <file> <msg>...   logs each message at info level to <file> and
//                                    standard error, as start-up wires the logger
//   log_helper fatal <msg>           logs <msg> at fatal level with a hook installed
#include <cstdio>
#include <memory>
#include <string_view>

#include "log/log.h"
#include "log/rotating_file.h"

namespace {

using namespace orvane;

class AnnouncingHook final : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::kFatal}; }
  Result<> Fire(const log::Entry& e) override {
    std::fprintf(stdout, "hook saw %s\n", e.message.c_str());
    std::fflush(stdout);
    return {};
  }
};

int Usage() {
  std::fputs("usage: log_helper write|log|fatal ...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string_view mode = argv[1];
  if (mode == "write" && argc == 4) {
    log::RotatingFile file({.path = argv[2]});
    if (auto r = file.Write(argv[3]); !r) {
      std::fputs(r.error().Message().c_str(), stdout);
      return 1;
    }
    return 0;
  }
  if (mode == "log") {
    auto file = std::make_shared<log::RotatingFile>(log::RotatingFileSettings{.path = argv[2]});
    log::Default().SetOutput(std::make_shared<log::TeeWriter>(
        std::vector<std::shared_ptr<log::Writer>>{file, std::make_shared<log::StderrWriter>()}));
    for (int i = 3; i < argc; ++i) log::Infof("{}", argv[i]);
    return 0;
  }
  if (mode == "fatal" && argc == 3) {
    log::Default().AddHook(std::make_shared<AnnouncingHook>());
    log::WithField("k", 1).Fatalf("{}", argv[2]);
  }
  return Usage();
}
