#!/bin/sh
# Builds Portpeek and runs its benchmarks; writes the figures to
# build/default/bench-results.txt and prints them.
set -eu
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default
out=build/default/bench-results.txt
json=build/default/bench-pci.json
build/default/bin/bench_pci --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" >"$out" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
pci, plain = runs["BM_RelInPortB_Pci"], runs["BM_PlainPread"]
print(f"RelInPortB, PCI backend (I/O region): {pci:.0f} ns median")
print(f"plain pread of the same byte:         {plain:.0f} ns median")
print(f"ratio RelInPortB / pread:             {pci / plain:.2f}")
PY
cat "$out"
