#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmark of the style tool against PyTorch running the same network on the same weights
# and pictures, in one run. Prints the processor, its measured FMA peak and gen's paths; the
# ratios PyTorch-inference-time / gen-whole-run-time from 320x240 to 3840x2160 for the float
# path and gen's own (bfloat16 products where the processor has them); each layer's rate at
# 1920x1080 against the peak; gen's fixed overhead at 0.4 MP and its peak memory at 3840x2160.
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
for size in 320x240 640x480 730x548 1920x1080 3840x2160; do
    if [ -f "$source_picture" ]; then
        # Enlarged, the synthetic scene is flat; grain gives the large sizes a photograph's texture.
        case $size in
            1920x1080|3840x2160) grain="-seed 1 -attenuate 0.4 +noise Gaussian" ;;
            *) grain="" ;;
        esac
        # shellcheck disable=SC2086
        convert "$source_picture" -resize "$size!" $grain -depth 8 "$work/$size.png"
    else
        convert -size "$size" plasma:fractal -seed 1 -depth 8 "$work/$size.png"
    fi
    convert "$work/$size.png" -depth 8 "rgb:$work/$size.rgb"
done

peak=$("$build/bench/gen-fma-peak")
exec "$py" "$here/bench.py" "$gen" "$model" "$work" "$peak"
