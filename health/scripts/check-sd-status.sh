#!/bin/sh
# SD-card status for the health monitor: exit 0 when the card (/dev/mmcblk1p1) is mounted and
# writable, 1 when it is mounted read-only or refuses a write, 2 when it is not mounted. A
# card that refuses a write only for want of room is writable once room is made: that is 0.
device=/dev/mmcblk1p1
# The tools' messages tell a full card from one that refuses writes.
LC_ALL=C
export LC_ALL

mountpoint=
options=
while read -r dev mnt fstype opts rest; do
  if [ "$dev" = "$device" ]; then
    # /proc/mounts writes blanks and the like as octal escapes (\040).
    mountpoint=$(printf '%b' "$mnt")
    options=$opts
    break
  fi
done < /proc/mounts

[ -n "$mountpoint" ] && [ -d "$mountpoint" ] || exit 2

case ",$options," in
  *,ro,*) exit 1 ;;
esac

# Status of a refused write, from the tool's message: full is not read-only.
refused() {
  case "$1" in
    *"No space left on device"* | *"Disk quota exceeded"*) exit 0 ;;
  esac
  exit 1
}

probe=$(mktemp -p "$mountpoint" .check-sd-status.XXXXXX 2>&1) || refused "$probe"
# Written by dd, whose message names the error (the shell's printf says only "I/O error").
if ! error=$(printf 'probe\n' | dd of="$probe" conv=fsync 2>&1 > /dev/null); then
  rm -f "$probe"
  refused "$error"
fi
rm -f "$probe"
exit 0
