#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Inside xvfb-run and dbus-run-session: a fresh runtime folder, PulseAudio with a null
# sink, dunst for notifications, then ctest. Everything started here is stopped on exit.
set -euo pipefail
build="$1"; shift
runtime="$(mktemp -d)"
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pulseaudio --kill 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

if command -v pulseaudio >/dev/null; then
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load="module-null-sink sink_name=kanvo_null" \
    --load="module-native-protocol-unix" >"$runtime/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink kanvo_null >/dev/null 2>&1 || true
  # Tests give each process its own runtime folder; the sound server stays reachable.
  export PULSE_SERVER="unix:$runtime/pulse/native"
fi
if command -v dunst >/dev/null; then
  dunst >"$runtime/dunst.log" 2>&1 &
  pids+=($!)
fi

cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
