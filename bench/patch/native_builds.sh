#!/usr/bin/env bash
# Makes a real update for `patch_bench native`: this project built at two commits
# (git worktrees in a temporary folder, release build, position-independent code),
# laid out as two application folders:
#   bin/orvane-updater, bin/orvane-publish        as linked (with symbols)
#   bin/*.stripped                                the same, stripped
#   lib/liborvane.so.<short commit>               the project's libraries linked as
#                                                 one shared library whose name carries
#                                                 the commit: renamed between the builds
#   src/...                                       the sources, with src/patchengine
#                                                 renamed to src/engine in the new build
# Usage: bench/patch/native_builds.sh <old commit> <new commit> <out folder>
# The out folder gets old/ and new/; compilation goes through ccache when it is there,
# JOBS (default 2) compilations at a time; BUILD_TYPE (default Release) is the CMake build
# type: RelWithDebInfo gives executables with their debug information, ten times larger;
# CMAKE_FLAGS are more flags for CMake (e.g. -DORVANE_SANITIZE=ON: executables ten times
# larger again).
set -euo pipefail
old_commit=${1:?old commit}
new_commit=${2:?new commit}
out=${3:?out folder}
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
work=$(mktemp -d /tmp/orvane-native-builds-XXXXXX)
trap 'git -C "$repo" worktree remove --force "$work/src-old" 2>/dev/null || true;
      git -C "$repo" worktree remove --force "$work/src-new" 2>/dev/null || true;
      rm -rf "$work"' EXIT

build() {  # commit, name, destination
  # The build folder sits at the same place in both trees, so that the compiler
  # sees the same relative paths.
  local commit=$1 name=$2 dest=$3 tree="$work/src-$2" b="$work/src-$2/build"
  git -C "$repo" worktree add --detach "$tree" "$commit" >/dev/null
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # One base folder for both trees, so that the second build finds the first's
  # objects in the cache wherever a source is unchanged.
  CCACHE_BASEDIR="$tree" cmake -S "$tree" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${launcher[@]}" ${CMAKE_FLAGS:-} >/dev/null
  CCACHE_BASEDIR="$tree" ninja -C "$b" -j "${JOBS:-2}" orvane-updater orvane-publish >/dev/null
  mkdir -p "$dest/bin" "$dest/lib"
  for exe in orvane-updater orvane-publish; do
    f=$(find "$b" -type f -name "$exe" -perm -u+x | head -1)
    cp "$f" "$dest/bin/$exe"
    strip -o "$dest/bin/$exe.stripped" "$f"
  done
  local short
  short=$(git -C "$repo" rev-parse --short "$commit")
  mapfile -t archives < <(find "$b/src" -name 'liborvane_*.a' | sort)
  g++ -shared -o "$dest/lib/liborvane.so.$short" -Wl,--whole-archive "${archives[@]}" \
    -Wl,--no-whole-archive -Wl,--unresolved-symbols=ignore-all
  git -C "$repo" archive "$commit" src | tar -x -C "$dest"
}

rm -rf "$out/old" "$out/new"
build "$old_commit" old "$out/old"
build "$new_commit" new "$out/new"
mv "$out/new/src/patchengine" "$out/new/src/engine"
du -sh "$out/old" "$out/new"
