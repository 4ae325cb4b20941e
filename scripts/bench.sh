#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark: the library's operations
# against their floors (bench/kelv_bench), then whole vesk processes timed from
# outside against floor programs (run alternately, by kelv_bench
# --time-processes), with their peak memory (/usr/bin/time), vesk's start-up
# against the smallest C program, and an idle `vesk listen` and, beside it, an
# idle `vesk mcp` session (CPU time over KELV_BENCH_IDLE_SECONDS, default 60,
# and peak memory). Ends with a Markdown
# table of the figures, also written to build/release/bench/results.md. Then
# bench/brokers.sh times vesk against the message brokers installed here
# (mosquitto, redis, NATS JetStream), with its own table, also written to
# build/release/bench/brokers.md. Extra arguments go to kelv_bench (e.g.
# --benchmark_filter=list).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target vesk kelv_bench kelv_floor startup_floor

build=build/release
out=$build/bench
vesk=$PWD/$build/vesk
floor=$PWD/$out/kelv_floor
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelv-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "== library operations against their floors"
"$out/kelv_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/operations.csv" --benchmark_out_format=csv "$@"

echo "== whole processes"
# Fixture homes as the benchmarks build them. The online perches record this
# shell's pid, which lives as long as the script.
"$out/kelv_bench" --make-home "$scratch/list" 1000 10 $$
"$out/kelv_bench" --make-home "$scratch/send" 2 10 $$
rm -f "$scratch/send/veskery/perch-0000/ready" "$scratch/send/veskery/perch-0001/ready"
if ! cmp -s <(KELV_HOME=$scratch/list "$vesk" list) <(KELV_HOME=$scratch/list "$floor" list); then
  echo "bench: vesk list and its floor disagree" >&2
  exit 1
fi
body="build 4711 finished: 3 tests failed in spool_test; see the log for details"

# Each pair runs alternately; a line per program: median wall ms, median CPU ms.
pair() { "$out/kelv_bench" --time-processes "$@"; }
mapfile -t list_t < <(KELV_HOME=$scratch/list pair 15 2 "$vesk" list -- "$floor" list)
mapfile -t send_t < <(KELV_HOME=$scratch/send pair 60 5 \
  "$vesk" send --from bench perch-0000 "$body" -- "$floor" send bench perch-0001 "$body")
mapfile -t version_t < <(pair 300 20 "$vesk" --version -- "$PWD/$out/startup_floor")
for timed in list_t send_t version_t; do
  declare -n lines=$timed
  if ((${#lines[@]} != 2)); then
    echo "bench: timing the whole processes failed" >&2
    exit 1
  fi
done

# Peak resident memory in KiB, the largest of three runs. /usr/bin/time is
# small, so the size it had when it started the program does not show.
peak_kib() {
  local peak=0 kib
  for _ in 1 2 3; do
    kib=$( { /usr/bin/time -f '%M' "$@" >/dev/null; } 2>&1 | tail -n 1)
    ((kib > peak)) && peak=$kib
  done
  echo "$peak"
}
list_kib=$(KELV_HOME=$scratch/list peak_kib "$vesk" list)
list_floor_kib=$(KELV_HOME=$scratch/list peak_kib "$floor" list)
send_kib=$(KELV_HOME=$scratch/send peak_kib "$vesk" send --from bench perch-0000 "$body")
send_floor_kib=$(KELV_HOME=$scratch/send peak_kib "$floor" send bench perch-0001 "$body")

# An idle perch host: the CPU time it uses over a minute (by the scheduler's
# account, in nanoseconds) and its peak resident memory, then the peak again
# after it has stored 200 messages sent by vesk processes.
echo "== idle host (${KELV_BENCH_IDLE_SECONDS:-60} s)"
idle_seconds=${KELV_BENCH_IDLE_SECONDS:-60}
mkdir -p "$scratch/idle"
KELV_HOME=$scratch/idle "$vesk" listen idle >"$scratch/idle.out" 2>"$scratch/idle.err" &
host_pid=$!
for _ in $(seq 300); do [ -s "$scratch/idle.out" ] && break; sleep 0.1; done
if [ ! -s "$scratch/idle.out" ]; then
  echo "bench: vesk listen did not start: $(cat "$scratch/idle.err")" >&2
  exit 1
fi
# Beside it, over the same minute, an idle MCP session: the server with its
# own host, its client subscribed to the inbox (the client keeps its input
# open through a fifo and says nothing more).
mkfifo "$scratch/mcp.in"
KELV_HOME=$scratch/idle "$vesk" mcp --id idle-mcp <"$scratch/mcp.in" >"$scratch/mcp.out" \
  2>"$scratch/mcp.err" &
mcp_pid=$!
exec 3>"$scratch/mcp.in"
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"resources/subscribe","params":{"uri":"vesk://idle-mcp/inbox"}}' >&3
for _ in $(seq 300); do (($(wc -l <"$scratch/mcp.out") >= 2)) && break; sleep 0.1; done
if (($(wc -l <"$scratch/mcp.out") < 2)); then
  echo "bench: vesk mcp did not answer: $(cat "$scratch/mcp.err")" >&2
  exit 1
fi
# CPU time of every thread of a process, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ns += $1} END {print ns}'; }
sleep 1  # past their start-up
idle_before=$(cpu_ns "$host_pid")
mcp_before=$(cpu_ns "$mcp_pid")
sleep "$idle_seconds"
idle_after=$(cpu_ns "$host_pid")
mcp_after=$(cpu_ns "$mcp_pid")
idle_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$host_pid/status")
mcp_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$mcp_pid/status")
exec 3>&-  # the client goes: the session ends
wait "$mcp_pid"
for i in $(seq 200); do
  KELV_HOME=$scratch/idle "$vesk" send --from bench idle "$body $i" >/dev/null
done
served_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$host_pid/status")
kill -TERM "$host_pid"
wait "$host_pid"
stored=$(KELV_HOME=$scratch/idle "$vesk" list | grep -o '"pending":[0-9]*' | head -n 1)
if [ "$stored" != '"pending":200' ]; then
  echo "bench: the idle host stored $stored, not 200 messages" >&2
  exit 1
fi
idle_ms_per_min=$(awk -v ns=$((idle_after - idle_before)) -v s="$idle_seconds" \
  'BEGIN { printf "%.2f", ns / 1e6 * 60 / s }')
idle_share=$(awk -v ms="$idle_ms_per_min" 'BEGIN { printf "%.4f", ms / 600 }')
mcp_ms_per_min=$(awk -v ns=$((mcp_after - mcp_before)) -v s="$idle_seconds" \
  'BEGIN { printf "%.2f", ns / 1e6 * 60 / s }')

# ---- the table ---------------------------------------------------------------
# Medians over the repetitions from kelv_bench's CSV: ours_us, floor_us,
# ratio and cpu_ratio of the benchmark whose name starts with $1; $2, when
# given, names the floor instead of its time.
op() {
  awk -F, -v want="$1" -v floor_text="${2:-}" '
    /^name,/ { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
    !length(col) { next }  # the context lines before the header
    { name = $1; gsub(/"/, "", name) }
    index(name, want) == 1 && name ~ /_median$/ {
      cpu = $col["cpu_ratio"] > 0 ? sprintf("%.2f", $col["cpu_ratio"]) : "-"
      printf "%s | %s | %.2f | %s\n", fmt($col["ours_us"]),
             floor_text != "" ? floor_text : fmt($col["floor_us"]), $col["ratio"], cpu
    }
    function fmt(us) {
      if (us >= 1000) return sprintf("%.1f ms", us / 1000)
      if (us >= 10) return sprintf("%.0f us", us)
      return sprintf("%.2f us", us)
    }' "$out/operations.csv"
}
# The median wake-ups per second of the benchmark whose name starts with $1
# (held in its ours_us), against polling every 100 ms: ten a second.
wakeups() {
  awk -F, -v want="$1" '
    /^name,/ { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
    !length(col) { next }
    { name = $1; gsub(/"/, "", name) }
    index(name, want) == 1 && name ~ /_median$/ {
      printf "%.2f/s | 10/s | %.2f | -\n", $col["ours_us"], $col["ours_us"] / 10
    }' "$out/operations.csv"
}
wall() { awk -v t="${1%% *}" 'BEGIN { printf "%.2f", t }'; }
cpu_ms() { echo "${1##* }"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
process_row() {  # ours line, floor line
  echo "$(wall "$1") ms | $(wall "$2") ms | $(ratio "$(wall "$1")" "$(wall "$2")") |" \
    "$(ratio "$(cpu_ms "$1")" "$(cpu_ms "$2")")"
}

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
os=$(. /etc/os-release && echo "$PRETTY_NAME")

{
  echo "Machine: $cpu, $(nproc) cores, $os; $(date -u +%Y-%m-%d)."
  echo
  echo "| measured | ours (median) | floor (median) | ratio | CPU ratio |"
  echo "|---|---|---|---|---|"
  echo "| \`list_result\`, 100 perches | $(op BM_list_result/perches:100/) |"
  echo "| \`list_result\`, 1000 perches | $(op BM_list_result/perches:1000/) |"
  echo "| \`send_result\` into an offline perch's spool | $(op BM_send_result) |"
  echo "| an MCP tool call (send_message, in process) / send_result | $(op BM_mcp_tool_call) |"
  echo "| \`pending_count\`, 10 messages | $(op BM_pending_count/messages:10/) |"
  echo "| \`pending_count\`, 1000 messages | $(op BM_pending_count/messages:1000/) |"
  echo "| \`parse_perch_record\`, typical record | $(op BM_parse_perch_record) |"
  echo "| \`to_json\`, \`ListOutcome\` of 1000 entries | $(op BM_to_json_list) |"
  echo "| doctor registry step, 100 unanswered rows | $(op BM_doctor_registry_probe "200 ms (one probe window)") |"
  echo "| \`receive\` of 1000 pending messages (taken, rendered as \`vesk recv\` prints them) | $(op BM_receive/messages:1000/) |"
  echo "| a waiting \`receive\` woken by a stored message / store, then take | $(op BM_receive_wake) |"
  echo "| a reader waiting on an empty perch, CPU time per minute after its first look / polling every 100 ms | $(op BM_receive_idle/) |"
  echo "| a reader waiting on an empty perch, wake-ups per second / polling every 100 ms | $(wakeups BM_receive_idle_wakeups) |"
  echo "| \`deliver\` to a live host, until it confirms the commit | $(op BM_deliver_to_host) |"
  echo "| perch host, a round of 8 senders x 25 messages | $(op BM_host_throughput/senders:8/) |"
  echo "| perch host, 8 lanes streaming 50 messages each (\`deliver_all\`, as \`vesk send --lines\`) | $(op BM_host_stream) |"
  echo
  echo "| whole process | vesk (median) | floor (median) | ratio | CPU ratio | peak memory (vesk / floor) |"
  echo "|---|---|---|---|---|---|"
  echo "| \`vesk list\`, 1000 perches | $(process_row "${list_t[0]}" "${list_t[1]}") |" \
    "$(mib "$list_kib") / $(mib "$list_floor_kib") |"
  echo "| \`vesk send\` to an offline perch | $(process_row "${send_t[0]}" "${send_t[1]}") |" \
    "$(mib "$send_kib") / $(mib "$send_floor_kib") |"
  echo "| \`vesk --version\` / a C program printing the same | $(process_row "${version_t[0]}" "${version_t[1]}") | start-up adds $(awk -v a="$(wall "${version_t[0]}")" -v b="$(wall "${version_t[1]}")" 'BEGIN { printf "%.2f", a - b }') ms |"
  echo
  echo "| idle \`vesk listen\` | measured | target |"
  echo "|---|---|---|"
  echo "| CPU time per minute | $idle_ms_per_min ms ($idle_share % of a core) | under 60 ms (0.1 %) |"
  echo "| peak memory, idle | $(mib "$idle_kib") | under 8 MiB |"
  echo "| peak memory after storing 200 messages | $(mib "$served_kib") | - |"
  echo
  echo "| idle \`vesk mcp\` (server, host, inbox watch) / idle \`vesk listen\` | measured | ratio |"
  echo "|---|---|---|"
  echo "| CPU time per minute | $mcp_ms_per_min ms / $idle_ms_per_min ms |" \
    "$(awk -v a="$mcp_ms_per_min" -v b="$idle_ms_per_min" 'BEGIN { printf "%.2f", b > 0 ? a / b : 0 }') |"
  echo "| peak memory, idle | $(mib "$mcp_kib") / $(mib "$idle_kib") |" \
    "$(awk -v a="$mcp_kib" -v b="$idle_kib" 'BEGIN { printf "%.2f", a / b }') |"
} | tee "$out/results.md"

echo
echo "== vesk against message brokers"
bench/brokers.sh "$vesk"
