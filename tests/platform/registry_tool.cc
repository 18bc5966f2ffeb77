// A small registry client for the tests: runs one command against the current
// user's registry and prints what it read, or the error on standard error (exit 1).
//   set-string <key> <name> <text>
//   get-string <key> <name>
//   add-dwords <key> <prefix> <count>   sets <prefix>0 .. <prefix><count-1> one by one
//   read-loop <key> <name> <count>      reads a number value <count> times
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "platform/registry.h"

namespace platform = orvane::platform;

namespace {

int Failed(const orvane::Error& e) {
  fmt::print(stderr, "{}\n", e.Message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 4 && std::string(argv[1]) == "get-string")) {
    fmt::print(stderr, "usage: {} set-string|get-string|add-dwords|read-loop <key> ...\n", argv[0]);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "set-string") {
    auto key = platform::RegistryKey::CreateCurrentUser(argv[2], platform::kKeyWrite);
    if (!key) return Failed(key.error());
    if (auto r = key->SetString(argv[3], argv[4]); !r) return Failed(r.error());
    return 0;
  }
  if (cmd == "get-string") {
    auto key = platform::RegistryKey::OpenCurrentUser(argv[2], platform::kKeyRead);
    if (!key) return Failed(key.error());
    auto value = key->GetString(argv[3]);
    if (!value) return Failed(value.error());
    fmt::print("{}", *value);
    return 0;
  }
  if (cmd == "add-dwords") {
    auto key = platform::RegistryKey::CreateCurrentUser(argv[2], platform::kKeyWrite);
    if (!key) return Failed(key.error());
    int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      auto r = key->SetDword(fmt::format("{}{}", argv[3], i), static_cast<std::uint32_t>(i));
      if (!r) return Failed(r.error());
    }
    return 0;
  }
  if (cmd == "read-loop") {
    auto key = platform::RegistryKey::OpenCurrentUser(argv[2], platform::kKeyRead);
    if (!key) return Failed(key.error());
    int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      if (auto r = key->GetDword(argv[3]); !r) return Failed(r.error());
    }
    return 0;
  }
  fmt::print(stderr, "unknown command {}\n", cmd);
  return 2;
}
