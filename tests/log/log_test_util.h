// Helpers shared by the log tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::log::testing {

// The helper program built beside the test binary.
std::filesystem::path HelperPath();

// The content of a gzip file; fails the test when it is not one.
std::string Gunzip(const std::filesystem::path& path);

// Names of the entries of `dir`, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

// `text` cut at line feeds; the text after the last one is dropped.
std::vector<std::string> Lines(std::string_view text);

}  // namespace orvane::log::testing
