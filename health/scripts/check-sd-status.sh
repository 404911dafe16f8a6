#!/bin/sh
# SD-card status for the health monitor: exit 0 when the card (/dev/mmcblk1p1) is mounted and
# writable, 1 when it is mounted read-only or refuses a write, 2 when it is not mounted.
device=/dev/mmcblk1p1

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

probe=$(mktemp -p "$mountpoint" .check-sd-status.XXXXXX 2>/dev/null) || exit 1
if ! printf 'probe\n' > "$probe" 2>/dev/null; then
  rm -f "$probe"
  exit 1
fi
rm -f "$probe"
exit 0
