#!/usr/bin/env bash
# Runs the camera sandbox (quelda on the simulated devices, the gas plume coming and going)
# for a long time under a sanitizer build, samples quelda's resident memory and open
# descriptors every minute, then checks the sanitizer reports and every recorded event file.
#
#   bench/soak/soak.sh --sanitize address|thread|none --minutes N --out DIR [--build DIR]
#                      [--scene SETTINGS] [--check-only]
#
# --check-only checks the output of an earlier run in DIR again, without running anything.
# --build defaults to build-asan, build-tsan or (none: the plain build, to tell the
# sanitizer's own memory from the camera's) build in the source tree (quelda board_sim_cli
# thermal_core_sim_cli scene_gen simcam_preload gstnvstandins built there).
# Output in DIR: the sandbox's own output (see scripts/camera-sandbox.sh), sanitizer/ (one
# report file per process that reported), samples.csv (minute,rss_kb,fds), summary.txt,
# files.txt (each event file and its verdict). Exit status 1 on any sanitizer report, any
# invalid event file, or a quelda that ended before the time.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
sanitize=""
minutes=60
out=""
build=""
# A plume that the camera calls a threat, for about 120 s in every 250 s (at 9 frames a
# second; the scene counts the frames the camera delivers).
scene="seed=7 plume=120,80,30,10 plume-time=400,1500,150 plume-every=2250"
check_only=0

usage() { awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=$2; shift ;;
    --minutes) minutes=$2; shift ;;
    --out) out=$2; shift ;;
    --build) build=$2; shift ;;
    --scene) scene=$2; shift ;;
    --check-only) check_only=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case "$sanitize" in
  address) build=${build:-$root/build-asan} ;;
  thread) build=${build:-$root/build-tsan} ;;
  none) build=${build:-$root/build} ;;
  *) echo "soak: --sanitize must be address, thread or none" >&2; exit 2 ;;
esac
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || { echo "soak: --minutes must be a whole number above 0" >&2; exit 2; }
[ -n "$out" ] || { echo "soak: --out DIR is required" >&2; exit 2; }
[ -x "$build/bin/quelda" ] || { echo "soak: no quelda in $build/bin" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ "$check_only" = 0 ]; then
  rm -rf "$out/sanitizer" "$out/quelda.pid" "$out/samples.csv" "$out/summary.txt" "$out/files.txt" \
    "$out/quelda.killed"
  mkdir -p "$out/sanitizer"

  # The whole-camera test's configuration: emissions pictures and a short alarm delay.
  printf 'MinEmissionMapInterval = 40\nAlarmDelay = 2\n' > "$out/config-extra.conf"

  # Every sanitized program of the sandbox inherits these; a report becomes a file
  # sanitizer/<tool>.<pid>.
  if [ "$sanitize" = address ]; then
    # The preloaded camera library comes before the sanitizer's runtime.
    export ASAN_OPTIONS="log_path=$out/sanitizer/asan:verify_asan_link_order=0:detect_leaks=1:fast_unwind_on_malloc=0"
    export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="log_path=$out/sanitizer/ubsan:print_stacktrace=1"
    launcher=()
  elif [ "$sanitize" = thread ]; then
    # Racy addresses are not remembered one by one (suppress_equal_addresses=0): with a map race
    # every pixel is one, and the sanitizer's linear search through them stalls the camera.
    # Reports of one pair of stacks are still printed once.
    export TSAN_OPTIONS="log_path=$out/sanitizer/tsan:halt_on_error=0:second_deadlock_stack=1:suppress_equal_addresses=0:suppressions=$here/tsan.supp:print_suppressions=1"
    # GLib's slice allocator hands its objects (GStreamer's buffers among them) from thread
    # to thread behind locks the sanitizer cannot see; taken from malloc, each one starts
    # clean for the sanitizer instead of carrying the last owner's writes.
    export G_SLICE=always-malloc
    # This compiler's ThreadSanitizer cannot map its shadow memory around a randomised layout.
    launcher=(setarch "$(uname -m)" -R)
  else
    launcher=()
  fi

  # The run lasts a little longer than the samples, so that the last one is taken.
  "${launcher[@]}" "$root/scripts/camera-sandbox.sh" --out "$out" --build "$build" \
    --duration $((minutes * 60 + 20)) --private-network --quiet --warmup 10 \
    --config-extra "$out/config-extra.conf" --scene "$scene" > "$out/sandbox.log" 2>&1 &
  sandbox=$!
  stop() { kill -TERM "$sandbox" 2>/dev/null || true; wait "$sandbox" 2>/dev/null || true; }
  trap stop INT TERM

  for _ in $(seq 600); do [ -s "$out/quelda.pid" ] && break; kill -0 "$sandbox" 2>/dev/null || break; sleep 0.5; done
  pid=$(cat "$out/quelda.pid" 2>/dev/null || true)
  [ -n "$pid" ] || { echo "soak: quelda did not start (see $out/sandbox.log)" >&2; stop; exit 1; }

  # Quelda's pid is the host's too: the sandbox makes no pid namespace.
  echo "minute,rss_kb,fds" > "$out/samples.csv"
  started=$SECONDS
  for minute in $(seq "$minutes"); do
    while [ $((SECONDS - started)) -lt $((minute * 60)) ]; do sleep 1; done
    kill -0 "$pid" 2>/dev/null || break
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    [ -n "$rss" ] || break
    echo "$minute,$rss,$fds" >> "$out/samples.csv"
  done
  # The sandbox stops quelda when the time is up; a quelda that has not ended a few minutes
  # later (a sanitizer that slows its shutdown to a crawl) is killed, and the run fails.
  while kill -0 "$sandbox" 2>/dev/null && [ $((SECONDS - started)) -lt $((minutes * 60 + 20 + 240)) ]; do sleep 2; done
  if kill -0 "$sandbox" 2>/dev/null; then
    : > "$out/quelda.killed"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$sandbox" || true
  trap - INT TERM
fi
stuck=0
[ ! -e "$out/quelda.killed" ] || stuck=1

# ---- checks ----
# Every event video: an H.264 stream that decodes to at least one frame and lasts > 0 s.
# Every emissions picture: a JPEG that decodes.
valid=0
invalid=0
: > "$out/files.txt"
while IFS= read -r -d '' file; do
  verdict=invalid
  case "$file" in
    *.mp4)
      # (The tools read no input: the list of files comes on it.)
      info=$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=codec_name,nb_read_frames:format=duration -of default=noprint_wrappers=1 \
        "$file" < /dev/null 2>/dev/null || true)
      codec=$(sed -n 's/^codec_name=//p' <<< "$info")
      frames=$(sed -n 's/^nb_read_frames=//p' <<< "$info")
      length=$(sed -n 's/^duration=//p' <<< "$info")
      if [ "$codec" = h264 ] && [[ "$frames" =~ ^[0-9]+$ ]] && [ "$frames" -gt 0 ] &&
        awk -v d="$length" 'BEGIN {exit !(d + 0 > 0)}'; then
        verdict="valid h264 frames=$frames duration=$length"
      else
        verdict="invalid codec=${codec:-none} frames=${frames:-none} duration=${length:-none}"
      fi
      ;;
    *.jpg)
      if ffmpeg -nostdin -v error -xerror -i "$file" -f null - < /dev/null > /dev/null 2>&1; then
        verdict="valid jpeg"
      fi
      ;;
  esac
  case "$verdict" in valid*) valid=$((valid + 1)) ;; *) invalid=$((invalid + 1)) ;; esac
  echo "${file#"$out/sdcard/"}: $verdict" >> "$out/files.txt"
done < <(find "$out/sdcard/events" "$out/sdcard/emissions" -type f \( -name '*.mp4' -o -name '*.jpg' \) \
  -print0 2>/dev/null | sort -z)

reports=$(cat "$out"/sanitizer/* 2>/dev/null | grep -cE '(WARNING|ERROR): [A-Za-z]+Sanitizer|runtime error:' || true)
report_files=$(find "$out/sanitizer" -type f | wc -l)
threats=$(grep -c 'Threat level' "$out/var-log/ondralabs.log" 2>/dev/null || true)
events=$(grep -cE 'Threat level: (LOW|HIGH)' "$out/var-log/ondralabs.log" 2>/dev/null || true)
samples=$(($(wc -l < "$out/samples.csv") - 1))

# First, last and largest values, and the growth per hour from minute 10 on (least squares).
summarise() {
  awk -F, -v col="$1" -v name="$2" 'NR > 1 {
      n++; x = $1; y = $col
      if (n == 1) first = y
      last = y; if (n == 1 || y > max) max = y
      if (x >= 10) { m++; sx += x; sy += y; sxx += x * x; sxy += x * y }
    } END {
      if (n == 0) { printf "%s: no samples\n", name; exit }
      slope = (m >= 2 && m * sxx - sx * sx != 0) ? (m * sxy - sx * sy) / (m * sxx - sx * sx) * 60 : 0
      printf "%s: first %d, last %d, max %d, growth per hour from minute 10: %+.1f%s\n", name, first, last, max, slope, (m >= 2 ? "" : " (too few samples)")
    }' "$out/samples.csv"
}
status=$(cat "$out/quelda.status" 2>/dev/null || echo "unknown")
{
  echo "soak: $sanitize sanitizer, $minutes minutes, build $build"
  echo "scene: $scene"
  echo "samples: $samples of $minutes"
  summarise 2 "rss_kb"
  summarise 3 "fds"
  echo "sanitizer reports: $reports (in $report_files files under sanitizer/)"
  echo "threat level changes: $threats (to LOW or HIGH: $events)"
  echo "event files: $valid valid, $invalid invalid (files.txt)"
  echo "quelda exit status: $status$([ "$stuck" = 0 ] || echo " (killed: it had not ended 4 minutes after the stop signal)")"
  # The sanitizer's exit statistics of the suppressions that matched.
  if grep -qh 'Matched [0-9]* suppressions' "$out"/sanitizer/* 2>/dev/null; then
    echo "suppressed (not counted):"
    grep -h -A20 'Matched [0-9]* suppressions' "$out"/sanitizer/* | grep -E '^ *[0-9]+ [a-z_]+:' | sed 's/^ */  /'
  fi
  if [ "$reports" -gt 0 ]; then
    # Each report's kind and the first frame of our own code in its first stack (or its first
    # frame).
    echo "reports by kind and first frame:"
    cat "$out"/sanitizer/* | awk '
      /(WARNING|ERROR): [A-Za-z]+Sanitizer|runtime error:/ { if (kind != "") print kind " @ " (own != "" ? own : first); kind = $0; sub(/^.*(WARNING|ERROR): /, "", kind); sub(/ \(pid=.*$/, "", kind); first = ""; own = ""; next }
      kind != "" && /^ *#[0-9]+ / {
        frame = $0; sub(/^ *#[0-9]+ +(0x[0-9a-f]+ in )?/, "", frame); sub(/ \(.*$/, "", frame)
        if (first == "") first = frame
        # Our sources are the relative paths, less those of the sanitizer and the kernel helpers.
        if (own == "" && $0 ~ /\.\.\// && $0 !~ /libsanitizer|device\.hpp|device_helpers\.cuh/) own = frame
      }
      END { if (kind != "") print kind " @ " (own != "" ? own : first) }' | sort | uniq -c | sort -rn | sed 's/^/  /'
  fi
} > "$out/summary.txt"
cat "$out/summary.txt"

failed=0
[ "$reports" -eq 0 ] || failed=1
[ "$invalid" -eq 0 ] || failed=1
[ "$samples" -ge "$minutes" ] || failed=1
[ "$stuck" = 0 ] || failed=1
exit "$failed"
