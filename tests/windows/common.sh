# Shared by the Windows test scripts (sourced). They set `wine`, `wineserver`,
# `publish`, `work`, `channel` and WINEPREFIX and define `fail` before calling these.

# Makes the Wine prefix and sets where the updater keeps things in it: profile,
# base (the installation), log, and runs (the file the sample application records
# its starts in, also handed to it as ORVANE_SAMPLE_RUNS).
make_prefix() {
  "$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot"
  "$wineserver" --wait
  local user
  user=$(ls "$WINEPREFIX/drive_c/users" | grep -vx Public | head -n 1)
  profile=$WINEPREFIX/drive_c/users/$user
  base=$profile/AppData/Local/Programs/Tarnwick/Orvane
  log=$profile/AppData/Local/Tarnwick/Orvane/logs/updater.txt
  runs=$work/runs.txt
  # Wine maps Z: to /.
  export ORVANE_SAMPLE_RUNS="Z:${runs//\//\\}"
}

# Starts `orvane-publish serve` on a loopback port over $work/channel and points the
# updater at it: sets channel_root, serve_pid and url.
serve_channel() {
  channel_root=$work/channel
  mkdir -p "$channel_root"
  "$publish" serve "$channel_root" --port 0 --quiet >"$work/serve.txt" &
  serve_pid=$!
  url=
  for _ in $(seq 100); do
    url=$(sed -n 's/^Serving .* at \(http:[^ ]*\)\/$/\1/p' "$work/serve.txt")
    [[ -n $url ]] && break
    sleep 0.1
  done
  [[ -n $url ]] || fail "orvane-publish serve did not start"
  export ORVANE_UPDATER_SERVER_URL=$url ORVANE_CHANNEL=$channel ORVANE_UPDATER_CHANNEL=$channel
}

# Waits up to 30 s for process `pid` to end, then reaps it: fails with `what` when
# it is still there; sets `status` to its exit status.
wait_for_end() {
  local pid=$1 what=$2
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$pid" 2>/dev/null && fail "$what"
  status=0
  wait "$pid" || status=$?
}
