#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Kanvo with its tests (installing what is missing) and runs every test inside a
# private headless desktop session: Xvfb, a session bus, a PulseAudio null sink and dunst.
#   scripts/test.sh [extra ctest arguments]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KANVO_BUILD_DIR:-$here/build}"
KANVO_WERROR="${KANVO_WERROR:-ON}" "$here/scripts/setup.sh" --test "$build"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- "$here/scripts/headless-session.sh" "$build" "$@"
