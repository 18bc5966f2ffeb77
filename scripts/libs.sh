#!/usr/bin/env bash
# Builds the third-party libraries a self-contained orvane-updater links statically
# where Debian ships no usable static archive, from the Debian source package of the
# very version installed on this machine (pinned below, checked by digest), into a
# cache outside the checkout that later builds reuse. Prints the install prefix.
#
#   scripts/libs.sh linux-static     Linux, for the release preset
#   scripts/libs.sh windows-amd64    64-bit Windows with mingw-w64, for the windows preset
#
# For Windows, zlib comes from Debian's libz-mingw-w64-dev, header-only libraries
# from the Debian packages installed here, GoogleTest from the sources Debian's
# googletest package ships; the rest is built from source packages as for Linux.
#
# ORVANE_LIB_CACHE names the cache (default ~/.cache/orvane-libs). One recipe per
# library; a library is rebuilt only when its recipe changes.
set -euo pipefail

target=${1:-}
case $target in
  linux-static) libs=(libzip nghttp2 curl) ;;
  windows-amd64) libs=(headers googletest brotli protobuf libzip nghttp2 curl libpng wxwidgets) ;;
  *) echo "usage: $0 linux-static|windows-amd64" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
mingw=x86_64-w64-mingw32

cache=${ORVANE_LIB_CACHE:-$HOME/.cache/orvane-libs}
prefix=$cache/$target
sources=$cache/sources
mkdir -p "$prefix" "$sources"
jobs=$(nproc)

# Source packages: name, Debian version, SHA-256 of the upstream tarball.
declare -A version=(
  [brotli]=1.0.9-2
  [protobuf]=3.21.12-3+deb12u1
  [libzip]=1.7.3-1
  [nghttp2]=1.52.0-1+deb12u3
  [curl]=7.88.1-10+deb12u15
  [libpng]=1.6.39-2+deb12u5
  [wxwidgets]=3.2.2+dfsg-2
)
declare -A digest=(
  [brotli]=f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46
  [protobuf]=930c2c3b5ecc6c9c12615cf5ad93f1cd6e12d0aba862b572e076259970ac3a53
  [libzip]=a60473ffdb7b4260c08bfa19c2ccea0438edac11193c3afbbb1f17fbcf6c6132
  [nghttp2]=6b71561a9950b4a90fa36aa3160763f1437f3730d7a12434e416aa3f4ab145e0
  [curl]=cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7
  [libpng]=a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441
  [wxwidgets]=e825125ac61f68548a3faae0fd5b3fc5377c0538961f02ac7cc2f0eae4e4f3e4
)
# Source package names where they differ from ours.
declare -A package=([libpng]=libpng1.6 [wxwidgets]=wxwidgets3.2)

# apt-get source needs the deb-src entries of the suites the packages come from.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/orvane-deb-src.sources
  [[ -f $list ]] && return 0
  cat >"$list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -qq
}

# Unpacks the pinned source package into $sources/<name>-<version> (apt checks the
# files against the signed archive index; the upstream tarball is checked here too)
# and prints that folder.
fetch() {
  local name=$1 v=${version[$1]} pkg=${package[$1]:-$1}
  local dir=$sources/$name-$v
  if [[ ! -d $dir/src ]]; then
    ensure_deb_src
    rm -rf "$dir"
    mkdir -p "$dir/dl"
    (cd "$dir/dl" && apt-get source -qq --only-source --download-only "$pkg=$v" >/dev/null)
    local orig= f
    for f in "$dir"/dl/*.orig.tar.*; do [[ $f == *.asc ]] || orig=$f; done
    [[ -n $orig ]] || { echo "libs.sh: no upstream tarball for $name $v" >&2; exit 1; }
    local got
    got=$(sha256sum "$orig" | cut -d' ' -f1)
    if [[ $got != "${digest[$name]}" ]]; then
      echo "libs.sh: $orig has digest $got, expected ${digest[$name]}" >&2
      exit 1
    fi
    (cd "$dir/dl" && dpkg-source -x ./*.dsc "$dir/src" >/dev/null)
  fi
  echo "$dir/src"
}

# Runs recipe `name` unless the prefix holds its stamp for this very recipe.
build() {
  local name=$1 recipe
  recipe=$(declare -f "recipe_$name")
  local stamp=$prefix/.built-$name
  local want
  want=$(printf '%s\n%s\n' "${version[$name]:-packaged}" "$recipe" | sha256sum | cut -d' ' -f1)
  [[ -f $stamp && $(cat "$stamp") == "$want" ]] && return 0
  local src=
  [[ -n ${version[$name]:-} ]] && src=$(fetch "$name")
  echo "libs.sh: building $name ${version[$name]:-(from installed packages)}" >&2
  "recipe_$name" "$src" >"$cache/$target-$name.log" 2>&1 ||
    { echo "libs.sh: $name failed, see $cache/$target-$name.log" >&2; exit 1; }
  echo "$want" >"$stamp"
}

cmake_lib() {
  local src=$1 out=$2
  shift 2
  local cross=()
  # zlib is linked in: the sysroot's import library would make it a DLL.
  [[ $target == windows-* ]] &&
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$mingw.cmake"
      -DZLIB_LIBRARY=/usr/$mingw/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$mingw/include)
  rm -rf "$out"
  ORVANE_LIB_PREFIX=$prefix cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF "${cross[@]}" "$@"
  cmake --build "$out" -j "$jobs"
  cmake --install "$out"
}

# Archives are read and written with deflate only.
recipe_libzip() {
  cmake_lib "$1" "$1/../build-$target" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
}

recipe_nghttp2() {
  # On Windows this version's clock_gettime path calls a function it only defines
  # where GetTickCount64 is missing: take GetTickCount64.
  local windows=()
  [[ $target == windows-* ]] && windows=(-DHAVE_CLOCK_GETTIME=0)
  cmake_lib "$1" "$1/../build-$target" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF "${windows[@]}"
}

# HTTP/1.1 and HTTP/2 over OpenSSL (Linux) or Schannel (Windows), proxies; nothing
# else. The CA store is found by the program itself, so none is compiled in.
recipe_curl() {
  local src=$1
  local out=$src/../build-$target
  local tls=(--with-openssl --with-zlib)
  # nghttp2's headers import from a DLL unless told the library is static.
  [[ $target == windows-* ]] &&
    tls=(--host=$mingw --with-schannel --without-openssl --with-zlib=/usr/$mingw
      CPPFLAGS=-DNGHTTP2_STATICLIB)
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$out" &&
    "$src/configure" --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static \
      --with-pic "${tls[@]}" --with-nghttp2="$prefix" \
      --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-librtmp \
      --without-libssh2 --without-libgsasl --without-gssapi --without-ngtcp2 --without-nghttp3 \
      --without-ca-bundle --without-ca-path --without-ca-fallback \
      --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
      --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-manual \
      --disable-docs --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth \
      --disable-negotiate-auth --disable-aws --disable-websockets &&
    make -j "$jobs" -C lib && make -C lib install && make -C include install &&
    make install-pkgconfigDATA)
}

# Header-only libraries, as the Debian packages installed here hold them.
recipe_headers() {
  mkdir -p "$prefix/include"
  cp -r /usr/include/fmt /usr/include/CLI /usr/include/nlohmann /usr/include/backward.hpp \
    "$prefix/include/"
  # Their CMake packages are architecture-independent and find the headers beside them.
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# GoogleTest for the tests that run under Wine, from the sources Debian ships.
recipe_googletest() {
  cmake_lib /usr/src/googletest "$cache/sources/googletest-build-$target" -Dgtest_disable_pthreads=OFF
}

# This version builds shared and static libraries side by side; only the static ones
# are kept, under the names the pkg-config files give.
recipe_brotli() {
  cmake_lib "$1" "$1/../build-$target" -DBROTLI_DISABLE_TESTS=ON -DBROTLI_BUNDLED_MODE=OFF
  local part
  for part in common dec enc; do
    mv -f "$prefix/lib/libbrotli$part-static.a" "$prefix/lib/libbrotli$part.a"
    rm -f "$prefix/lib/libbrotli$part.dll.a" "$prefix/bin/libbrotli$part.dll"
  done
}

# The library alone: the build machine's protoc of the same version generates code.
recipe_protobuf() {
  cmake_lib "$1" "$1/../build-$target" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF
}

# PNG images for the window (wxWidgets' own copy is not in Debian's sources).
recipe_libpng() {
  cmake_lib "$1" "$1/../build-$target" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
}

# The window's toolkit on Windows: the core and base libraries with what the install
# window and the error dialog use; no network, HTML, XML, OpenGL or media parts.
# Optimised for size, which also builds faster than for speed.
recipe_wxwidgets() {
  cmake_lib "$1" "$1/../build-$target" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DwxBUILD_SHARED=OFF -DwxBUILD_MONOLITHIC=OFF \
    -DwxBUILD_SAMPLES=OFF -DwxBUILD_TESTS=OFF -DwxBUILD_DEMOS=OFF -DwxBUILD_INSTALL=ON \
    -DwxBUILD_STRIPPED_RELEASE=ON -DwxUSE_ZLIB=sys -DwxUSE_LIBPNG=sys -DwxUSE_LIBJPEG=OFF \
    -DwxUSE_LIBTIFF=OFF -DwxUSE_REGEX=OFF -DwxUSE_EXPAT=OFF -DwxUSE_XML=OFF -DwxUSE_XRC=OFF \
    -DwxUSE_NANOSVG=OFF -DwxUSE_LIBLZMA=OFF -DwxUSE_OPENGL=OFF -DwxUSE_SOCKETS=OFF \
    -DwxUSE_IPC=OFF -DwxUSE_URL=OFF -DwxUSE_PROTOCOL=OFF -DwxUSE_FS_INET=OFF \
    -DwxUSE_WEBREQUEST=OFF -DwxUSE_HTML=OFF -DwxUSE_WXHTML_HELP=OFF -DwxUSE_AUI=OFF \
    -DwxUSE_PROPGRID=OFF -DwxUSE_RIBBON=OFF -DwxUSE_RICHTEXT=OFF -DwxUSE_STC=OFF \
    -DwxUSE_WEBVIEW=OFF -DwxUSE_MEDIACTRL=OFF -DwxUSE_QA=OFF -DwxUSE_DEBUGREPORT=OFF
}

for lib in "${libs[@]}"; do build "$lib"; done
echo "$prefix"
