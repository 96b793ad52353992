#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Draws the watermark, renders the icon sizes from kanvo.svg and synthesises the shutter
# click, all from scratch. The outputs are committed under resources/; run this again only
# to change them. Needs: imagemagick, librsvg2-bin, sox, lame.
set -euo pipefail
cd "$(dirname "$0")/../resources"

# Watermark: 600x200, a dark plate with a brush-stroke wave and three paint dots.
convert -size 600x200 xc:'#1d2233' \
  -fill none -stroke '#f4d35e' -strokewidth 18 \
  -draw "path 'M 40,140 C 120,40 200,40 280,120 S 440,200 560,60'" \
  -stroke none -fill '#ee6c4d' -draw "circle 120,150 120,128" \
  -fill '#3d5a80' -draw "circle 300,60 300,40" \
  -fill '#98c1d9' -draw "circle 470,150 470,132" \
  -quality 92 Watermark.jpg

# Icon: kanvo.svg (a rounded square with the same motif) is the source; the hicolor
# PNG sizes are rendered from it.
for size in 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" kanvo.svg -o "kanvo-$size.png"
done

# Shutter click: two short filtered noise bursts (curtain open, curtain close).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -c 1 "$tmp/a.wav" synth 0.025 whitenoise fade t 0 0.025 0.02 highpass 1500 gain -6
sox -n -r 44100 -c 1 "$tmp/gap.wav" trim 0 0.06
sox -n -r 44100 -c 1 "$tmp/b.wav" synth 0.035 whitenoise fade t 0 0.035 0.03 bandpass 2500 1000h gain -8
sox "$tmp/a.wav" "$tmp/gap.wav" "$tmp/b.wav" "$tmp/click.wav" pad 0 0.1
lame --quiet -b 64 "$tmp/click.wav" ShutterClick.mp3
