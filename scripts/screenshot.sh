#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes docs/screenshot.png: the window, under a private Xvfb, showing a picture stylized
# with the first installed style. Run after building; needs xvfb, x11-utils, imagemagick.
#   scripts/screenshot.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
kanvo="$build/bin/kanvo"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A scene to paint: the shared test picture when it is there, else ImageMagick's own.
picture="$work/houses.png"
if [ -f "$here/../shared/testdata/houses_320x240.png" ]; then
  cp "$here/../shared/testdata/houses_320x240.png" "$picture"
else
  convert -size 320x240 plasma:fractal "$picture"
fi

# A private home, so the screenshot shows default settings and no personal styles.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME/Pictures"
mkdir -m 700 "$XDG_RUNTIME_DIR"
style="$("$kanvo" --list-styles | head -n 1)"
shown="$picture"
if [ -n "$style" ]; then
  shown="$("$kanvo" --stylize "$picture" --style "$style" --max-megapixels 0.2 \
    --output-dir "$work/out" 2>/dev/null | tail -n 1)"
fi

# The window alone on a screen of its size, waited for by its title, then captured.
cat >"$work/capture.sh" <<'INNER'
set -euo pipefail
"$1" "$2" &
pid=$!
for _ in $(seq 100); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Kanvo"' && break
  sleep 0.1
done
sleep 1 # let the picture be drawn
import -window root "$3"
kill "$pid"
wait "$pid" 2>/dev/null || true
INNER
xvfb-run -a -s "-screen 0 640x560x24" bash "$work/capture.sh" "$kanvo" "$shown" "$work/shot.png"
convert "$work/shot.png" -strip -colors 192 PNG8:"$here/docs/screenshot.png"
echo "docs/screenshot.png: $(stat -c %s "$here/docs/screenshot.png") bytes"
