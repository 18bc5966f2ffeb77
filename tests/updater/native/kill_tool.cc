// Ends the old instances of the application under a base folder, as the install
// window does after installing: kill_tool <base folder>. Logs to standard error.
#include <cstdio>

#include "updater/native/native_core.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kill_tool <base folder>\n", stderr);
    return 2;
  }
  orvane::native::nativeCore core(orvane::updaterconfig::NewConfig("", ""), {});
  core.setBaseDir(argv[1]);
  core.killAllPrevious();
  return 0;
}
