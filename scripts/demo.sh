#!/usr/bin/env bash
# Shows the whole road of a release, in a throw-away home folder: two versions of a
# small sample application are built; 1.0 is published into a channel of static
# files with `orvane-publish release`, which `orvane-publish serve` serves on a
# loopback port; `orvane-updater install` installs it from there; 2.0 is
# published; a first `orvane-updater launch` starts 1.0 and queues 2.0, made by
# the patch from 1.0; a second `launch` promotes 2.0 and starts it. Then a later
# release of the updater itself is published, and a third `launch` brings the base
# folder's updater to it; `uninstall` removes it all. Pass a folder to keep the
# home there.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# The release build is self-contained: the libraries Debian ships no static
# archive of come from scripts/libs.sh (built once, then cached).
ORVANE_LIB_PREFIX=$(./scripts/libs.sh linux-static)
export ORVANE_LIB_PREFIX
# A tree configured before the release build was self-contained keeps the shared
# libraries it found then: it starts afresh.
if [[ -f build/release/CMakeCache.txt ]] && ! grep -q '^ORVANE_STATIC:BOOL=ON' build/release/CMakeCache.txt; then
  rm build/release/CMakeCache.txt
fi
cmake --preset release >/dev/null
# Only what the demo runs: the tests and benchmarks are the test command's.
cmake --build --preset release --target orvane-updater orvane-updater-next orvane-publish orvane-state
# What ships needs nothing but glibc (the release build's own test).
echo "orvane-updater needs:"
./scripts/check-needed.sh build/release/src/cmd/orvane-updater/orvane-updater | sed 's/^/   /'

bin=build/release
publish=$PWD/$bin/tools/orvane-publish/orvane-publish
updater=$PWD/$bin/src/cmd/orvane-updater/orvane-updater
state_tool=$PWD/$bin/tools/orvane-state/orvane-state
app=org.tarnwick.orvane
channel=linux-amd64

home=$(realpath "${1:-$(mktemp -d /tmp/orvane-demo.XXXXXX)}")
mkdir -p "$home"
export HOME=$home XDG_STATE_HOME=$home/.local/state XDG_DATA_HOME=$home/.local/share \
       XDG_CONFIG_HOME=$home/.config
unset ORVANE_DATA_DIRECTORY ORVANE_UPDATER_SENTRY SENTRY_DSN ORVANE_CA_BUNDLE
base=$XDG_DATA_HOME/Tarnwick/Orvane
log=$XDG_STATE_HOME/Tarnwick/Orvane/logs/updater.txt
work=$home/publisher
channel_root=$work/channel
runs=$home/orvane-runs.txt
mkdir -p "$channel_root"

step() { printf '\n== %s\n' "$*"; }

# The log lines written since the last call, as "[level] message", with the
# error when one is attached.
log_seen=0
show_log() {
  [[ -f $log ]] || return 0
  python3 - "$log" "$log_seen" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
for line in lines[int(sys.argv[2]):]:
    try:
        entry = json.loads(line)
    except ValueError:
        continue
    text = f"   [{entry.get('level', '?')}] {entry.get('message', '')}"
    if "error" in entry:
        text += f" (error: {entry['error']})"
    print(text)
PY
  log_seen=$(wc -l <"$log")
}

# Waits until the application has recorded its `count`th run of `version`.
wait_for_run() {
  for _ in $(seq 50); do
    (($(grep -c "^Orvane $1 started" "$runs" 2>/dev/null) >= $2)) && return 0
    sleep 0.2
  done
  echo "   (Orvane $1 did not record run number $2)"
  return 1
}

# Runs the updater (at info level) and shows the log lines it wrote. A failure is
# shown with its exit status (and standard error when the log got nothing) and
# counted: the demo goes on where it can and fails at its end.
failures=0
updater_step() {
  local before=$log_seen status
  set +e
  "$@" --log-level info 2>"$work/updater-stderr.txt"
  status=$?
  set -e
  show_log
  if ((status != 0)); then
    echo "   exit status $status"
    if ((log_seen == before)); then tail -n 5 "$work/updater-stderr.txt" | sed 's/^/   /'; fi
    failures=$((failures + 1))
  fi
  return $status
}

# A sample application: a start script that records its runs, a data file that
# mostly stays the same from version to version (so that a patch is much smaller
# than the archive), notes, an empty plug-in folder and a link.
make_build() {
  local version=$1 dir=$2
  mkdir -p "$dir/lib" "$dir/share/orvane/plugins"
  cat >"$dir/Orvane" <<APP
#!/bin/sh
here=\$(cd "\$(dirname "\$0")" && pwd)
echo "Orvane $version started in \$here, reading \$(wc -c <"\$here/lib/orvane-data.bin") bytes of data" >>"\$HOME/orvane-runs.txt"
APP
  chmod 755 "$dir/Orvane"
  # 1 MiB of fixed data, then a part of its own for this version.
  head -c 1048576 /dev/zero | tr '\0' 'o' >"$dir/lib/orvane-data.bin"
  for i in $(seq 2000); do echo "Orvane $version data line $i"; done >>"$dir/lib/orvane-data.bin"
  printf 'Orvane %s\nA sample application for the updater demo.\n' "$version" >"$dir/share/orvane/about.txt"
  ln -sfn share/orvane/about.txt "$dir/ABOUT"
}

step "Serving the channel $channel_root"
"$publish" serve "$channel_root" --port 0 --quiet >"$work/serve.txt" &
serve_pid=$!
trap 'kill "$serve_pid" 2>/dev/null || true' EXIT
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^Serving .* at \(http:[^ ]*\)\/$/\1/p' "$work/serve.txt")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { echo "orvane-publish serve did not start"; exit 1; }
cat "$work/serve.txt"
export ORVANE_UPDATER_SERVER_URL=$url ORVANE_CHANNEL=$channel ORVANE_UPDATER_CHANNEL=$channel

step "Building the sample application, versions 1.0 and 2.0"
make_build 1.0 "$work/builds/1.0"
make_build 2.0 "$work/builds/2.0"
(cd "$work/builds/1.0" && find . | sort | sed 's/^/   /')

# The updater updates itself from the same server at every launch: its own build
# is published too, at the version it is, so that it finds itself up to date. Its
# version is ORVANE_VERSION, or its revision when that is empty (as --version says).
# What is published is what runs: the stripped executable (its debug information
# stays in the build folder as orvane-updater.debug).
updater_version=$(sed -n 's/^ORVANE_VERSION:[A-Z]*=//p' $bin/CMakeCache.txt)
[[ -n $updater_version ]] ||
  updater_version=$("$updater" --version | sed -n 's/^.* version \([^ ]*\) built at .*$/\1/p')
mkdir -p "$work/builds/updater"
cp "$updater" "$work/builds/updater/orvane-updater"
updater=$work/builds/updater/orvane-updater
step "orvane-publish release (the updater's own build, $updater_version)"
"$publish" release "$channel_root" org.tarnwick.orvane-updater "$channel" "$updater_version" \
  "$work/builds/updater" --base-url "$url"

step "orvane-publish release: $app 1.0"
"$publish" release "$channel_root" "$app" "$channel" 1.0 "$work/builds/1.0" --base-url "$url"
echo "   latest answer:"
sed 's/^/   /' "$channel_root/api/v1/updater/apps/$app/channels/$channel/latest"

step "orvane-updater install (server $url, channel $channel)"
if ! updater_step "$updater" install; then
  echo "orvane-updater install failed: the rest of the demo needs an installation"
  exit 1
fi
wait_for_run 1.0 1 || failures=$((failures + 1))
echo "   base folder: $(ls "$base" | tr '\n' ' ')"
"$state_tool" "$base" show 2>/dev/null | tail -n 1 | sed 's/^/   /'

step "orvane-publish release: $app 2.0"
"$publish" release "$channel_root" "$app" "$channel" 2.0 "$work/builds/2.0"

# The shortcuts start the updater that install copied into the base folder.
launcher=$updater
[[ -x $base/orvane-updater ]] && launcher=$base/orvane-updater

step "orvane-updater launch: starts 1.0, then prepares 2.0 and queues it for the next launch"
updater_step "$launcher" launch || true
wait_for_run 1.0 2 || failures=$((failures + 1))
echo "   base folder: $(ls "$base" | tr '\n' ' ')"
"$state_tool" "$base" show 2>/dev/null | tail -n 1 | sed 's/^/   /'

step "orvane-updater launch again: 2.0 becomes current and runs"
updater_step "$launcher" launch || true
wait_for_run 2.0 1 || failures=$((failures + 1))
echo "   base folder: $(ls "$base" | tr '\n' ' ')"
"$state_tool" "$base" show 2>/dev/null | tail -n 1 | sed 's/^/   /'

# A later release of the updater itself (the same sources, built as
# orvane-updater-next with another version); the next launch brings the base
# folder's copy to it, by the patch orvane-publish made from the previous release.
next_version=$(sed -n 's/^ORVANE_NEXT_UPDATER_VERSION:[A-Z]*=//p' $bin/CMakeCache.txt)
mkdir -p "$work/builds/updater-next"
cp "$bin/src/cmd/orvane-updater/orvane-updater-next" "$work/builds/updater-next/orvane-updater"
step "orvane-publish release (the updater's own build, $next_version)"
"$publish" release "$channel_root" org.tarnwick.orvane-updater "$channel" "$next_version" \
  "$work/builds/updater-next"
echo "   before: $("$launcher" --version | head -n 1)"

step "orvane-updater launch: starts 2.0, then updates the updater itself"
updater_step "$launcher" launch || true
wait_for_run 2.0 2 || failures=$((failures + 1))
after=$("$launcher" --version | head -n 1)
echo "   after:  $after"
[[ $after == *"version SNAPSHOT-next "* || $after == *"-next built at"* ]] || {
  echo "   (the base folder's updater was not replaced)"
  failures=$((failures + 1))
}
echo "   base folder: $(ls "$base" | tr '\n' ' ')"

step "What the application recorded ($runs)"
sed 's/^/   /' "$runs"

step "orvane-updater uninstall (the menu entry's \"Uninstall\" action runs the same)"
updater_step "$launcher" uninstall || true
echo "   what is left of Orvane in $home:"
(cd "$home" && find .local .config -path '*Tarnwick*' -o -name '*rvane*' | sort | sed 's/^/   /')
if ((failures > 0)); then
  step "Steps that failed: $failures (see above); the home folder $home keeps what was done"
  exit 1
fi
step "Done: the home folder $home keeps the channel, the installation and the log ($log)"
