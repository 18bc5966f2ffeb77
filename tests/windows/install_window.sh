#!/usr/bin/env bash
# The Windows updater's install window under Wine, on an X server of the test's own
# (run inside xvfb-run), driven by real key presses: with nothing published the
# error dialog shows the failure and closing it ends the program with status 1;
# then the window opens with the executable's icon and without a maximize box,
# "Install now" installs and starts the application, and closing the window ends
# the program with status 0.
#
#   install_window.sh <wine64> <orvane-publish (Linux)> <orvane-updater.exe> <sample app .exe>
set -euo pipefail
source "$(dirname "$0")/common.sh"

wine=$1 publish=$2 updater_exe=$3 app_exe=$4
app=org.tarnwick.orvane
channel=windows-amd64
[[ -n ${DISPLAY:-} ]] || { echo "no DISPLAY: run under xvfb-run"; exit 1; }

work=$(mktemp -d /tmp/orvane-windows-window.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset ORVANE_DATA_DIRECTORY ORVANE_UPDATER_SENTRY SENTRY_DSN ORVANE_CA_BUNDLE
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=wineserver

serve_pid= updater_pid=
finish() {
  local status=$?
  [[ -n $updater_pid ]] && kill "$updater_pid" 2>/dev/null
  [[ -n $serve_pid ]] && kill "$serve_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null || true
  if ((status == 0)); then rm -rf "$work"; else echo "(kept $work)"; fi
}
trap finish EXIT

fail() {
  echo "FAILED: $*"
  [[ -f ${log:-} ]] && tail -n 30 "$log"
  exit 1
}

make_prefix

build=$work/build/1.0
mkdir -p "$build" "$work/updater"
cp "$app_exe" "$build/Orvane.exe"
echo 1.0 >"$build/version.txt"
cp "$updater_exe" "$work/updater/orvane-updater.exe"

serve_channel
version=$("$wine" "$updater_exe" --version 2>/dev/null | sed -n 's/^.* version \([^ ]*\) built at .*$/\1/p' | tr -d '\r')
"$publish" release "$channel_root" org.tarnwick.orvane-updater "$channel" "$version" "$work/updater" \
  --base-url "$url" >/dev/null

# Nothing published yet: the warm-up fails and the error dialog says so over the
# window; closing it ends the program with status 1.
"$wine" "$updater_exe" install --log-level info 2>"$work/stderr.txt" &
updater_pid=$!
dialog=$(timeout 60 xdotool search --sync --onlyvisible --name '^Something went wrong$' | head -n 1) ||
  fail "no error dialog appeared"
xdotool key --window "$dialog" alt+F4 2>/dev/null
wait_for_end "$updater_pid" "closing the error dialog did not end the program"
updater_pid=
((status == 1)) || fail "after the error dialog the program ended with status $status"
grep -q '"Fatal error: ' "$log" || fail "the log has no \"Fatal error\""
echo "error dialog $dialog closed, status 1"

"$publish" release "$channel_root" "$app" "$channel" 1.0 "$build" --base-url "$url" >/dev/null
"$wine" "$updater_exe" install --log-level info 2>"$work/stderr.txt" &
updater_pid=$!

window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Orvane Setup' | head -n 1) ||
  fail "no window named \"Orvane Setup\" appeared"
echo "window $window: $(xdotool getwindowname "$window")"

# Wine hands the window's icons to the X server: the executable's icon group.
xprop -id "$window" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) = ' || fail "the window has no icon"
# The functions Wine offers the window manager follow the window's style: no
# maximize (MWM_FUNC_MAXIMIZE, 0x10), but close (MWM_FUNC_CLOSE, 0x20).
hints=$(xprop -id "$window" _MOTIF_WM_HINTS | sed -n 's/^.*= //p')
functions=$(echo "$hints" | cut -d, -f2 | tr -d ' ')
[[ -n $functions ]] || fail "no window manager hints: $hints"
((functions & 0x10)) && fail "the window can be maximized (hints $hints)"
((functions & 0x20)) || fail "the window cannot be closed (hints $hints)"
echo "window manager functions: $functions"

# "Install now" is the window's only control, and has the focus.
xdotool windowactivate --sync "$window" 2>/dev/null || true
xdotool key --window "$window" space 2>/dev/null
for _ in $(seq 300); do
  grep -q '^Orvane 1.0 started in ' "$runs" 2>/dev/null && break
  sleep 0.2
done
grep -q '^Orvane 1.0 started in ' "$runs" 2>/dev/null || fail "Install now did not install and start Orvane"
[[ -f $base/app-1.0/Orvane.exe ]] || fail "no app-1.0 in $base"

# The window stays open once done; closing it ends the program.
kill -0 "$updater_pid" 2>/dev/null || fail "the program ended before its window was closed"
xdotool key --window "$window" alt+F4 2>/dev/null
wait_for_end "$updater_pid" "closing the window did not end the program"
updater_pid=
((status == 0)) || fail "the program ended with status $status: $(tail -n 5 "$work/stderr.txt")"
echo "PASSED"
