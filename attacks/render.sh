#!/bin/sh
# render.sh OUT.png: the client's word and gateway forms the engine leaves
# unmarked, as a monospace terminal font (DejaVu Sans Mono) draws them.
set -eu
out=${1:-/tmp/atk36r-render.png}
txt=$(mktemp)
{
  printf 'client own:  Certificate:\n'
  printf 'gateway, r:    Ce\311\276tificate:      (U+027E)\n'
  printf 'gateway, t:    Cer\312\210ificate:      (U+0288)\n'
  printf 'gateway, c:    Certifi\306\210ate:      (U+0188)\n'
  printf 'gateway, caps: CERTIFICATE:\n'
  printf 'client own:  ChangePassword:\n'
  printf 'gateway, r:    ChangePasswo\311\276d:   (U+027E)\n'
} >"$txt"
convert -background white -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf \
  -pointsize 30 label:@"$txt" "$out"
rm -f "$txt"
echo "$out"
