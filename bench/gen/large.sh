#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmark of the style tool on large pictures: for each size, gen's time (by the clock and
# processor time) per megapixel and its peak resident memory with the default memory budget,
# as ratios against the smallest size measured; and, where the whole-picture pass fits this
# machine's memory, the same picture run whole (KANVO_GEN_MEMORY above its need) as the
# reference of the banded pass. Prints the processor, gen's path and the pass each run took.
#
#   bench/gen/large.sh [BUILD_DIR] [MODEL.npz]
#
# KANVO_BENCH_MP picks the sizes in megapixels (default "8 40 60 100 250"). The scratch
# files go to the user's cache folder as in real use: the largest size needs about 25 GB
# free there. Needs ffmpeg (to make the pictures) and GNU time.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
gen=$build/libexec/kanvo/gen
[ -x "$gen" ] || { echo "error: $gen not built (cmake --build $build --target gen)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "error: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "error: ffmpeg is needed to make the pictures" >&2; exit 1; }
model=${2:-$root/../shared/models/udnie.npz}
[ -f "$model" ] || { echo "error: no model at $model" >&2; exit 1; }
source_picture=$root/../shared/testdata/houses_320x240.png

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')" \
    "(family $(grep -m1 'cpu family' /proc/cpuinfo | cut -d: -f2 | tr -d ' '), model $(grep -m1 '^model[[:space:]]*:' /proc/cpuinfo | cut -d: -f2 | tr -d ' ')), $(nproc) threads"
avail_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)

# size in megapixels -> width x height (3:2 pictures, 20000x12500 at 250)
dims() {
    case $1 in
        250) echo "20000 12500" ;;
        *) awk -v mp="$1" 'BEGIN { w = int(sqrt(mp * 1e6 * 1.5) / 4) * 4; h = int(mp * 1e6 / w / 4) * 4; print w, h }' ;;
    esac
}

# run LABEL PICTURE [VAR=VALUE...]: prints "label seconds cpu-seconds peak-kb pass"
run() {
    label=$1 picture=$2
    shift 2
    env "$@" KANVO_GEN_PROFILE=1 /usr/bin/time -f "%e %U %S %M" -o "$work/time" \
        "$gen" --gpu gpu0 --out "$model" --model "$work/out.png" "$picture" >/dev/null 2>"$work/err" ||
        { echo "error: gen failed on $label:" >&2; cat "$work/err" >&2; exit 1; }
    pass=$(grep -q 'banded pass [0-9]*x' "$work/err" && sed -n 's/.*in bands of \([0-9]*\) rows, outputs kept in \([a-z ]*\):.*/banded, bands of \1 rows, kept in \2/p' "$work/err" || echo whole)
    set -- $(cat "$work/time")
    echo "$label $1 $(echo "$2 $3" | awk '{print $1 + $2}') $4 $pass"
}

echo "path: $(KANVO_GEN_PROFILE=1 "$gen" --gpu gpu0 --out "$model" --model "$work/p.png" "$source_picture" 2>&1 >/dev/null | sed -n 's/^profile: path //p')"
printf '%-8s %-12s %9s %9s %9s %9s %9s  %s\n' size pass-kind "s/MP" "cpu s/MP" "peak MB" "s/MP x" "peak x" pass
first_spm=""
for mp in ${KANVO_BENCH_MP:-8 40 60 100 250}; do
    set -- $(dims "$mp")
    w=$1 h=$2
    picture=$work/$mp.png
    ffmpeg -loglevel error -y -i "$source_picture" -vf "scale=$w:$h,noise=alls=20:allf=t" -frames:v 1 "$picture"
    pixels=$((w * h))
    for kind in default whole; do
        if [ $kind = whole ]; then
            [ "$last_pass" != whole ] || continue
            # The whole pass needs about 155 bytes a pixel; only where that fits twice over.
            need_kb=$((pixels * 155 / 1024 + 32768))
            [ "$pixels" -le 40000000 ] && [ $((need_kb * 2)) -lt "$avail_kb" ] || continue
            line=$(run "$mp" "$picture" KANVO_GEN_MEMORY=1000G)
        else
            line=$(run "$mp" "$picture")
        fi
        set -- $line
        last_pass=$5
        spm=$(echo "$2 $pixels" | awk '{printf "%.3f", $1 / ($2 / 1e6)}')
        cspm=$(echo "$3 $pixels" | awk '{printf "%.3f", $1 / ($2 / 1e6)}')
        mb=$(( $4 / 1024 ))
        [ -n "$first_spm" ] || { first_spm=$spm; first_mb=$mb; }
        shift 4
        printf '%-8s %-12s %9s %9s %9s %9s %9s  %s\n' "${w}x$h" $kind "$spm" "$cspm" "$mb" \
            "$(echo "$spm $first_spm" | awk '{printf "%.2f", $1 / $2}')" \
            "$(echo "$mb $first_mb" | awk '{printf "%.2f", $1 / $2}')" "$*"
    done
done
echo "s/MP x, peak x: against the first row (the smallest size with the default budget)"
