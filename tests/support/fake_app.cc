// Stands in for the application in tests: records how it was started into the file
// named by ORVANE_FAKE_APP_RECORD (appending one line per run), then exits, or first
// stays ORVANE_FAKE_APP_LINGER seconds, as a running instance.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("ORVANE_FAKE_APP_RECORD");
  if (record == nullptr) return 2;
  char cwd[PATH_MAX] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  char exe[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) exe[n] = '\0';
  std::string line = std::string("ran exe=") + exe + " cwd=" + cwd + " args=" + std::to_string(argc - 1);
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  // Written in one call, so concurrent runs never interleave within a line.
  int fd = open(record, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 3;
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (const char* linger = std::getenv("ORVANE_FAKE_APP_LINGER"); linger != nullptr) {
    sleep(static_cast<unsigned>(std::atoi(linger)));
  }
  return ok ? 0 : 4;
}
