# Sourced by scripts/run and scripts/run-recall: make_gameplay_video <video> <ground truth>
# writes a 10-minute gameplay-like video (a moving test picture over quiet background noise,
# with loud, visually busy bursts of 5 seconds at known times) and the list of those bursts,
# unless both files are already there.
GAMEPLAY_BURSTS=(45 140 235 330 425 520)

make_gameplay_video() {
  local video=$1 truth=$2 enable="" t
  [ -s "$video" ] && [ -s "$truth" ] && return 0
  for t in "${GAMEPLAY_BURSTS[@]}"; do enable+="${enable:++}between(t,$t,$((t + 5)))"; done
  echo "Generating the test video $video"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=640x360:rate=30:duration=600" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.04:sample_rate=48000:duration=600" \
    -f lavfi -i "anoisesrc=color=white:amplitude=0.9:sample_rate=48000:duration=600" \
    -filter_complex "[0:v]noise=alls=90:allf=t+u:enable='$enable',hue=h=t*97:s=3:enable='$enable',negate=enable='$enable'[v];\
[2:a]volume='if($enable,1,0)':eval=frame[burst];[1:a][burst]amix=inputs=2:normalize=0[a]" \
    -map "[v]" -map "[a]" -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k "$video.tmp.mp4"
  mv "$video.tmp.mp4" "$video"
  {
    echo "{\"source_filename\": \"$(basename "$video")\", \"duration_sec\": 600.0, \"highlights\": ["
    local sep="" i
    for i in "${!GAMEPLAY_BURSTS[@]}"; do
      t=${GAMEPLAY_BURSTS[$i]}
      printf '%s  {"id": "burst-%d", "start_sec": %d.0, "end_sec": %d.0}' "$sep" $((i + 1)) "$t" $((t + 5))
      sep=$',\n'
    done
    printf '\n]}\n'
  } >"$truth"
}
