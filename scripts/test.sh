#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through ctest.
#
#   ./scripts/test.sh                      plain build in build/, all tests
#   ./scripts/test.sh --sanitize=thread    ThreadSanitizer build in build-tsan/
#   ./scripts/test.sh --sanitize=address   AddressSanitizer + UBSan build in build-asan/
#   ./scripts/test.sh --label=tsan         build and run only the tests with that ctest label
#   ./scripts/test.sh --fuzz[=SECONDS]     clang build in build-fuzz/ of the fuzz targets only;
#                                          each runs SECONDS (60) on its corpus, any crash or
#                                          sanitizer report fails
#   ./scripts/test.sh -- -R libtarn        further arguments go to ctest
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=lib.sh
source "$root/scripts/lib.sh"

sanitize=""
label=""
fuzz=""
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize=*) sanitize="${1#--sanitize=}" ;;
    --label=*) label="${1#--label=}" ;;
    --fuzz) fuzz=60 ;;
    --fuzz=*) fuzz="${1#--fuzz=}" ;;
    --) shift; ctest_args=("$@"); break ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -n "$fuzz" ]; then
  case "$fuzz" in
    ''|*[!0-9]*) echo "--fuzz takes a number of seconds" >&2; exit 2 ;;
  esac
  ensure_packages
  build="$root/build-fuzz"
  # clang's warnings differ from GCC's; the plain build keeps the tree warning-free.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DWARNINGS_AS_ERRORS=OFF >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target fuzz-targets
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  failed=0
  # New inputs go to build-fuzz/corpus/<target> (kept between runs); the repository's seed
  # corpus is only read. A crashing input is left in build-fuzz/artifacts/<target>/.
  while read -r target corpus; do
    [ -n "$target" ] || continue
    work="$build/corpus/$target"
    artifacts="$build/artifacts/$target/"
    mkdir -p "$work" "$artifacts"
    echo "== fuzzing $target for ${fuzz}s"
    if ! "$build/bin/$target" -max_total_time="$fuzz" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$work" "$corpus"; then
      echo "== $target failed: see $artifacts" >&2
      failed=1
    fi
  done <"$build/fuzz-targets.txt"
  exit "$failed"
fi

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
# GLib's slice allocator reuses its objects across threads behind locks the sanitizers
# cannot see; from malloc, the sanitizers track each one.
[ -z "$sanitize" ] || export G_SLICE=always-malloc

run=()
if [ "$sanitize" = thread ]; then
  # ThreadSanitizer cannot map its shadow memory under the kernel's widest address
  # randomisation; run the tests with randomisation off.
  run=(setarch "$(uname -m)" -R)
fi
cd "$build"
"${run[@]}" ctest --output-on-failure --parallel "$jobs" --no-tests=error "${ctest_args[@]}"
