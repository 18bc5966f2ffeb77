// The installation state file: magic "ORVANINS", the SHA-256 digest of the payload,
// the payload length as a varint, then InstallationInfo in the protobuf wire format.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "proto/updater/updater.pb.h"

namespace orvane::updater {

using proto::updater::InstallationInfo;

// The bytes of a whole state file.
[[nodiscard]] Result<std::string> MarshalInstallationInfo(const InstallationInfo& info);

// Decodes a whole state file. The length field must be a valid non-zero varint but
// its value is not used: the payload is everything after it, vouched for by the
// digest.
[[nodiscard]] Result<InstallationInfo> UnmarshalInstallationInfo(std::string_view bytes);

}  // namespace orvane::updater
