// Build folders for the patch maker's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::publish::diff::testing {

// `n` bytes that look random, the same for the same seed.
std::string Random(std::size_t n, std::uint64_t seed);

// Writes `content` to root/rel with `mode`, making the parents.
void Put(const std::filesystem::path& root, std::string_view rel, std::string_view content,
         unsigned mode = 0644);

// A symbolic link root/rel pointing to `dest`.
void Link(const std::filesystem::path& root, std::string_view rel, std::string_view dest);

// Every directory, file (content and mode) and link of `root`, one per line in
// path order, for comparing two trees.
std::string Describe(const std::filesystem::path& root);

}  // namespace orvane::publish::diff::testing
