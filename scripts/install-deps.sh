#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need;
# with --fuzz also what the fuzz targets need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  python3                      # artwork generator
  libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libfmt-dev libcli11-dev nlohmann-json3-dev
  libbackward-cpp-dev libdw-dev # stack traces with file and line
  libgtest-dev libgmock-dev libcpp-httplib-dev
  libbrotli-dev libzip-dev
  util-linux                   # setpriv for tests that must not run as root
  tinyproxy                    # a real forwarding proxy for the HTTP client's tests
  libdivsufsort-dev            # suffix arrays for the patch maker's binary differences
  unzip                        # the validation benchmark compares healing with it
  nginx                        # serves a published channel over HTTPS with HTTP/2 in a test
  desktop-file-utils           # desktop-file-validate checks the shortcuts in tests
  libglib2.0-bin               # gio launch starts shortcuts as a desktop would, in tests
  libwxgtk3.2-dev libgtk-3-dev # the install window and the error dialog; their tests look at GTK
  xvfb xauth                   # an X server of the window tests' own
  dpkg-dev                     # scripts/libs.sh unpacks Debian source packages
)

# The fuzz targets (scripts/fuzz.sh) need clang 17 or newer, with libFuzzer.
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

# The Windows build: the mingw-w64 cross compiler, zlib for it, GoogleTest's sources,
# Wine to run its tests, and X tools that drive and inspect its window under Xvfb.
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine64 xdotool x11-utils)
fi

# The benchmarks compare with these programs.
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(rdiff bsdiff curl unzip)
  packages+=(xdelta3 zstd)  # the patch benchmark's other per-file peers
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
