#!/bin/sh
# Benchmark of the style tool against PyTorch running the same network on the same weights
# and pictures, in one run. Prints the ratios PyTorch-inference-time / gen-whole-run-time,
# gen's fixed overhead at 0.4 MP and its peak memory at 3840x2160.
#
#   bench/gen/run.sh [BUILD_DIR] [MODEL.npz]
#
# BUILD_DIR defaults to build/ beside this script's project; MODEL to the shared udnie
# style, or a random-weight model made with gen-mkmodel when the shared models are absent.
# Installs python3-torch (Debian) when it is missing; nothing else here downloads.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
gen=$build/libexec/kanvo/gen
[ -x "$gen" ] || { echo "error: $gen not built (cmake --build $build --target gen)" >&2; exit 1; }

# Debian's interpreter, where python3-torch lands (not whatever python3 comes first in PATH).
py=/usr/bin/python3
[ -x "$py" ] || py=python3
if ! "$py" -c 'import torch, numpy' 2>/dev/null; then
    echo "installing python3-torch for the benchmark..."
    if [ "$(id -u)" = 0 ]; then apt-get install -y --no-install-recommends python3-torch python3-numpy >/dev/null
    else sudo apt-get install -y --no-install-recommends python3-torch python3-numpy >/dev/null; fi
fi
command -v convert >/dev/null || { echo "error: ImageMagick's convert is needed to make the pictures" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

model=${2:-$root/../shared/models/udnie.npz}
if [ ! -f "$model" ]; then
    model=$work/random.npz
    "$build/tests/gen-mkmodel" --seed 1 "$model"
fi

source_picture=$root/../shared/testdata/houses_320x240.png
for size in 320x240 640x480 1152x864 730x548 3840x2160; do
    if [ -f "$source_picture" ]; then
        convert "$source_picture" -resize "$size!" -depth 8 "$work/$size.png"
    else
        convert -size "$size" plasma:fractal -seed 1 -depth 8 "$work/$size.png"
    fi
    convert "$work/$size.png" -depth 8 "rgb:$work/$size.rgb"
done

exec "$py" "$here/bench.py" "$gen" "$model" "$work"
