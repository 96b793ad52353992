#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds Kanvo with AddressSanitizer and UndefinedBehaviorSanitizer in its own build folder
# and runs the unit and workflow tests there (the end-to-end ones are not built), in the same
# headless session as scripts/test.sh.
#   scripts/test-sanitized.sh [extra ctest arguments]
#   KANVO_SANITIZE=thread scripts/test-sanitized.sh    # the ThreadSanitizer build instead
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
sanitize="${KANVO_SANITIZE:-address,undefined}"
build="${KANVO_SANITIZE_BUILD_DIR:-$here/build-${sanitize//,/-}}"
targets=(test_platform test_media test_imaging test_runner test_video test_settings test_camera test_camera_button
         test_workflow test_stylize_job test_session test_style_previews test_stylemix test_command_line test_app_window
         gen_core_test kanvo_fake_gen)

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKANVO_WERROR=ON \
  -DKANVO_SANITIZE="$sanitize" -DKANVO_BENCH=OFF >/dev/null
cmake --build "$build" -- -j"$(nproc)" "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- "$here/scripts/headless-session.sh" "$build" -E '_NOT_BUILT$' "$@"
