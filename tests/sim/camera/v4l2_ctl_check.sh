#!/usr/bin/env bash
# Runs Debian's v4l2-ctl against the simulated cameras: device list, formats, and three
# streamed DRS frames written to a temporary file (which also shows real paths still work).
set -euo pipefail
preload=$1
if ! command -v v4l2-ctl >/dev/null; then
  echo "v4l2-ctl is not installed (package v4l-utils)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export SIMCAM_DEVICES=video0=DRS,video1=See3CAM_CU20

LD_PRELOAD=$preload v4l2-ctl --list-devices >"$tmp/list"
grep -q '^DRS (platform:simcam-drs):' "$tmp/list"
grep -q '^See3CAM_CU20 (usb-simcam-1):' "$tmp/list"
grep -q '/dev/video1' "$tmp/list"

LD_PRELOAD=$preload v4l2-ctl -d /dev/video1 --list-formats-ext >"$tmp/formats"
grep -q "'UYVY'" "$tmp/formats"
grep -q 'Discrete 1920x1080' "$tmp/formats"

LD_PRELOAD=$preload v4l2-ctl -d /dev/video0 --stream-mmap=4 --stream-count=3 --stream-to="$tmp/drs.raw"
size=$(stat -c %s "$tmp/drs.raw")
if [ "$size" -ne $((3 * 320 * 240 * 4)) ]; then
  echo "streamed $size bytes, expected three 320x240 frames of 32-bit words" >&2
  exit 1
fi
echo "v4l2-ctl listed, described and streamed the simulated cameras"
