// Writing signature files: the exact inverse of ReadSignature. Used by the tools
// that publish builds.
#pragma once

#include <filesystem>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/signature/compress.h"
#include "patchengine/wire/io.h"

namespace orvane::patchengine::signature {

// Describes what lies below `folder`, without following links: every directory,
// every regular file with its permission bits and size, every symbolic link with
// its target as stored. Entries are in path order (a directory before what it
// holds); paths are relative and use "/"; the root is not listed. Anything else (a
// socket, a device) and any path that could not be installed safely is an error.
// The one description of a build folder: its signature, its archive and its
// patches are all made from it.
[[nodiscard]] Result<Container> WalkFolder(const std::filesystem::path& folder);

// Writes to `out` the signature of `container`, whose files are read from `folder`
// one block at a time, never through a symbolic link. A file whose size differs
// from the container's fails.
[[nodiscard]] Result<> WriteSignature(const std::filesystem::path& folder,
                                      const Container& container, Writer& out,
                                      int quality = kDefaultQuality);

// Walks `folder` and writes its signature to `out`; returns the container.
[[nodiscard]] Result<Container> WriteSignature(const std::filesystem::path& folder, Writer& out,
                                               int quality = kDefaultQuality);

// WriteSignature into the file `output`, which is replaced only when the
// signature is complete.
[[nodiscard]] Result<> WriteSignatureFile(const std::filesystem::path& folder,
                                          const Container& container,
                                          const std::filesystem::path& output,
                                          int quality = kDefaultQuality);

// Walks `folder` and writes its signature into the file `output`, as above;
// returns the container.
[[nodiscard]] Result<Container> WriteSignatureFile(const std::filesystem::path& folder,
                                                   const std::filesystem::path& output,
                                                   int quality = kDefaultQuality);

}  // namespace orvane::patchengine::signature
