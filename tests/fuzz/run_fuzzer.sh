#!/bin/sh
# Runs one fuzz target for a bounded time over its seed corpus; new inputs go
# to a scratch folder, so the seeds in the repository stay as they are.
# Usage: run_fuzzer.sh FUZZER SEED-DIR SECONDS
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$1" -max_total_time="$3" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$scratch" "$2"
