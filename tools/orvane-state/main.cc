// orvane-state: shows and edits the installation state of a base folder, for
// development and demos.
//   orvane-state <base> show
//   orvane-state <base> queue <version> <folder>   (the folder is moved in)
//   orvane-state <base> promote
#include <cstdio>
#include <filesystem>
#include <string>

#include "updater/setup/multiverse.h"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <base folder> show | queue <version> <folder> | promote\n", argv[0]);
    return 2;
  }
  const std::string base = std::filesystem::absolute(argv[1]).string();
  const std::string verb = argv[2];
  auto mv = setup::NewMultiverse({.AppName = "Orvane", .BaseDir = base});
  if (!mv) {
    std::fprintf(stderr, "%s\n", mv.error().Message().c_str());
    return 1;
  }
  Result<> r;
  if (verb == "show" && argc == 3) {
    std::printf("%s\n", (*mv)->String().c_str());
  } else if (verb == "queue" && argc == 5) {
    r = (*mv)->QueueReady({argv[3], std::filesystem::absolute(argv[4]).string()});
  } else if (verb == "promote" && argc == 3) {
    r = (*mv)->MakeReadyCurrent();
  } else {
    std::fprintf(stderr, "unknown or incomplete command: %s\n", verb.c_str());
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
