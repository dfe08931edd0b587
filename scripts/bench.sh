#!/bin/sh
# Builds Portpeek and runs its benchmarks; writes the figures to
# build/default/bench-results.txt and prints them. Needs the packages of
# scripts/install-deps.sh.
set -eu
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
bin=build/default/bin
out=build/default/bench-results.txt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
runs=${RUNS:-11}
# The benchmarks' own runtime folder: the simulated cards that programs share
# through it start as new, and the user's are never touched.
mkdir -m 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run"

# Start-up: exec to the window painted (card list filled, rows built), peak
# memory and CPU time, against the text floor (a window of the same size with
# one button) and a bare Qt window, run in turn in the same rounds. COMPARE
# may name other builds of portpeek (e.g. of an earlier commit) to time with them.
others=""
for program in ${COMPARE:-}; do
    others="$others -- Portpeek 20 40 $program"
done
# The built-in cards of each start alone (CARDLNK_STATE=none), as measured
# before they were shared.
# shellcheck disable=SC2086 # $others is a list of arguments
CARDLNK_STATE=none xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    $bin/startup_timer "$runs" Floor 20 40 $bin/text_floor -- Bare 20 40 $bin/bare_window \
    -- Portpeek 20 40 $bin/portpeek $others >"$tmp/startup.txt" 2>/dev/null
QT_QPA_PLATFORM=offscreen $bin/bench_gui --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$tmp/gui.json" --benchmark_out_format=json >/dev/null 2>&1
for b in sim pci port; do
    $bin/bench_$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out="$tmp/$b.json" --benchmark_out_format=json >/dev/null 2>&1
done
# The same calls with the access log on; short runs keep the log small.
$bin/bench_sim --log=$tmp/access.log --benchmark_min_time=0.05 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out=$tmp/simlog.json --benchmark_out_format=json \
    >/dev/null 2>&1
rm -f $tmp/access.log

$bin/bench_cli --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out=$tmp/cli.json --benchmark_out_format=json >/dev/null 2>&1

# A remote card through a local cardlnk serve, against a bare line round trip.
$bin/bench_remote --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out=$tmp/remote.json --benchmark_out_format=json >/dev/null 2>&1

# A dump of 65,536 registers through the remote backend (a local serve, and ssh
# to an sshd of the benchmark's own) against the same dump on the far side.
bench/remote_dump.sh $bin "$runs" >"$tmp/remote_dump.txt"

python3 - "$tmp" "$runs" >"$out" <<'PY'
import json, statistics, sys
tmp, runs = sys.argv[1], sys.argv[2]

def startup():
    rows = {}
    for line in open(f"{tmp}/startup.txt"):
        title, program, *figures = line.split()
        rows.setdefault((title, program), []).append([float(f) for f in figures])
    return {key: [statistics.median(r[k] for r in runs) for k in range(3)] for key, runs in rows.items()}

def medians(name):
    return {b["run_name"]: b for b in json.load(open(f"{tmp}/{name}.json"))["benchmarks"]
            if b.get("aggregate_name") == "median"}

timed = startup()
floor = next(figures for (title, _), figures in timed.items() if title == "Floor")
names = {key: {"Floor": "text floor", "Bare": "bare Qt window"}.get(key[0], key[1]) for key in timed}
width = max(len(name) for name in names.values())
print(f"Start-up, exec to first paint, median of {runs} rounds under Xvfb (programs in turn):")
print(f"  {'':{width}}     time   peak RSS       CPU   vs the text floor: time, memory, CPU")
for key, (ms, kb, cpu) in sorted(timed.items(), key=lambda item: item[0][0] != "Portpeek"):
    print(f"  {names[key]:{width}} {ms:6.1f} ms {kb / 1024:6.1f} MiB {cpu:6.1f} ms"
          f"   x{ms / floor[0]:.2f}  {(kb - floor[1]) / 1024:+.2f} MiB  x{cpu / floor[2]:.2f}")

gui = medians("gui")
print("Card list fill (fake driver, offscreen), median of 5:")
for n in (10, 1000, 10000, 100000):
    b = gui[f"BM_FillCardList/{n}"]
    print(f"  {n:>6} cards  {b['real_time']:8.2f} ms   {b['ns_per_card'] * 1e9:6.0f} ns/card"
          f"   {b['heap_bytes_per_card']:5.0f} heap bytes/card")
for n in (10000, 100000):
    one = gui[f"BM_FillCardListOneByOne/{n}"]["real_time"]
    print(f"  {n:>6} cards appended one by one, as before: {one:8.2f} ms"
          f" (the one-step fill takes {gui[f'BM_FillCardList/{n}']['real_time'] / one:.2f} of that)")
plain, styled = gui["BM_OpenCardList10000/plain"]["real_time"], gui["BM_OpenCardList10000/stylePopup"]["real_time"]
print(f"Open the card list with 10,000 cards: {plain:.2f} ms (with the style's popup, as before: {styled:.1f} ms)")
print(f"Window construction to first paint, in process: {gui['BM_CreateMainForm']['real_time']:.2f} ms")
print(f"Read click, GUI side:  {gui['BM_ReadClick']['real_time']:.2f} us")
print(f"Write click, GUI side: {gui['BM_WriteClick']['real_time']:.2f} us")

sim = medians("sim")
print(f"RelInPortB, simulated backend:  {sim['BM_RelInPortB_Sim']['real_time']:.1f} ns")
print(f"RelOutPortB, simulated backend: {sim['BM_RelOutPortB_Sim']['real_time']:.1f} ns")
simlog = medians("simlog")
for f in ("RelInPortB", "RelOutPortB"):
    on, off = simlog[f"BM_{f}_Sim"], sim[f"BM_{f}_Sim"]
    print(f"{f}, simulated backend, access log on: {on['real_time']:.0f} ns (CPU {on['cpu_time']:.0f} ns);"
          f" off: {off['real_time']:.1f} ns (CPU {off['cpu_time']:.1f} ns)")
pci = medians("pci")
p, r = pci["BM_RelInPortB_Pci"]["real_time"], pci["BM_PlainPread"]["real_time"]
print(f"RelInPortB, PCI backend (I/O region): {p:.0f} ns; plain pread of the same byte: {r:.0f} ns;"
      f" ratio {p / r:.2f}")
port = medians("port")
p, r = port["BM_RelInPortB_Port"]["real_time"], port["BM_PlainPread"]["real_time"]
print(f"RelInPortB, port backend (a file for /dev/port): {p:.0f} ns; plain pread of the same byte: {r:.0f} ns;"
      f" ratio {p / r:.2f}")
cli = medians("cli")
for tool, bare, what in (("BM_Dump", "BM_BareReads", "cardlnk dump of 65,536 registers"),
                         ("BM_RunWrites", "BM_BareWrites", "cardlnk run of 100,000 writes"),
                         ("BM_RunNamedWrites", "BM_BareWrites", "cardlnk run of 100,000 writes by name")):
    t, b = cli[f"{tool}/manual_time"]["real_time"], cli[f"{bare}/manual_time"]["real_time"]
    print(f"{what}: {t:.2f} ms processor time; the bare driver-call loop, also a process:"
          f" {b:.2f} ms; ratio {t / b:.2f}")
print(f"  the loops alone, in process: {cli['BM_ReadsInProcess/real_time']['cpu_time']:.2f} ms reads,"
      f" {cli['BM_WritesInProcess/real_time']['cpu_time']:.2f} ms writes")
remote = medians("remote")
r, p = remote["BM_RelInPortB_Serve"]["real_time"], remote["BM_LineRoundTrip"]["real_time"]
print(f"RelInPortB through a local cardlnk serve: {r / 1000:.1f} us; a bare line round trip to cat over the"
      f" same socketpair: {p / 1000:.1f} us; ratio {r / p:.2f}")
PY
cat "$tmp/remote_dump.txt" >>"$out"
cat "$out"
