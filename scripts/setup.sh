#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages Kanvo needs (only when some are missing), configures and
# builds. Usage: scripts/setup.sh [--test] [build-dir]   (default: build)
# Without --test it installs what building and running need; --test adds the tools the
# test suite uses (headless session, movie fixtures, package and metadata checkers).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
with_tests=0
if [ "${1:-}" = "--test" ]; then
  with_tests=1
  shift
fi
build="${1:-$here/build}"

packages=(
  build-essential cmake ninja-build pkg-config ccache git file
  qt6-base-dev qt6-multimedia-dev qt6-svg-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libx264-dev
  libopenblas-dev libzip-dev libpng-dev zlib1g-dev libdeflate-dev libopencv-video-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core
)
test_packages=(
  ffmpeg xvfb xauth dbus dunst pulseaudio imagemagick clang-format
  lintian desktop-file-utils appstream bash-completion
)
[ "$with_tests" -eq 1 ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake_args=(-S "$here" -B "$build" -G Ninja)
[ -n "${KANVO_WERROR:-}" ] && cmake_args+=(-DKANVO_WERROR="$KANVO_WERROR")
cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build" -- -j"$(nproc)"
