#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through ctest.
#
#   ./scripts/test.sh                      plain build in build/, all tests
#   ./scripts/test.sh --sanitize=thread    ThreadSanitizer build in build-tsan/
#   ./scripts/test.sh --sanitize=address   AddressSanitizer + UBSan build in build-asan/
#   ./scripts/test.sh --label=tsan         build and run only the tests with that ctest label
#   ./scripts/test.sh -- -R libtarn        further arguments go to ctest
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib.sh
source "$root/scripts/lib.sh"

sanitize=""
label=""
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize=*) sanitize="${1#--sanitize=}" ;;
    --label=*) label="${1#--label=}" ;;
    --) shift; ctest_args=("$@"); break ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

case "$sanitize" in
  "") build="$root/build" ;;
  thread) build="$root/build-tsan" ;;
  address) build="$root/build-asan" ;;
  *) echo "--sanitize must be 'thread' or 'address'" >&2; exit 2 ;;
esac

ensure_packages

jobs=$(nproc)
build_type=RelWithDebInfo
[ -n "$sanitize" ] && build_type=Debug

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DSANITIZE="$sanitize" >/dev/null
if [ -n "$label" ]; then
  cmake --build "$build" --parallel "$jobs" --target "tests-$label"
  ctest_args=(-L "^${label}\$" "${ctest_args[@]}")
else
  cmake --build "$build" --parallel "$jobs"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

run=()
if [ "$sanitize" = thread ]; then
  # ThreadSanitizer cannot map its shadow memory under the kernel's widest address
  # randomisation; run the tests with randomisation off.
  run=(setarch "$(uname -m)" -R)
fi
cd "$build"
"${run[@]}" ctest --output-on-failure --parallel "$jobs" --no-tests=error "${ctest_args[@]}"
