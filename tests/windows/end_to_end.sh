#!/usr/bin/env bash
# The Windows updater's whole road under Wine, against the Linux publisher's server
# on loopback, in a Wine prefix of its own: install, launch, upgrade by patch,
# launch again, the updater's own update, uninstall. Every step is checked; the
# first failure ends the run with the updater's log.
#
#   end_to_end.sh <wine64> <orvane-publish (Linux)> <orvane-updater.exe>
#                 <orvane-updater-next.exe> <next version> <sample app .exe>
set -euo pipefail
source "$(dirname "$0")/common.sh"

wine=$1 publish=$2 updater_exe=$3 updater_next_exe=$4 next_version=$5 app_exe=$6
app=org.tarnwick.orvane
channel=windows-amd64

work=$(mktemp -d /tmp/orvane-windows-e2e.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display: the updater shows the console front-end, as in a terminal.
unset DISPLAY WAYLAND_DISPLAY ORVANE_DATA_DIRECTORY ORVANE_UPDATER_SENTRY SENTRY_DSN ORVANE_CA_BUNDLE
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=wineserver

serve_pid=
finish() {
  local status=$?
  [[ -n $serve_pid ]] && kill "$serve_pid" 2>/dev/null
  WINEPREFIX=$WINEPREFIX "$wineserver" -k 2>/dev/null || true
  if ((status == 0)); then rm -rf "$work"; else echo "(kept $work)"; fi
}
trap finish EXIT

fail() {
  echo "FAILED: $*"
  if [[ -f ${log:-} ]]; then
    echo "-- the updater's log ($log):"
    tail -n 40 "$log"
  fi
  exit 1
}


step() { printf '\n== %s\n' "$*"; }

echo "Making the Wine prefix $WINEPREFIX"
make_prefix

# Runs the Windows updater; its status is the step's.
updater() {
  local exe=$1
  shift
  echo "\$ orvane-updater $*"
  "$wine" "$exe" "$@" --log-level info 2>"$work/stderr.txt" || {
    local status=$?
    tail -n 20 "$work/stderr.txt"
    fail "orvane-updater $* ended with status $status"
  }
}

# Waits until the application has recorded its `count`th run of `version`.
wait_for_run() {
  for _ in $(seq 150); do
    (($(cat "$runs" 2>/dev/null | grep -c "^Orvane $1 started in ") >= $2)) && return 0
    sleep 0.2
  done
  fail "Orvane $1 did not record run number $2 ($(cat "$runs" 2>/dev/null))"
}

# The published builds.
builds=$work/builds
make_build() {
  local version=$1 dir=$builds/$1
  mkdir -p "$dir/data"
  cp "$app_exe" "$dir/Orvane.exe"
  printf '%s\n' "$version" >"$dir/version.txt"
  # 1 MiB that stays, then a part of this version's own: the patch is small.
  head -c 1048576 /dev/zero | tr '\0' 'o' >"$dir/data/orvane-data.bin"
  for i in $(seq 2000); do echo "Orvane $version data line $i"; done >>"$dir/data/orvane-data.bin"
}
make_build 1.0
make_build 2.0
mkdir -p "$builds/updater" "$builds/updater-next"
cp "$updater_exe" "$builds/updater/orvane-updater.exe"
cp "$updater_next_exe" "$builds/updater-next/orvane-updater.exe"
version=$("$wine" "$updater_exe" --version 2>/dev/null | sed -n 's/^.* version \([^ ]*\) built at .*$/\1/p' | tr -d '\r')
[[ -n $version ]] || fail "orvane-updater.exe --version names no version"

step "Serving the channel"
serve_channel
"$publish" release "$channel_root" org.tarnwick.orvane-updater "$channel" "$version" \
  "$builds/updater" --base-url "$url" >/dev/null
"$publish" release "$channel_root" "$app" "$channel" 1.0 "$builds/1.0" --base-url "$url" >/dev/null

step "install"
updater "$updater_exe" install
wait_for_run 1.0 1
[[ -f $base/app-1.0/Orvane.exe ]] || fail "no app-1.0 in $base"
launcher=$base/orvane-updater.exe
[[ -f $launcher ]] || fail "install left no copy of the updater in $base"
[[ -f $base/app.ico ]] || fail "install left no app.ico"
[[ -f $base/orvane-updater.VisualElementsManifest.xml ]] || fail "install left no tile manifest"
find "$profile" -name 'Orvane.lnk' | grep -q . || fail "install made no shortcut"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'
"$wine" reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' >"$work/uninstall.txt"
grep -q 'DisplayVersion.*1\.0' "$work/uninstall.txt" || fail "no uninstall entry for 1.0: $(cat "$work/uninstall.txt")"
echo "installed: $(ls "$base" | tr '\n' ' ')"

step "launch: starts 1.0, then makes 2.0 from the patch and queues it"
"$publish" release "$channel_root" "$app" "$channel" 2.0 "$builds/2.0" >/dev/null
[[ -n $(find "$channel_root" -path "*$channel*" -name '*.patch*' -print -quit) ]] ||
  fail "the publisher made no patch from 1.0 to 2.0"
updater "$launcher" launch
wait_for_run 1.0 2
[[ -f $base/app-2.0/data/orvane-data.bin ]] || fail "2.0 was not prepared: $(ls "$base")"
grep -q 'patch' "$log" || fail "the upgrade did not use the patch"

step "launch again: 2.0 becomes current and runs"
updater "$launcher" launch
wait_for_run 2.0 1
cmp -s "$base/app-2.0/data/orvane-data.bin" "$builds/2.0/data/orvane-data.bin" ||
  fail "app-2.0 differs from the published 2.0"
"$wine" reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' >"$work/uninstall.txt"
grep -q 'DisplayVersion.*2\.0' "$work/uninstall.txt" || fail "the uninstall entry still names $(grep DisplayVersion "$work/uninstall.txt")"

step "the updater's own update ($version to $next_version)"
"$publish" release "$channel_root" org.tarnwick.orvane-updater "$channel" "$next_version" \
  "$builds/updater-next" >/dev/null
updater "$launcher" launch
wait_for_run 2.0 2
# The later build says who it is with its revision's "-next".
after=
for _ in $(seq 100); do
  after=$("$wine" "$launcher" --version 2>/dev/null | head -n 1 | tr -d '\r')
  [[ $after == *"-next built at "* ]] && break
  sleep 0.2
done
[[ $after == *"-next built at "* ]] || fail "the base folder's updater says: $after"
# The swap comes before the new build's first run (finishing the update) writes
# to the log: wait for that line too.
for _ in $(seq 100); do
  grep -q "orvane-updater $next_version (.*-next) built at" "$log" && break
  sleep 0.2
done
grep -q "orvane-updater $next_version (.*-next) built at" "$log" || fail "the log names no run of $next_version"
echo "$after"
# The new build finishes the update once the old one has ended: the old copy goes.
for _ in $(seq 150); do
  [[ -e $base/orvane-updater.exe.old ]] || break
  sleep 0.2
done
[[ ! -e $base/orvane-updater.exe.old ]] || fail "the old updater's copy stayed after the update"

step "uninstall"
updater "$launcher" uninstall
"$wineserver" --wait
[[ ! -e $base ]] || fail "uninstall left $(ls -A "$base" | tr '\n' ' ')"
if find "$profile" -name 'Orvane.lnk' | grep -q .; then fail "uninstall left a shortcut"; fi
"$wine" reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' >"$work/uninstall.txt"
if grep -q 'Orvane' "$work/uninstall.txt"; then fail "uninstall left its registry entry"; fi
grep -q 'Ooh, clean uninstall. Neat!' "$log" || fail "the log does not end with a clean uninstall"

step "What the application recorded"
cat "$runs"
echo "PASSED"
