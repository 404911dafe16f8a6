#!/bin/sh
# Checks that rawQuelda defines none of the main kernel library's unmangled launcher names:
# its own heat-map launchers differ in signature and behaviour and live in its namespace.
set -eu
program="$1"
found=$(nm --defined-only "$program" | awk '{print $3}' | grep -xE 'cuRawDRSToFloat|cuConvIR14toMono8|cuConvIR14toHMap|cuSumStats_f' || true)
if [ -n "$found" ]; then
  echo "FAIL: $program defines unmangled launcher names: $found" >&2
  exit 1
fi
if ! nm -C --defined-only "$program" | grep -q 'TVX::Algo::cuSumStats_f'; then
  echo "FAIL: $program lacks its own TVX::Algo launchers" >&2
  exit 1
fi
echo "OK: $program keeps its launchers in its own namespace"
