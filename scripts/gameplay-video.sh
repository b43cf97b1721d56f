# Sourced by scripts/run, scripts/run-recall and the clip tests: make_gameplay_video <video> <ground truth>
# writes a gameplay-like video (a moving test picture over quiet background noise, with loud,
# visually busy bursts at known times) and the list of those bursts, unless both files are
# already there for the same settings. The noise is seeded, so the same settings give the same
# video on every run. The settings, with their defaults (the 10-minute test video):
#   GAMEPLAY_SEED=1216  GAMEPLAY_DURATION=600  GAMEPLAY_SIZE=640x360  GAMEPLAY_RATE=30
#   GAMEPLAY_BURSTS="45 140 235 330 425 520"   (each burst as its start in whole seconds, lasting
#                                               5 seconds, or as start-end: "95-102 250-258")
#   GAMEPLAY_BACKGROUND=pink:0.04  GAMEPLAY_BURST_NOISE=white:0.9
#                                  (the colour of anoisesrc and its amplitude, of the quiet
#                                   background and of the bursts' sound)
#   GAMEPLAY_QUICK=                (1: the same settings encoded in about a third of the time, as a
#                                   larger file: x264's ultrafast preset and the fast AAC coder; the
#                                   test videos of the clip checks, which only the program reads)
GAMEPLAY_BURST_SECONDS=5

# "start end" of one burst setting.
gameplay_burst_bounds() {
  case "$1" in
    *-*) echo "${1%-*} ${1#*-}" ;;
    *) echo "$1 $(($1 + GAMEPLAY_BURST_SECONDS))" ;;
  esac
}

gameplay_ground_truth() {
  local video=$1 seed=$2 duration=$3 sep="" i=0 burst start end
  echo "{\"source_filename\": \"$(basename "$video")\", \"duration_sec\": $duration.0, \"seed\": $seed, \"highlights\": ["
  for burst in $4; do
    i=$((i + 1))
    read -r start end <<<"$(gameplay_burst_bounds "$burst")"
    printf '%s  {"id": "burst-%d", "start_sec": %d.0, "end_sec": %d.0}' "$sep" "$i" "$start" "$end"
    sep=$',\n'
  done
  printf '\n]}\n'
}

make_gameplay_video() {
  local video=$1 truth=$2 enable="" burst start end
  local seed=${GAMEPLAY_SEED:-1216} duration=${GAMEPLAY_DURATION:-600}
  local size=${GAMEPLAY_SIZE:-640x360} rate=${GAMEPLAY_RATE:-30}
  local bursts=${GAMEPLAY_BURSTS:-"45 140 235 330 425 520"}
  local background=${GAMEPLAY_BACKGROUND:-pink:0.04} burst_noise=${GAMEPLAY_BURST_NOISE:-white:0.9}
  local video_encoding="-preset veryfast" audio_encoding=""
  [ "${GAMEPLAY_QUICK:-}" = 1 ] && video_encoding="-preset ultrafast" audio_encoding="-aac_coder fast"
  local expected
  expected=$(gameplay_ground_truth "$video" "$seed" "$duration" "$bursts")
  # Other sounds are other videos: the settings that are not the defaults are part of the truth.
  [ "$background" != pink:0.04 ] || [ "$burst_noise" != white:0.9 ] &&
    expected="${expected%\}}, \"background\": \"$background\", \"burst_noise\": \"$burst_noise\"}"
  # So is the quicker encoding: a video made the other way is made again.
  [ "${GAMEPLAY_QUICK:-}" = 1 ] && expected="${expected%\}}, \"encoding\": \"quick\"}"
  [ -s "$video" ] && [ -s "$truth" ] && [ "$(cat "$truth")" = "$expected" ] && return 0
  for burst in $bursts; do
    read -r start end <<<"$(gameplay_burst_bounds "$burst")"
    enable+="${enable:++}between(t,$start,$end)"
  done
  echo "Generating the test video $video (seed $seed, $duration s, bursts at $bursts)"
  # One encoding thread: the same settings give the same bytes.
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=$size:rate=$rate:duration=$duration" \
    -f lavfi -i "anoisesrc=color=${background%:*}:amplitude=${background#*:}:sample_rate=48000:duration=$duration:seed=$seed" \
    -f lavfi -i "anoisesrc=color=${burst_noise%:*}:amplitude=${burst_noise#*:}:sample_rate=48000:duration=$duration:seed=$((seed + 1))" \
    -filter_complex "[0:v]noise=alls=90:allf=t+u:all_seed=$seed:enable='$enable',hue=h=t*97:s=3:enable='$enable',negate=enable='$enable'[v];\
[2:a]volume='if($enable,1,0)':eval=frame[burst];[1:a][burst]amix=inputs=2:normalize=0[a]" \
    -map "[v]" -map "[a]" -c:v libx264 $video_encoding -threads 1 -pix_fmt yuv420p -c:a aac $audio_encoding -b:a 128k \
    -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "$video.tmp.mp4"
  mv "$video.tmp.mp4" "$video"
  echo "$expected" >"$truth"
}
