#!/usr/bin/env bash
# Draws the six demo-mode face pictures (flat avatars, 512 x 512 JPEG) into demo_faces/.
# Each carries the face-frame comment the dashboard writes when a user frames a face.
# Needs Debian's imagemagick. Usage: tools/make_demo_faces.sh
set -euo pipefail
cd "$(dirname "$0")/.."
CONVERT=${CONVERT:-/usr/bin/convert}
mkdir -p demo_faces

# safe key | background | skin | hair | shirt
faces=(
  "10_10_21_10_1|#2d4a6b|#f1c9a5|#3b2414|#c0392b"
  "10_10_21_10_2|#4b3d6e|#8d5524|#101010|#16a085"
  "10_10_19_78_1|#375a3c|#e0ac69|#a0522d|#2c3e50"
  "10_10_19_78_2|#6b3b2d|#ffdbac|#d4a017|#8e44ad"
  "10_10_19_78_3|#2f4f4f|#c68642|#2b1b0e|#d35400"
  "10_10_22_30_1|#55456b|#f5d0b0|#7f7f7f|#2980b9"
)
i=0
for row in "${faces[@]}"; do
  IFS='|' read -r key bg skin hair shirt <<<"$row"
  # Small shifts per face so the frames differ.
  dx=$(( (i % 3) * 14 - 14 )); dy=$(( (i % 2) * 12 ))
  cx=$((256 + dx)); cy=$((210 + dy))
  "$CONVERT" -size 512x512 "xc:$bg" \
    -fill "$shirt" -draw "ellipse $cx,$((cy + 330)) 190,170 180,360" \
    -fill "$skin" -draw "rectangle $((cx - 40)),$((cy + 90)) $((cx + 40)),$((cy + 170))" \
    -fill "$hair" -draw "ellipse $cx,$((cy - 30)) 122,110 180,360" \
    -fill "$skin" -draw "ellipse $cx,$((cy + 10)) 105,125 0,360" \
    -fill "$hair" -draw "ellipse $cx,$((cy - 80)) 108,50 180,360" \
    -fill '#ffffff' -draw "ellipse $((cx - 38)),$cy 16,11 0,360" -draw "ellipse $((cx + 38)),$cy 16,11 0,360" \
    -fill '#222222' -draw "circle $((cx - 38)),$cy $((cx - 31)),$cy" -draw "circle $((cx + 38)),$cy $((cx + 45)),$cy" \
    -stroke '#7a3b2e' -strokewidth 6 -fill none -draw "arc $((cx - 40)),$((cy + 40)) $((cx + 40)),$((cy + 85)) 20,160" \
    -strip -quality 72 -sampling-factor 4:2:0 \
    -set comment "$(python3 -c "print('tsq-frame:%.4f,%.4f,%.4f,%.4f' % (($cx-135)/512, ($cy-145)/512, 270/512, 300/512))")" \
    "demo_faces/$key.jpg"
  i=$((i + 1))
done
ls -l demo_faces
