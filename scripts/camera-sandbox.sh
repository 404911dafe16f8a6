#!/usr/bin/env bash
# Runs the unmodified quelda on simulated devices in a private mount namespace (and, with
# --private-network, a private network namespace): its configuration, calibration files,
# device-image scripts, serial simulators, simulated cameras with a synthetic scene, fake
# thermal zones and logs all live in the namespace; nothing of the host's /etc, /dev, /sys,
# /var, /media, /usr/local or /tmp is changed. Used by the demo and the whole-program tests.
#
#   scripts/camera-sandbox.sh --out DIR [--build DIR] [--duration SECONDS] [--private-network]
#                             [--scene SETTINGS] [--warmup SECONDS] [--config-extra FILE]
#                             [--quiet] [--grab SECONDS] [--override SECONDS=VALUE]
#                             [--stop-signal SIGNAL] [--quelda PROGRAM] [--until REGEX]...
#                             [--at WHEN ACTION]... [--card-size SIZE]
#
# --card-size is the storage card's size, as tmpfs takes it (512m).
# --grab grabs a picture of each view once, at that second, into grabs/view_PORT.png.
# --until ends the run (as --duration does) once quelda's log (var-log/ondralabs.log, every
# level) has had a line matching each REGEX (extended); --duration is then the limit.
# --at does ACTION once, at WHEN: N (seconds after quelda starts) or N@REGEX (N seconds after
# the first log line matching REGEX). ACTION is one of
#   "board LINE"   a control line to the board simulator (fault ..., clear, quit, set K=V)
#   "core LINE"    a control line to the thermal-core simulator
#   "signal SIG"   a signal to quelda
#   "override MA"  a 4-20 mA override through the Web-UI server's socket (as --override)
#   "sh COMMAND"   a shell command inside the namespaces (the card is /media/sdcard, the
#                  cameras' stall control file is $SIMCAM_STALL_FILE)
#   "grab LABEL"   pictures of the four views, grabs/LABEL_PORT.png (LABEL: letters, digits,
#                  - and _); the run waits for them
# Each action done is logged with its time in DIR/actions.log.
#
# --quelda runs another quelda than the build's, e.g. an installed /usr/bin/quelda; the
# simulators always come from the build.
#
# Output in DIR: sdcard/ (the storage root: events, emissions, meteorology, logs; copied from
# the namespace's card when quelda has ended), var-log/ (the system log), board.out (the board simulator's answers to "warnings", 4-20 mA codes
# with milliseconds since its start), thermal_core.log, board.log, quelda.out (its stderr),
# quelda.status (its exit status), quelda.pid, thumbnails.log, grabs/ (pictures of the views),
# actions.log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
orig_args=("$@")
build="$root/build"
out=""
duration=0
private_network=0
scene="seed=7 plume=120,80,30,10 plume-time=400,1500,150"
warmup=10
config_extra=""
quiet=0
grab_at=""
override=""
stop_signal=TERM
quelda=""
until_patterns=()
card_size=512m
at_when=()
at_action=()

usage() { awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; }

while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift ;;
    --build) build=$2; shift ;;
    --duration) duration=$2; shift ;;
    --private-network) private_network=1 ;;
    --scene) scene=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    --config-extra) config_extra=$2; shift ;;
    --quiet) quiet=1 ;;
    --grab) grab_at=$2; shift ;;
    --override) override=$2; shift ;;
    --stop-signal) stop_signal=$2; shift ;;
    --quelda) quelda=$2; shift ;;
    --until) until_patterns+=("$2"); shift ;;
    --card-size) card_size=$2; shift ;;
    --at) at_when+=("$2"); at_action+=("$3"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "camera-sandbox: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ -n "$out" ] || { echo "camera-sandbox: --out DIR is required" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=$(cd "$build" && pwd)

say() { [ "$quiet" = 1 ] || echo "$@"; }

# ---- outside: enter the namespaces and run this script again inside them ----
if [ -z "${CAMERA_SANDBOX_INSIDE:-}" ]; then
  args=(--mount --propagation private)
  [ "$private_network" = 1 ] && args+=(--net)
  export CAMERA_SANDBOX_INSIDE=1
  exec unshare "${args[@]}" -- "$0" "${orig_args[@]}"
fi

# ---- inside ----
# A simulator that has gone must not end the script through a write to its control line.
trap '' PIPE
if [ "$private_network" = 1 ]; then ip link set lo up; fi

hold=/mnt
mount -t tmpfs -o mode=0700 sandbox-hold "$hold"

# Makes DIR writable in the namespace alone: an overlay whose upper layer lives in the hold,
# with the mounts below DIR bound again on top; under /sys, or where the kernel has no overlay,
# a tmpfs holding bind mounts of DIR's entries. $2 lists entries to leave out.
shadow() {
  local dir=$1 skip=${2:-} name entry mp bound
  local keep="$hold/${dir//\//_}"
  mkdir -p "$keep" "$keep.up" "$keep.work"
  mount --rbind "$dir" "$keep"
  if [[ "$dir" != /sys/* ]] &&
     mount -t overlay sandbox -o "lowerdir=$keep,upperdir=$keep.up,workdir=$keep.work" "$dir" 2>/dev/null; then
    # Left-out files go (a whiteout in the upper layer); left-out folders are mounted over later.
    for name in $skip; do [ -d "$dir/$name" ] || rm -f "$dir/$name"; done
    bound=()
    while read -r mp; do
      for entry in "${bound[@]}"; do [[ "$mp" == "$entry"/* ]] && continue 2; done
      bound+=("$mp")
      mount --rbind "$mp" "$dir/${mp#"$keep"/}"
    done < <(awk -v k="$keep/" 'index($5, k) == 1 {print $5}' /proc/self/mountinfo | sort -u)
    # The sources, the build and the output folder stay the host's own (a clone in /tmp).
    for entry in "$root" "$build" "$out"; do
      if [[ "$entry" == "$dir"/* ]]; then mount --rbind "$keep/${entry#"$dir"/}" "$entry"; fi
    done
    return 0
  fi
  mount -t tmpfs -o mode=0755 sandbox "$dir"
  for entry in "$keep"/* "$keep"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    case " $skip " in *" $name "*) continue ;; esac
    # An entry that another process removes meanwhile (a busy /tmp) is left out.
    if [ -L "$entry" ]; then
      cp -P "$entry" "$dir/$name" 2>/dev/null || [ ! -L "$entry" ]
    elif [ -d "$entry" ]; then
      mkdir "$dir/$name"
      mount --rbind "$entry" "$dir/$name" 2>/dev/null || [ ! -e "$entry" ]
    else
      touch "$dir/$name"
      mount --bind "$entry" "$dir/$name" 2>/dev/null || [ ! -e "$entry" ]
    fi
  done
}

shadow /etc
shadow /usr/local
shadow /var "log"
shadow /dev "ptmx"
# The pseudo-terminal master of the bound devpts instance.
ln -s pts/ptmx /dev/ptmx
[ -d /media ] && shadow /media
shadow /tmp
# The module's thermal zones: this machine may have none, so the folder is made anew.
shadow /sys/devices/virtual "thermal"
mkdir -p /sys/devices/virtual/thermal

mkdir -p "$out/var-log" "$out/sdcard" "$out/grabs" /var/log /var/www/html/bin /usr/local/ondralabs/bin \
  /usr/local/ondralabs/scripts /etc/ondralabs /media/sdcard
mount --bind "$out/var-log" /var/log
# The storage card: a tmpfs known to the mount table as the card's partition, so quelda and
# the card's status script find it as on the camera; its files are copied out at the end.
mount -t tmpfs -o "size=$card_size,mode=0755" /dev/mmcblk1p1 /media/sdcard

# Module thermal zones, in millidegrees.
for zone in 0 1 2; do
  mkdir -p "/sys/devices/virtual/thermal/thermal_zone$zone"
  echo $((45000 + zone * 1000)) > "/sys/devices/virtual/thermal/thermal_zone$zone/temp"
done

# Device-image scripts.
if [ -x "$root/health/scripts/check-sd-status.sh" ]; then
  cp "$root/health/scripts/check-sd-status.sh" /usr/local/ondralabs/bin/check-sd-status.sh
else
  printf '#!/bin/sh\nexit 0\n' > /usr/local/ondralabs/bin/check-sd-status.sh
fi
cat > /var/www/html/bin/thumbnails-management.sh <<EOF
#!/bin/sh
# What the Web UI's script would find: the event files on the card when it runs.
echo "\$(date +%T) \$(cd /media/sdcard && ls events emissions 2>/dev/null | tr '\\n' ' ')" >> "$out/thumbnails.log"
EOF
chmod +x /usr/local/ondralabs/bin/check-sd-status.sh /var/www/html/bin/thumbnails-management.sh

# Calibration files of the synthetic scene, and the configuration.
"$build/bin/scene_gen" --out /etc/ondralabs --frames 0 --hot-spots-mask > /dev/null
cat > /etc/ondralabs/quelda.conf <<EOF
StoragePath = "Detect"
MaxWarmupTime = $warmup
MinNUCInterval = 3600
# A long-term emissions picture every minute rather than every hour.
EmissionsMaxAccDuration = 1
Description = "camera sandbox"
EOF
[ -n "$config_extra" ] && cat "$config_extra" >> /etc/ondralabs/quelda.conf
cp /etc/ondralabs/quelda.conf "$out/quelda.conf"

# Serial simulators on the configured device paths.
mkfifo "$hold/board.in" "$hold/drs.in"
# A Ctrl-C at the terminal is quelda's alone: the simulators ignore SIGINT and are stopped last.
( trap '' INT; exec "$build/bin/board_sim" --pty-link /dev/ttyTHS0 --set product=1 < "$hold/board.in" > "$out/board.out" \
  2> "$out/board.log" ) &
board_pid=$!
exec 7> "$hold/board.in"
( trap '' INT; exec "$build/bin/thermal_core_sim" --pty-link /dev/ttyTHS2 --shutter-word "$hold/shutter" \
  < "$hold/drs.in" > "$out/thermal_core.out" 2> "$out/thermal_core.log" ) &
drs_pid=$!
exec 8> "$hold/drs.in"
quelda_pid=""
# Whatever ends this script, no simulator or quelda outlives it.
cleanup() {
  if [ -n "$quelda_pid" ] && kill -0 "$quelda_pid" 2>/dev/null; then
    kill -TERM "$quelda_pid" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$quelda_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$quelda_pid" 2>/dev/null || true
  fi
  kill "$board_pid" "$drs_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -L /dev/ttyTHS0 ] && [ -L /dev/ttyTHS2 ] && break; sleep 0.05; done
if ! [ -L /dev/ttyTHS0 ] || ! [ -L /dev/ttyTHS2 ]; then
  echo "camera-sandbox: the serial simulators did not start (see $out/board.log, $out/thermal_core.log)" >&2
  exit 1
fi

# Simulated cameras with the synthetic scene, the stand-in GStreamer elements.
export LD_PRELOAD="$build/lib/libsimcam_preload.so"
export SIMCAM_DEVICES="video0=DRS,video1=See3CAM_CU20"
export SIMCAM_SOURCE=scene
export SIMCAM_SCENE="$scene"
export GST_PLUGIN_PATH="$build/lib/gstreamer-1.0"
# The camera core's shutter, shared by the two simulators: closed-shutter frames while closed.
export SIMCAM_SHUTTER_WORD="$hold/shutter"
# Nodes listed in this file ("video0") stall until taken off it.
export SIMCAM_STALL_FILE="$hold/stall"

say "quelda starts (it waits 20 s before it builds its machine); streams:"
for port in 8554 11554 9554 10554; do say "  rtsp://127.0.0.1:$port/video"; done

# Tenths of a second of the monotonic clock: a wall clock stepped meanwhile (a machine that
# has just booted) must not shorten the run.
uptime_tenths() { local up; read -r up _ < /proc/uptime; up=${up/./}; echo $((10#$up / 10)); }

start=$(uptime_tenths)
"${quelda:-$build/bin/quelda}" 2> "$out/quelda.out" &
quelda_pid=$!
echo "$quelda_pid" > "$out/quelda.pid"
unset LD_PRELOAD
: > "$out/actions.log"

# The first line of quelda's log (every level) matching $1, as tenths of a second since quelda
# started (empty: none yet).
# Quelda's log lines carry their seconds since its start: "(  20.004s)".
# None is no failure: under pipefail a grep without a match must not end the script.
log_time() {
  { grep -E -m1 -- "$1" "$out/var-log/ondralabs.log" 2>/dev/null || true; } | awk -F'[()]' '{ printf "%d\n", $2 * 10 }'
}

# Asks the Web-UI server for a 4-20 mA override of $1 mA: SET (0x80) of the override (0xC1) with
# a little-endian float, through a real client. The answer goes to override.reply.
override_value() {
  perl -e 'print pack("CCf<", 0x80, 0xC1, $ARGV[0])' "$1" |
    socat -t 2 - UNIX-CONNECT:/tmp/server.sock > "$out/override.reply" 2>/dev/null || true
}

# Starts grabbing a picture of each view into grabs/$1_PORT.png; their pids are in grab_pids.
grab_pids=()
grab_views() {
  local port
  grab_pids=()
  for port in 8554 11554 9554 10554; do
    timeout 20 gst-launch-1.0 -q rtspsrc location="rtsp://127.0.0.1:$port/video" protocols=tcp ! \
      rtph264depay ! h264parse ! avdec_h264 output-corrupt=false ! videoconvert ! pngenc snapshot=true ! \
      filesink location="$out/grabs/$1_$port.png" > /dev/null 2>&1 &
    grab_pids+=($!)
  done
}

# Does the action of --at number $1.
do_action() {
  local action=${at_action[$1]} kind line
  kind=${action%% *}
  line=${action#* }
  echo "$(( ($(uptime_tenths) - start) / 10 )) s: $action" >> "$out/actions.log"
  case "$kind" in
    board) echo "$line" >&7 2>/dev/null || true ;;
    core) echo "$line" >&8 2>/dev/null || true ;;
    signal) kill -"$line" "$quelda_pid" 2>/dev/null || true ;;
    override) override_value "$line" ;;
    sh) bash -c "$line" >> "$out/actions.log" 2>&1 || echo "  (status $?)" >> "$out/actions.log" ;;
    grab)
      # A label names files in the output folder: letters, digits, '-' and '_' only.
      if [[ "$line" =~ ^[A-Za-z0-9_-]+$ ]]; then
        grab_views "$line"
        wait "${grab_pids[@]}" 2>/dev/null || true
        grab_pids=()
      else
        echo "  bad label" >> "$out/actions.log"
      fi ;;
    *) echo "  unknown action" >> "$out/actions.log" ;;
  esac
}

# Whether every --until pattern has matched a log line.
until_reached() {
  [ ${#until_patterns[@]} -gt 0 ] || return 1
  local p
  for p in "${until_patterns[@]}"; do grep -qE -- "$p" "$out/var-log/ondralabs.log" 2>/dev/null || return 1; done
}
at_done=()
for i in "${!at_when[@]}"; do at_done[i]=0; done
# The times of the --at patterns found in the log.
declare -A found_at=() missed=()

stop_quelda() {
  if kill -0 "$quelda_pid" 2>/dev/null; then
    say "stopping quelda (SIG$stop_signal)"
    kill -"$stop_signal" "$quelda_pid" 2>/dev/null || true
  fi
}
trap 'stop_quelda' INT TERM

grabbed=0
overridden=0
seen_codes=0
seen_lines=0
seen_files=""
second=0
while kill -0 "$quelda_pid" 2>/dev/null; do
  sleep 0.2
  tenths=$(( $(uptime_tenths) - start ))
  # Each pattern is looked for once a turn, and no more once found: on a busy machine the
  # processes of a search each turn for each action would hold the actions back by seconds.
  missed=()
  for i in "${!at_when[@]}"; do
    [ "${at_done[i]}" = 0 ] || continue
    when=${at_when[i]}
    if [[ "$when" == *@* ]]; then
      pattern=${when#*@}
      if [ -z "${found_at[$pattern]:-}" ] && [ -z "${missed[$pattern]:-}" ]; then
        seen=$(log_time "$pattern")
        if [ -n "$seen" ]; then found_at[$pattern]=$seen; else missed[$pattern]=1; fi
      fi
      seen=${found_at[$pattern]:-}
      [ -n "$seen" ] && [ "$tenths" -ge $((seen + ${when%%@*} * 10)) ] || continue
    else
      [ "$tenths" -ge $((when * 10)) ] || continue
    fi
    at_done[i]=1
    do_action "$i"
  done
  # The rest once a second.
  now=$((tenths / 10))
  [ "$now" -gt "$second" ] || continue
  second=$now
  # The 4-20 mA codes the board received so far.
  echo warnings >&7 2>/dev/null || true
  if [ "$quiet" != 1 ]; then
    # The newest answer to "warnings": one line per code, milliseconds and code.
    codes=$(awk '/warning states$/ {n=0; delete c; next} /^[0-9]+ [0-9]+$/ {c[++n]=$0} END {for (i='"$((seen_codes + 1))"'; i<=n; i++) print c[i]}' "$out/board.out")
    if [ -n "$codes" ]; then
      while read -r ms code; do echo "  4-20 mA code $code (board, ${ms} ms)"; seen_codes=$((seen_codes + 1)); done <<< "$codes"
    fi
    lines=$(grep -E 'Quelda has|Quelda entered|Threat level|Safety event completed|Emissions (exceeded|event)|critical error|override (started|ended)|ONVIF: .*alert' \
      "$out/quelda.out" 2>/dev/null | tail -n +$((seen_lines + 1)) || true)
    if [ -n "$lines" ]; then
      echo "$lines" | sed -e 's/^.*| *//' -e 's/^/  /'
      seen_lines=$((seen_lines + $(echo "$lines" | wc -l)))
    fi
  fi
  if [ "$quiet" != 1 ]; then
    files=$(cd /media/sdcard && find events emissions -type f \( -name '*.mp4' -o -name '*.jpg' \) 2>/dev/null | sort || true)
    new=$(comm -13 <(echo "$seen_files") <(echo "$files") | sed '/^$/d')
    [ -n "$new" ] && echo "$new" | sed 's/^/  recorded: /'
    seen_files=$files
  fi
  if [ -n "$grab_at" ] && [ "$grabbed" = 0 ] && [ "$now" -ge "$grab_at" ]; then
    grabbed=1
    grab_views view
  fi
  if [ -n "$override" ] && [ "$overridden" = 0 ] && [ "$now" -ge "${override%%=*}" ]; then
    overridden=1
    override_value "${override#*=}"
  fi
  if { [ "$duration" -gt 0 ] && [ "$now" -ge "$duration" ]; } || until_reached; then
    stop_quelda
    break
  fi
done
status=0
wait "$quelda_pid" || status=$?
echo "$status" > "$out/quelda.status"
cp -a /media/sdcard/. "$out/sdcard/"
# The picture grabs only (a bare wait would wait for the simulators too).
[ ${#grab_pids[@]} -gt 0 ] && wait "${grab_pids[@]}" 2>/dev/null || true
echo warnings >&7 2>/dev/null || true
echo frames >&8 2>/dev/null || true
sleep 0.5
kill "$board_pid" "$drs_pid" 2>/dev/null || true
wait "$board_pid" "$drs_pid" 2>/dev/null || true
say "quelda ended with status $status; output in $out"
exit 0
