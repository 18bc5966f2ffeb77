#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test, then runs each fuzz target briefly; then builds the Windows
# executables with mingw-w64 and runs their tests under Wine, the end-to-end one
# against this build's orvane-publish.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan "$@"
./scripts/fuzz.sh "${ORVANE_FUZZ_SECONDS:-20}"

./scripts/install-deps.sh --windows
# The Windows libraries are built once, then cached (scripts/libs.sh).
ORVANE_LIB_PREFIX=$(./scripts/libs.sh windows-amd64)
export ORVANE_LIB_PREFIX
cmake --preset windows -DORVANE_HOST_PUBLISH="$PWD/build/asan/tools/orvane-publish/orvane-publish"
cmake --build --preset windows
ctest --preset windows
