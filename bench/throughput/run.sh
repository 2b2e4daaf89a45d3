#!/usr/bin/env bash
# Throughput through the client (visitor -> burrow-devserver -> bridge -> burrow-headless -> target)
# and through haproxy terminating TLS in front of the same target, on loopback. Prints MB/s
# (10^6 bytes per second). Not a test; not run by ctest or CI.
# usage: bench/throughput/run.sh [BUILD_DIR]
# Environment: BENCH_SINGLE_MIB (1024), BENCH_STREAMS (64), BENCH_MULTI_MIB (32 per stream),
#   BENCH_VISIT_THREADS (4), BENCH_TARGET_THREADS (4), BENCH_HAPROXY_THREADS (haproxy's default),
#   BENCH_TIMEOUT (120 s per run), BENCH_DEVSERVER_RELAY (1: also measure the server's own relay).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
single_mib=${BENCH_SINGLE_MIB:-1024}
streams=${BENCH_STREAMS:-64}
multi_mib=${BENCH_MULTI_MIB:-32}
visit_threads=${BENCH_VISIT_THREADS:-4}
target_threads=${BENCH_TARGET_THREADS:-4}
timeout=${BENCH_TIMEOUT:-120}

say() { echo "bench: $*" >&2; }

jobs=$(bench_jobs 8)
cmake --build "$build" -j "$jobs" --target burrow-devserver burrow-headless burrow-devserver-bench >/dev/null
# The load program builds inside the tree when bench/ includes its folder, alone otherwise.
if cmake --build "$build" --target help 2>/dev/null | grep -q burrow-throughput-load; then
  cmake --build "$build" -j "$jobs" --target burrow-throughput-load >/dev/null
  load=$build/bench/throughput/burrow-throughput-load
else
  cmake -S "$root/bench/throughput" -B "$build/bench-throughput" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/bench-throughput" -j "$jobs" >/dev/null
  load=$build/bench-throughput/burrow-throughput-load
fi
devserver=$build/tools/devserver/burrow-devserver
headless=$build/tools/headless/burrow-headless
relaybench=$build/bench/relay/burrow-devserver-bench

tmp=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The ready line of a process, or the end of the run with its log.
wait_for() {
  bench_wait_for "$@" && return 0
  local file=$1 pattern=$2
  say "waiting for '$pattern' in $file failed:"
  cat "$file" >&2
  exit 1
}

# Children that read this FIFO stop when the script ends, even if it is killed with SIGKILL; only
# the script itself may hold its writing end (fd 7), so every later child closes it.
mkfifo "$tmp/alive"

"$load" target --listen 127.0.0.1:0 --threads "$target_threads" <"$tmp/alive" >"$tmp/target.log" 2>&1 &
pids+=($!)
target_pid=$!
exec 7>"$tmp/alive"
wait_for "$tmp/target.log" "target listening on" "$target_pid"
target_port=$(sed -n 's/.*target listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/target.log")

"$devserver" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 --data-dir "$tmp/devserver" \
  --exit-on-stdin-eof <"$tmp/alive" 2>"$tmp/devserver.log" 7>&- &
pids+=($!)
devserver_pid=$!
wait_for "$tmp/devserver.log" "public listening on" "$devserver_pid"
api=$(bench_devserver_api "$tmp/devserver.log")
api_port=${api##*:}
public_port=$(bench_devserver_public_port "$tmp/devserver.log")

mkdir -m 700 "$tmp/client"
printf '{"api": "%s", "routes": {"web": {"target": "127.0.0.1:%s"}}}\n' "$api" "$target_port" \
  >"$tmp/client/config.json"
chmod 600 "$tmp/client/config.json"
SSL_CERT_FILE=$tmp/devserver/ca.pem "$headless" -config "$tmp/client/config.json" \
  -threads "${BENCH_CLIENT_THREADS:-1}" </dev/null 2>"$tmp/headless.log" 7>&- &
pids+=($!)
headless_pid=$!
wait_for "$tmp/headless.log" "attached: session" "$headless_pid"
hostname=$(sed -n 's/.*"hostname": *"\([^"]*\)".*/\1/p' "$tmp/client/config.json")
[ -n "$hostname" ] || { say "no hostname in the client's configuration"; exit 1; }
sni=web.$hostname

# haproxy with a certificate of its own for the same name, forwarding to the same target.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=$sni" -addext "subjectAltName=DNS:$sni" \
  -keyout "$tmp/haproxy.key" -out "$tmp/haproxy.crt" 2>/dev/null
cat "$tmp/haproxy.crt" "$tmp/haproxy.key" >"$tmp/haproxy.pem"
haproxy_port=$("$load" freeport)
{
  echo "global"
  echo "  maxconn 4096"
  [ -n "${BENCH_HAPROXY_THREADS:-}" ] && echo "  nbthread $BENCH_HAPROXY_THREADS"
  echo "defaults"
  echo "  mode tcp"
  echo "  timeout connect 10s"
  echo "  timeout client 60s"
  echo "  timeout server 60s"
  echo "frontend visitors"
  echo "  bind 127.0.0.1:$haproxy_port ssl crt $tmp/haproxy.pem"
  echo "  default_backend target"
  echo "backend target"
  echo "  server t 127.0.0.1:$target_port"
} >"$tmp/haproxy.cfg"
haproxy -db -f "$tmp/haproxy.cfg" </dev/null >"$tmp/haproxy.log" 2>&1 7>&- &
pids+=($!)
haproxy_pid=$!
for _ in $(seq 100); do
  (exec 6<>/dev/tcp/127.0.0.1/"$haproxy_port") 2>/dev/null && break
  kill -0 "$haproxy_pid" 2>/dev/null || { cat "$tmp/haproxy.log" >&2; exit 1; }
  sleep 0.05
done

# Should the script be killed outright, this watcher still stops the rest and removes the files.
(
  cat "$tmp/alive" >/dev/null 2>&1
  kill "$headless_pid" "$haproxy_pid" 2>/dev/null
  sleep 1
  rm -rf "$tmp"
) </dev/null >/dev/null 2>&1 7>&- &
pids+=($!)

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One run: prints "MBps cpu%..." with the CPU share of each given process over the run.
measure() {
  local port=$1 ca=$2 n=$3 mib=$4 dir=$5 out t0 t1 p
  shift 5
  exec 7>&-
  local pids=("$@") c0=() c1=()
  for p in "${pids[@]}"; do c0+=("$(cpu_ticks "$p")"); done
  t0=$(date +%s.%N)
  out=$("$load" visit --connect 127.0.0.1:"$port" --sni "$sni" --ca "$ca" --streams "$n" \
    --mib "$mib" --direction "$dir" --threads "$visit_threads" --timeout "$timeout") || {
    say "run failed: $n x $mib MiB $dir via port $port"
    exit 1
  }
  t1=$(date +%s.%N)
  for p in "${pids[@]}"; do c1+=("$(cpu_ticks "$p")"); done
  printf '%s' "$out" | awk -v hz="$ticks" -v t0="$t0" -v t1="$t1" -v c0="${c0[*]}" -v c1="${c1[*]}" '{
    match($0, /MBps=[0-9.]+/); printf "%s", substr($0, RSTART + 5, RLENGTH - 5)
    n = split(c0, a, " "); split(c1, b, " ")
    for (i = 1; i <= n; i++) printf " %.0f", 100 * (b[i] - a[i]) / hz / (t1 - t0)
    printf "\n" }'
}

started=$SECONDS
say "client: $sni via 127.0.0.1:$public_port; haproxy on 127.0.0.1:$haproxy_port; target 127.0.0.1:$target_port"
rows=("1 $single_mib up" "1 $single_mib down" "$streams $multi_mib up" "$streams $multi_mib down")
declare -A result
for row in "${rows[@]}"; do
  read -r n mib dir <<<"$row"
  say "$n x $mib MiB $dir"
  result[client,$row]=$(measure "$public_port" "$tmp/devserver/ca.pem" "$n" "$mib" "$dir" \
    "$headless_pid" "$devserver_pid")
  result[haproxy,$row]=$(measure "$haproxy_port" "$tmp/haproxy.crt" "$n" "$mib" "$dir" "$haproxy_pid")
done

relay=()
if [ "${BENCH_DEVSERVER_RELAY:-1}" = 1 ]; then
  say "devserver relay ceiling"
  # Its own bridge client and visitors against the same server; it reports MiB/s, shown as MB/s.
  for n in 1 "$streams"; do
    mib=$([ "$n" = 1 ] && echo "$single_mib" || echo "$multi_mib")
    out=$("$relaybench" --api-port "$api_port" --public-port "$public_port" --streams "$n" \
      --mib "$mib" --server-pid "$devserver_pid" 7>&-)
    relay+=("$(awk '/visitor->client/ {u = $2} /client->visitor/ {d = $2}
      END {printf "%.0f %.0f", u * 1.048576, d * 1.048576}' <<<"$out")")
  done
fi

echo
printf '%-26s %12s %12s   %s\n' "transfer" "client MB/s" "haproxy MB/s" \
  "cpu: headless, devserver / haproxy (100% = one core)"
for row in "${rows[@]}"; do
  read -r n mib dir <<<"$row"
  read -r cm cc dc <<<"${result[client,$row]}"
  read -r hm hc <<<"${result[haproxy,$row]}"
  label="$n x $mib MiB $([ "$dir" = up ] && echo upload || echo download)"
  printf '%-26s %12s %12s   %s%%, %s%% / %s%%\n' "$label" "$cm" "$hm" "$cc" "$dc" "$hc"
done
if [ ${#relay[@]} -eq 2 ]; then
  read -r u1 d1 <<<"${relay[0]}"
  read -r um dm <<<"${relay[1]}"
  echo
  echo "devserver relay alone (its own bridge client, no TLS termination), MB/s:"
  printf '  1 stream:   upload %s, download %s\n' "$u1" "$d1"
  printf '  %s streams: upload %s, download %s\n' "$streams" "$um" "$dm"
fi
echo
echo "($(( SECONDS - started )) s of measurement; every byte verified)"
