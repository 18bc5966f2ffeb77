#!/usr/bin/env bash
# Shows what the updater does today, in a throw-away home folder: a base folder with
# version 1.0 installed and version 2.0 ready; `orvane-updater launch` promotes 2.0,
# removes 1.0 and starts the application. Pass a folder to keep the home there.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

bin=build/release
home=${1:-$(mktemp -d /tmp/orvane-demo.XXXXXX)}
export HOME=$home XDG_STATE_HOME=$home/.local/state XDG_DATA_HOME=$home/.local/share \
       XDG_CONFIG_HOME=$home/.config
unset ORVANE_DATA_DIRECTORY ORVANE_UPDATER_SENTRY SENTRY_DSN
base=$XDG_DATA_HOME/Tarnwick/Orvane

# A sample application: each version says who it is.
make_build() {
  mkdir -p "$2"
  cat >"$2/Orvane" <<APP
#!/bin/sh
echo "Orvane $1 started in \$(pwd)" >>"$home/orvane-runs.txt"
APP
  chmod +x "$2/Orvane"
}

echo "== Preparing $base: 1.0 current, 2.0 ready"
make_build 1.0 "$base/staging"
$bin/tools/orvane-state/orvane-state "$base" queue 1.0 "$base/staging"
$bin/tools/orvane-state/orvane-state "$base" promote
make_build 2.0 "$base/staging"
$bin/tools/orvane-state/orvane-state "$base" queue 2.0 "$base/staging"
$bin/tools/orvane-state/orvane-state "$base" show 2>/dev/null | tail -n 1
ls "$base"

echo "== orvane-updater launch --log-level info"
set +e
$bin/src/cmd/orvane-updater/orvane-updater launch --log-level info 2>/dev/null
status=$?
set -e
sleep 1
echo "exit status: $status (upgrading after the launch is not part of this build yet)"
echo "== The base folder now"
ls "$base"
$bin/tools/orvane-state/orvane-state "$base" show 2>/dev/null | tail -n 1
echo "== What the application recorded"
cat "$home/orvane-runs.txt"
echo "== The log ($XDG_STATE_HOME/Tarnwick/Orvane/logs/updater.txt)"
cat "$XDG_STATE_HOME/Tarnwick/Orvane/logs/updater.txt"
