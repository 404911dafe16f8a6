#!/usr/bin/env bash
# The camera end to end on simulated devices: installs what is missing, builds what is
# needed, then runs the unchanged quelda in a private mount namespace with the thermal-core
# and board simulators, simulated cameras watching a synthetic scene in which a gas plume
# appears, grows and fades, and its own configuration, calibration files and logs.
#
#   ./scripts/demo.sh [--duration SECONDS] [--out DIR]
#
# It prints the four RTSP URLs (watch rtsp://127.0.0.1:9554/video, the safety view, with
# any RTSP player), the state changes, the 4-20 mA codes the board receives and the files
# recorded, and stops cleanly on Ctrl-C or after --duration seconds (default 240). The
# output folder keeps the event videos, emissions pictures, a picture of each view grabbed
# while the plume was present, and the logs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib.sh
source "$root/scripts/lib.sh"

duration=240
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift ;;
    --out) out=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null 2>&1; then
    exec sudo "$0" --duration "$duration" ${out:+--out "$out"}
  fi
  echo "demo: run as root (it makes private mount namespaces)" >&2
  exit 1
fi

ensure_packages
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" --parallel "$(nproc)" --target quelda board_sim_cli thermal_core_sim_cli scene_gen \
  simcam_preload gstnvstandins

out=${out:-$root/demo-output/$(date +%Y-%m-%d_%H-%M-%S)}
echo "demo: output in $out"
# The plume is present from about 90 s to 200 s after the start (the scene counts camera
# frames, 9 a second, from the moment quelda starts its cameras, 20 s after its start).
"$root/scripts/camera-sandbox.sh" --out "$out" --build "$build" --duration "$duration" \
  --scene "seed=7 plume=120,80,30,10 plume-time=600,1600,200" --warmup 10 --grab 150 --override 60=12.0
echo "demo: recorded files:"
(cd "$out/sdcard" && find events emissions -type f 2> /dev/null | sort | sed 's/^/  /') || true
echo "demo: pictures of the views: $out/grabs"
