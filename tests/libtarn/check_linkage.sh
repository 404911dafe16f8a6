#!/bin/sh
# Checks that libtarn.so does not link the logger and leaves its thread-naming call to the program.
set -eu
lib="$1"

if readelf -d "$lib" | grep NEEDED | grep -q 'libloguru'; then
  echo "FAIL: $lib needs the logger library:" >&2
  readelf -d "$lib" | grep NEEDED >&2
  exit 1
fi
if ! nm -D -C --undefined-only "$lib" | grep -q 'loguru::set_thread_name(char const\*)'; then
  echo "FAIL: loguru::set_thread_name is not left undefined in $lib" >&2
  exit 1
fi
if nm -D -C --defined-only "$lib" | grep -q 'loguru::'; then
  echo "FAIL: $lib defines logger symbols:" >&2
  nm -D -C --defined-only "$lib" | grep 'loguru::' >&2
  exit 1
fi
echo "OK: $lib leaves the logger to the program"
