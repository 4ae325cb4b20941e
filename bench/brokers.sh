#!/usr/bin/env bash
# Throughput of vesk against the brokers a user might pick instead, each
# storing every message before it confirms it:
#
#   bench/brokers.sh PATH_TO_VESK
#
# 8 lanes, each one client process sending 50 messages and awaiting each
# message's acknowledgement before its next, run concurrently; a run is timed
# from the first lane's start to the last lane's end. Three rounds, each
# running every system once in turn (so a busy machine slows them alike); the
# table gives each system's median msg/s and its ratio to vesk's (above 1 is
# faster than vesk). After each run the benchmark checks that the system holds
# exactly the 400 messages.
#
# Systems, each taken from Debian's packages where installed (this script
# installs none of them; the rest are skipped):
#   apt-get install mosquitto mosquitto-clients redis-server redis-tools nats-server
# and node/npm for the NATS client, which `npm ci` installs from
# bench/brokers/package-lock.json into build/release/bench/brokers. Every
# server listens on loopback on a free port, keeps its data in a scratch
# directory, and is stopped on exit; their logs and the clients' standard
# error are kept in build/release/bench/brokers/logs. The table is also
# written to build/release/bench/brokers.md.
set -euo pipefail

if (($# != 1)); then
  echo "usage: bench/brokers.sh PATH_TO_VESK" >&2
  exit 2
fi
vesk=$(realpath "$1")
cd "$(dirname "$0")/.."

lanes=8
per_lane=50
total=$((lanes * per_lane))
runs=3
out=$PWD/build/release/bench
work=$out/brokers
logs=$work/logs
mkdir -p "$logs"
rm -f "$logs"/*
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelv-brokers.XXXXXX")

servers=()  # pids of the servers this script started
stop_servers() {
  local pid
  for pid in "${servers[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${servers[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  servers=()
}
trap 'stop_servers; rm -rf "$scratch"' EXIT

fail() {
  echo "brokers: $*" >&2
  exit 1
}

# A loopback port nothing listens on: a connection to it is refused. It is
# taken below the system's range of ephemeral ports (32768 and up on Linux),
# which every outgoing connection on the machine draws from, and which a
# listener binding port 0 (vesk listen) gets. Another process may still take
# it before the server does; then the server's start fails and says so in
# its log.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "found no free loopback port"
}

# Waits until the server (pid $1, log $3) accepts connections on port $2.
await_port() {
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then
      return
    fi
    kill -0 "$1" 2>/dev/null || fail "the server logging to $3 exited: $(tail -n 5 "$3")"
    sleep 0.1
  done
  fail "the server logging to $3 did not listen on port $2 within 30 s"
}

find_program() {  # the first of the names found on PATH or in an sbin
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then
      command -v "$name"
      return
    fi
    for dir in /usr/sbin /usr/local/sbin /sbin; do
      if [ -x "$dir/$name" ]; then
        echo "$dir/$name"
        return
      fi
    done
  done
  return 1
}

# ---- what is here ------------------------------------------------------------
mosquitto=$(find_program mosquitto) || true
mosquitto_pub=$(find_program mosquitto_pub) || true
mosquitto_sub=$(find_program mosquitto_sub) || true
redis_server=$(find_program redis-server) || true
redis_cli=$(find_program redis-cli) || true
nats_server=$(find_program nats-server) || true
node=$(find_program node nodejs) || true
npm=$(find_program npm) || true

systems=()
if [ -n "$mosquitto" ] && [ -n "$mosquitto_pub" ] && [ -n "$mosquitto_sub" ] &&
  command -v stdbuf >/dev/null; then
  systems+=(mosquitto)
else
  echo "brokers: skipping mosquitto (needs mosquitto, mosquitto_pub, mosquitto_sub: packages mosquitto, mosquitto-clients)"
fi
if [ -n "$redis_server" ] && [ -n "$redis_cli" ]; then
  systems+=(redis_always redis_default)
else
  echo "brokers: skipping redis (needs redis-server, redis-cli: packages redis-server, redis-tools)"
fi
if [ -n "$nats_server" ] && [ -n "$node" ] && [ -n "$npm" ]; then
  systems+=(nats nats_warm)
else
  echo "brokers: skipping NATS (needs nats-server, node and npm: packages nats-server, nodejs, npm)"
fi
# vesk confirms a message once its host has committed it to the perch's spool
# (one fsync per commit). `send --lines` sends a lane's messages from one
# process.
vesk_lines=true
if ! "$vesk" send --help | grep -q -- --lines; then
  vesk_lines=false
  echo "brokers: $vesk has no \`send --lines\`: its row stays unmeasured and the script fails at the end" >&2
fi
systems=(vesk "${systems[@]}")
echo "brokers: measuring ${systems[*]}"

# ---- the lanes' messages -------------------------------------------------------
# Lane i's 50 lines, the same for every system; redis-cli gets them as
# RPUSH commands onto the run's list.
mkdir -p "$scratch/lines" "$scratch/out"
body="build 4711 finished: 3 tests failed in spool_test; see the log for details"
for lane in $(seq "$lanes"); do
  for m in $(seq "$per_lane"); do
    echo "lane $lane message $m: $body"
  done >"$scratch/lines/$lane"
  for run in $(seq "$runs"); do
    sed "s/.*/RPUSH bench:run$run \"&\"/" "$scratch/lines/$lane" >"$scratch/lines/redis.$run.$lane"
  done
done

# ---- the servers ---------------------------------------------------------------
declare -A port durability version

start_vesk() {
  local home=$scratch/vesk
  mkdir -p "$home"
  KELV_HOME=$home "$vesk" listen bench --address 127.0.0.1:0 \
    >"$scratch/vesk.listen" 2>"$logs/vesk-listen.err" &
  servers+=($!)
  for _ in $(seq 300); do
    [ -s "$scratch/vesk.listen" ] && break
    kill -0 "$!" 2>/dev/null || fail "vesk listen exited: $(cat "$logs/vesk-listen.err")"
    sleep 0.1
  done
  [ -s "$scratch/vesk.listen" ] || fail "vesk listen did not start within 30 s"
  durability[vesk]="each message committed to the perch's SQLite spool, fsync per commit, before the sender is told"
  version[vesk]=$("$vesk" --version | head -n 1)
}

# mosquitto keeps messages in memory and writes its whole database to
# mosquitto.db (then fsyncs it) only at autosave_interval (default 1800 s),
# on SIGUSR1 and at shutdown (mosquitto.conf(5), "persistence"; seen with
# strace). A QoS 1 PUBACK comes once the broker has the message in memory. A
# publish nobody subscribes to is dropped, so a durable subscriber (clean
# session off, QoS 1) subscribes first and disconnects: the broker then holds
# every message for it, and draining that session checks the count.
start_mosquitto() {
  local dir=$scratch/mosquitto
  mkdir -p "$dir/data"
  port[mosquitto]=$(free_port)
  cat >"$dir/mosquitto.conf" <<EOF
listener ${port[mosquitto]} 127.0.0.1
allow_anonymous true
persistence true
persistence_location $dir/data/
max_queued_messages 1000
user $(id -un)
EOF
  "$mosquitto" -c "$dir/mosquitto.conf" 2>"$logs/mosquitto.log" &
  servers+=($!)
  await_port "$!" "${port[mosquitto]}" "$logs/mosquitto.log"
  "$mosquitto_sub" -h 127.0.0.1 -p "${port[mosquitto]}" -c -i bench-sink -q 1 -t 'bench/#' -E \
    2>>"$logs/mosquitto-clients.err"
  durability[mosquitto]="persistence true, QoS 1: held in memory; the database is written and fsynced at autosave (1800 s) or shutdown"
  version[mosquitto]=$("$mosquitto" -h 2>&1 | grep -o 'version [0-9.]*' | head -n 1 || true)
}

# redis with appendfsync always calls fdatasync on the append-only file after
# each write and before its reply (seen with strace); with its defaults it
# keeps data in memory and snapshots it after 3600 s (1 change), 300 s (100)
# or 60 s (10000).
start_redis() {  # system name, extra configuration
  local name=$1 dir=$scratch/$1
  mkdir -p "$dir"
  port[$name]=$(free_port)
  {
    echo "bind 127.0.0.1"
    echo "port ${port[$name]}"
    echo "dir $dir"
    echo "daemonize no"
    printf '%s\n' "${@:2}"
  } >"$dir/redis.conf"
  "$redis_server" "$dir/redis.conf" >"$logs/$name.log" 2>&1 &
  servers+=($!)
  await_port "$!" "${port[$name]}" "$logs/$name.log"
  version[$name]=$("$redis_server" --version | grep -o 'v=[0-9.]*' | head -n 1 || true)
}

# nats-server 2.9 stores a JetStream message with a write to the stream's
# block file before the PubAck, without an fsync: under strace none came while
# publishing or at shutdown, and the block files' fsync came two minutes after
# the publishes. This version has no sync_interval option (it rejects
# `sync_interval: always`, which later versions take), so JetStream runs as
# this version stores.
start_nats() {
  local dir=$scratch/nats
  mkdir -p "$dir/jetstream"
  port[nats]=$(free_port)
  cat >"$dir/nats.conf" <<EOF
listen: 127.0.0.1:${port[nats]}
jetstream { store_dir: "$dir/jetstream" }
EOF
  "$nats_server" -c "$dir/nats.conf" 2>"$logs/nats.log" &
  servers+=($!)
  await_port "$!" "${port[nats]}" "$logs/nats.log"
  "$node" "$work/client/nats-client.js" setup "${port[nats]}" 2>>"$logs/nats-clients.err" ||
    fail "creating the JetStream stream failed: $(tail -n 3 "$logs/nats-clients.err")"
  durability[nats]="JetStream file stream: written to its file before the PubAck, fsynced every 2 min (2.9 has no sync_interval)"
  durability[nats_warm]=${durability[nats]}
  version[nats]=$("$nats_server" --version | grep -o 'v[0-9][0-9.]*' | head -n 1 || true)
}

if [[ " ${systems[*]} " == *" nats "* ]]; then
  mkdir -p "$work/client"
  cp bench/brokers/package.json bench/brokers/package-lock.json bench/brokers/nats-client.js \
    "$work/client/"
  (cd "$work/client" && "$npm" ci --no-audit --no-fund --loglevel=error) >"$logs/npm.log" 2>&1 ||
    fail "npm ci for the NATS client failed: $(tail -n 5 "$logs/npm.log")"
fi

start_vesk
for system in "${systems[@]}"; do
  case $system in
    mosquitto) start_mosquitto ;;
    redis_always)
      start_redis redis_always 'appendonly yes' 'appendfsync always'
      durability[redis_always]="appendonly yes, appendfsync always: fdatasync of each write before its reply"
      ;;
    redis_default)
      start_redis redis_default
      durability[redis_default]="defaults: in memory, snapshots after 3600 s / 300 s / 60 s at 1 / 100 / 10000 changes"
      ;;
    nats) start_nats ;;
  esac
done

# ---- one lane of each system -------------------------------------------------
# Each gets its lane number and the run number; the lane's output goes to
# $scratch/out, its standard error to the system's client log.

lane_vesk() {
  KELV_HOME=$scratch/vesk "$vesk" send --from "lane$1" bench --lines \
    <"$scratch/lines/$1" >"$scratch/out/vesk.$2.$1" 2>>"$logs/vesk-send.err"
}

# mosquitto_pub -l -q 1 does not wait for a PUBACK before its next line: it
# publishes the lines as fast as it reads them, up to its in-flight limit (its
# socket shows PUBLISH 1 to 5 before the first PUBACK). So the lane hands it
# one line at a time and waits for its debug line "received PUBACK" (printed
# line-buffered through stdbuf) before the next.
lane_mosquitto() {
  local line reply pub_pid to_pub
  coproc pub {
    exec stdbuf -oL "$mosquitto_pub" -d -h 127.0.0.1 -p "${port[mosquitto]}" -q 1 -l \
      -i "lane$1" -t "bench/lane$1" 2>>"$logs/mosquitto-clients.err"
  }
  # shellcheck disable=SC2154  # coproc sets pub_PID
  pub_pid=$pub_PID
  to_pub=${pub[1]}
  while IFS= read -r line; do
    printf '%s\n' "$line" >&"$to_pub"
    reply=
    while [[ $reply != *"received PUBACK"*"RC:0)"* ]]; do
      IFS= read -r -t 30 reply <&"${pub[0]}" || return 1
      echo "$reply" >>"$scratch/out/mosquitto.$2.$1"
    done
  done <"$scratch/lines/$1"
  exec {to_pub}>&-  # its end of input: it disconnects and exits
  wait "$pub_pid"
}

# redis-cli reading commands from standard input (no --pipe) sends one and
# reads its reply before the next (its socket shows a send, then a receive).
lane_redis() {  # system, lane, run
  "$redis_cli" -h 127.0.0.1 -p "${port[$1]}" <"$scratch/lines/redis.$3.$2" \
    >"$scratch/out/$1.$3.$2" 2>>"$logs/$1-clients.err"
}
lane_redis_always() { lane_redis redis_always "$@"; }
lane_redis_default() { lane_redis redis_default "$@"; }

lane_nats() {
  "$node" "$work/client/nats-client.js" lane "${port[nats]}" "bench.run$2.lane$1" \
    <"$scratch/lines/$1" >"$scratch/out/nats.$2.$1" 2>>"$logs/nats-clients.err"
}

# ---- what each system holds after run $2 -------------------------------------
stored() {  # system, run
  case $1 in
    vesk)
      KELV_HOME=$scratch/vesk "$vesk" list | grep -o '"pending":[0-9]*' | head -n 1 | cut -d: -f2
      ;;
    mosquitto)  # drains the durable subscriber's session
      "$mosquitto_sub" -h 127.0.0.1 -p "${port[mosquitto]}" -c -i bench-sink -q 1 -t 'bench/#' \
        -C "$total" -W 30 2>>"$logs/mosquitto-clients.err" | wc -l
      ;;
    redis_*) "$redis_cli" -h 127.0.0.1 -p "${port[$1]}" LLEN "bench:run$2" ;;
    nats*) "$node" "$work/client/nats-client.js" count "${port[nats]}" 2>>"$logs/nats-clients.err" ;;
  esac
}
expected() {  # system, run: vesk's spool keeps the earlier runs'
  case $1 in
    vesk) echo $((total * $2)) ;;
    *) echo "$total" ;;
  esac
}

now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

# Runs system $1's lanes for run $2 and prints the microseconds from the
# first lane's start to the last lane's end.
run_lanes() {
  local lane start pids=()
  start=$(now_us)
  for lane in $(seq "$lanes"); do
    "lane_$1" "$lane" "$2" &
    pids+=($!)
  done
  finish_lanes "$1" "$2" "$start" "${pids[@]}"
}

# Waits for the lanes (their pids after system, run and the start in us) and
# prints the run's time in microseconds.
finish_lanes() {
  local system=$1 run=$2 start=$3 pid failed=0
  shift 3
  for pid in "$@"; do
    wait "$pid" || failed=1
  done
  local end
  end=$(now_us)
  ((failed == 0)) || fail "a $system lane failed in run $run; see $logs"
  echo $((end - start))
}

# NATS again with its clients started before the clock: node and the client
# library take most of a second of CPU to start, several times the 50
# messages' round trips, which the row above includes. Here each lane
# connects, says "ready" and waits for SIGUSR1; the run is timed from the
# signal to the last lane's end.
run_lanes_nats_warm() {  # nats_warm, run
  local lane start pids=()
  for lane in $(seq "$lanes"); do
    "$node" "$work/client/nats-client.js" lane "${port[nats]}" "bench.run$2.lane$lane" --on-signal \
      <"$scratch/lines/$lane" >"$scratch/out/nats_warm.$2.$lane" 2>>"$logs/nats-clients.err" &
    pids+=($!)
  done
  for lane in $(seq "$lanes"); do
    for _ in $(seq 600); do
      grep -qx ready "$scratch/out/nats_warm.$2.$lane" && break
      kill -0 "${pids[lane - 1]}" 2>/dev/null || break
      sleep 0.05
    done
    grep -qx ready "$scratch/out/nats_warm.$2.$lane" || fail "a NATS lane did not connect; see $logs"
  done
  start=$(now_us)
  kill -USR1 "${pids[@]}"
  finish_lanes "$1" "$2" "$start" "${pids[@]}"
}

declare -A rates  # system -> its runs' msg/s, space-separated
for run in $(seq "$runs"); do
  for system in "${systems[@]}"; do
    [ "$system" = vesk ] && ! $vesk_lines && continue
    if [ "$system" = nats_warm ]; then
      us=$(run_lanes_nats_warm "$system" "$run")
    else
      us=$(run_lanes "$system" "$run")
    fi
    have=$(stored "$system" "$run") || true
    want=$(expected "$system" "$run")
    [ "$have" = "$want" ] || fail "$system holds ${have:-nothing} messages after run $run, not $want"
    rate=$(awk -v n="$total" -v us="$us" 'BEGIN { printf "%.0f", n / (us / 1e6) }')
    rates[$system]+="$rate "
    printf 'brokers: run %d, %-13s %d messages in %.3f s: %s msg/s\n' "$run" "$system" "$total" \
      "$(awk -v us="$us" 'BEGIN { print us / 1e6 }')" "$rate"
  done
done
stop_servers

# ---- the table -----------------------------------------------------------------
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
label() {
  case $1 in
    vesk) echo "vesk (${version[vesk]})" ;;
    mosquitto) echo "mosquitto ${version[mosquitto]#version }, QoS 1" ;;
    redis_always) echo "redis ${version[redis_always]#v=}, appendfsync always" ;;
    redis_default) echo "redis ${version[redis_default]#v=}, defaults" ;;
    nats) echo "nats-server ${version[nats]#v} JetStream, nats.js $nats_js" ;;
    nats_warm) echo "nats-server ${version[nats]#v} JetStream, nats.js $nats_js, clients started before the clock" ;;
  esac
}
nats_js=$(grep -o '"nats": "[^"]*"' bench/brokers/package.json | cut -d'"' -f4)
vesk_rate=
$vesk_lines && vesk_rate=$(median <<<"${rates[vesk]}")
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
# shellcheck source=/dev/null
os=$(. /etc/os-release && echo "$PRETTY_NAME")
{
  echo "Machine: $cpu, $(nproc) cores, $os; $(date -u +%Y-%m-%d)." \
    "$lanes lanes x $per_lane messages, each acknowledged before the lane's next; ratio = msg/s over vesk's."
  echo
  echo "| system | durability | msg/s (median of $runs runs) | ratio to vesk |"
  echo "|---|---|---|---|"
  for system in "${systems[@]}"; do
    if [ "$system" = vesk ] && ! $vesk_lines; then
      echo "| $(label vesk) | ${durability[vesk]} | not measured (no \`send --lines\`) | - |"
      continue
    fi
    rate=$(median <<<"${rates[$system]}")
    if [ -n "$vesk_rate" ]; then
      ratio=$(awk -v a="$rate" -v b="$vesk_rate" 'BEGIN { printf "%.2f", a / b }')
    else
      ratio=-
    fi
    echo "| $(label "$system") | ${durability[$system]} | $rate | $ratio |"
  done
} | tee "$out/brokers.md"

$vesk_lines || fail "$vesk has no \`send --lines\`; build one that has it to measure vesk"
