#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang and libFuzzer under AddressSanitizer
# and UBSan, then runs each for a while: scripts/fuzz.sh [seconds per target, 60].
# The build goes to $ORVANE_FUZZ_BUILD (build/fuzz); new inputs collect in its
# fuzz/corpus/. A crash leaves its input in $ORVANE_FUZZ_BUILD/fuzz and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${ORVANE_FUZZ_BUILD:-build/fuzz}"

./scripts/install-deps.sh --fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVANE_SANITIZE=ON -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_FUZZ_SECONDS="$seconds"
cmake --build "$build" --target orvane_fuzz_wire orvane_fuzz_patch
ctest --test-dir "$build/fuzz" --output-on-failure
