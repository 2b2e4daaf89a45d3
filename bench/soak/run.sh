#!/usr/bin/env bash
# Soak: mixed traffic through the client for a long time while the local tunnel server is killed
# and restarted every few minutes; samples the client's open descriptors and RSS every minute into
# a CSV, prints a summary and draws a PNG of both. Loopback only. Not a test; ctest and CI never
# run it.
# usage: bench/soak/run.sh [BUILD_DIR]        (default BUILD_DIR: build)
# Environment (see README.md beside this file): SOAK_DURATION (3600 s), SOAK_RESTART (240 s),
#   SOAK_SAMPLE (60 s), SOAK_WARMUP (duration/6, at most 600 s), SOAK_STATE (.soak),
#   SOAK_WORKERS (4), SOAK_IDLE (8), SOAK_LARGE_MIB (32), SOAK_KILL_SIGNAL (KILL).
# The summary and the plot come from report.sh beside it, which also reports on a run cut short.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
duration=${SOAK_DURATION:-3600}
restart_every=${SOAK_RESTART:-240}
sample_every=${SOAK_SAMPLE:-60}
warmup=${SOAK_WARMUP:-$((duration / 6 < 600 ? duration / 6 : 600))}
state=${SOAK_STATE:-$root/.soak}
workers=${SOAK_WORKERS:-4}
idle_conns=${SOAK_IDLE:-8}
large_mib=${SOAK_LARGE_MIB:-32}
kill_signal=${SOAK_KILL_SIGNAL:-KILL}

say() { echo "soak: $(date -u +%H:%M:%S) $*" >&2; }

# ---- requirements ----
need=()
for tool in cmake curl nginx openssl sha256sum gnuplot awk; do
  command -v "$tool" >/dev/null 2>&1 || need+=("$tool")
done
if [ ${#need[@]} -gt 0 ]; then
  pkgs=()
  for tool in "${need[@]}"; do
    case $tool in
      gnuplot) pkgs+=(gnuplot-nox) ;;
      sha256sum) pkgs+=(coreutils) ;;
      awk) pkgs+=(gawk) ;;
      *) pkgs+=("$tool") ;;
    esac
  done
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${pkgs[*]}"
    apt-get install -y "${pkgs[@]}" >/dev/null 2>&1 ||
      { apt-get update >/dev/null 2>&1 && apt-get install -y "${pkgs[@]}" >/dev/null; }
  else
    say "missing: ${need[*]}; install them with: sudo apt-get install ${pkgs[*]}"
    exit 1
  fi
fi

# ---- build ----
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
case $build_type in
  Release | RelWithDebInfo) ;;
  *) say "$build is a '$build_type' build; use a Release or RelWithDebInfo build directory"; exit 1 ;;
esac
jobs=$(bench_jobs 6)
cmake --build "$build" -j "$jobs" --target burrow-devserver burrow-headless >/dev/null
build=$(cd "$build" && pwd)
devserver=$build/tools/devserver/burrow-devserver
headless=$build/tools/headless/burrow-headless

# ---- state and cleanup ----
rm -rf "$state"
mkdir -p "$state"
state=$(cd "$state" && pwd)
mkdir -p "$state/results" "$state/www/s" "$state/www/big" "$state/www/up" "$state/nginx"
csv=$state/samples.csv

pids=()
devserver_pid=
cleanup() {
  local p
  [ -n "$devserver_pid" ] && kill "$devserver_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$devserver_pid" ] && wait "$devserver_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

wait_for() { bench_wait_for "$@"; }

# A loopback port nothing listens on (nginx cannot bind port 0 and report it).
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

# ---- target: nginx serving files of a few sizes and accepting uploads ----
for size in 512 4096 65536 262144; do
  head -c "$size" /dev/urandom >"$state/www/s/$size"
done
head -c $((large_mib * 1048576)) /dev/urandom >"$state/www/big/file"
big_sum=$(sha256sum "$state/www/big/file" | awk '{print $1}')
head -c $((large_mib * 1048576 / 2)) /dev/urandom >"$state/upload.bin"
upload_sum=$(sha256sum "$state/upload.bin" | awk '{print $1}')

target_port=$(free_port)
cat >"$state/nginx/nginx.conf" <<EOF
daemon off;
user $(id -un) $(id -gn);
worker_processes 2;
pid $state/nginx/nginx.pid;
error_log $state/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $state/nginx/body;
  proxy_temp_path $state/nginx/proxy;
  fastcgi_temp_path $state/nginx/fastcgi;
  uwsgi_temp_path $state/nginx/uwsgi;
  scgi_temp_path $state/nginx/scgi;
  keepalive_requests 1000;
  # Idle visitors hold their connection up to a few minutes without a request.
  client_header_timeout 300s;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$target_port;
    root $state/www;
    location /up/ {
      dav_methods PUT;
      client_max_body_size 0;
    }
  }
}
EOF
nginx -p "$state/nginx" -e "$state/nginx/error.log" -c "$state/nginx/nginx.conf" \
  </dev/null >"$state/nginx/stdout.log" 2>&1 &
pids+=($!)
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$target_port") 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$state/nginx/error.log" >&2; exit 1; }
  sleep 0.05
done

# ---- local tunnel server: free ports first, the same ports and data dir on every restart ----
api_listen=127.0.0.1:0
public_listen=127.0.0.1:0
restarts=0
start_devserver() {
  "$devserver" --api-listen "$api_listen" --public-listen "$public_listen" \
    --data-dir "$state/devserver" </dev/null 2>>"$state/devserver.log" &
  devserver_pid=$!
}
start_devserver
wait_for "$state/devserver.log" "public listening on" "$devserver_pid" ||
  { cat "$state/devserver.log" >&2; say "the local tunnel server did not start"; exit 1; }
api=$(bench_devserver_api "$state/devserver.log")
public_port=$(bench_devserver_public_port "$state/devserver.log")
api_listen=${api#http://}
public_listen=127.0.0.1:$public_port
ca=$state/devserver/ca.pem

# ---- the client without a window, with a configuration of its own ----
mkdir -m 700 "$state/client"
config=$state/client/config.json
printf '{"api": "%s", "routes": {"web": {"target": "127.0.0.1:%s"}}}\n' "$api" "$target_port" \
  >"$config"
chmod 600 "$config"
SSL_CERT_FILE=$ca "$headless" -config "$config" </dev/null 2>"$state/headless.log" &
pids+=($!)
headless_pid=$!
wait_for "$state/headless.log" "attached: session" "$headless_pid" ||
  { cat "$state/headless.log" >&2; say "the client did not attach"; exit 1; }
hostname=$(sed -n 's/.*"hostname": *"\([^"]*\)".*/\1/p' "$config")
[ -n "$hostname" ] || { say "no hostname in the client's configuration"; exit 1; }
sni=web.$hostname
base=https://$sni:$public_port
visit=(--resolve "$sni:$public_port:127.0.0.1" --cacert "$ca")
say "client pid $headless_pid: $sni via 127.0.0.1:$public_port; target nginx 127.0.0.1:$target_port"
say "state in $state; ${duration}s, restart every ${restart_every}s, sample every ${sample_every}s"

# ---- traffic: each worker appends "END ok|fail KIND [START]" lines (epoch seconds) to its own
# file; START is given where an attempt lasts long ----
# A worker runs its command in the background and waits for it, so that its TERM trap (which
# stops that command) runs at once.
# Errors inside a worker are counted, never fatal: a failed write (a full disk) must not end it.
worker_trap='set +e; trap '\''kill $child 2>/dev/null; exit 0'\'' TERM'

short_worker() {
  local out=$1 i line code got want
  local child=
  eval "$worker_trap"
  local urls=() sizes=(512 4096 65536 262144)
  while :; do
    # Eight requests on one connection, then a fresh connection for the next eight.
    urls=()
    for i in 0 1 2 3 4 5 6 7; do urls+=("$base/s/${sizes[$((RANDOM % 4))]}" -o /dev/null); done
    curl -s --max-time 20 --connect-timeout 5 "${visit[@]}" -w '%{http_code} %{size_download} %{url}\n' \
      "${urls[@]}" >"$out.tmp" 2>/dev/null &
    child=$!
    wait "$child" || true
    printf -v now '%(%s)T' -1
    while read -r code got line; do
      want=${line##*/}
      if [ "$code" = 200 ] && [ "$got" = "$want" ]; then
        echo "$now ok short"
      else
        echo "$now fail short"
      fi
    done <"$out.tmp" >>"$out"
    # A transfer cut off before curl wrote its line still counts as a failed request.
    got=$(wc -l <"$out.tmp")
    for ((i = got; i < 8; i++)); do echo "$now fail short" >>"$out"; done
    sleep 0.2 &
    child=$!
    wait "$child" || true
  done
}

large_worker() {
  local out=$1 sum began
  local child=
  eval "$worker_trap"
  while :; do
    printf -v began '%(%s)T' -1
    curl -s --max-time 120 --connect-timeout 5 "${visit[@]}" "$base/big/file" -o "$out.down" &
    child=$!
    wait "$child" && sum=$(sha256sum "$out.down" | awk '{print $1}') || sum=
    printf -v now '%(%s)T' -1
    [ "$sum" = "$big_sum" ] && echo "$now ok download $began" >>"$out" ||
      echo "$now fail download $began" >>"$out"
    began=$now
    rm -f "$out.down" "$state/www/up/large"
    curl -s --max-time 120 --connect-timeout 5 "${visit[@]}" -T "$state/upload.bin" \
      -o /dev/null "$base/up/large" 2>/dev/null &
    child=$!
    wait "$child" || true
    sum=$(sha256sum "$state/www/up/large" 2>/dev/null | awk '{print $1}' || true)
    printf -v now '%(%s)T' -1
    [ "$sum" = "$upload_sum" ] && echo "$now ok upload $began" >>"$out" ||
      echo "$now fail upload $began" >>"$out"
    sleep 10 &
    child=$!
    wait "$child" || true
  done
}

# Holds a TLS connection open without sending anything, then lets it go and opens the next.
idle_worker() {
  local out=$1 hold=$2 began rc
  local child=
  eval "$worker_trap"
  while :; do
    printf -v began '%(%s)T' -1
    sleep "$hold" | openssl s_client -connect "127.0.0.1:$public_port" -servername "$sni" \
      -CAfile "$ca" -verify_return_error -quiet -no_ign_eof >"$out.session" 2>&1 &
    child=$!
    wait "$child" && rc=0 || rc=$?
    printf -v now '%(%s)T' -1
    if [ "$rc" = 0 ]; then echo "$now ok idle $began" >>"$out"; else echo "$now fail idle $began" >>"$out"; fi
    sleep 1 &
    child=$!
    wait "$child" || true
  done
}

for ((w = 0; w < workers; w++)); do
  short_worker "$state/results/short$w" </dev/null &
  pids+=($!)
done
large_worker "$state/results/large" </dev/null &
pids+=($!)
for ((w = 0; w < idle_conns; w++)); do
  idle_worker "$state/results/idle$w" $((20 + (w * 5) % 40)) </dev/null &
  pids+=($!)
done

# ---- sampling and restarts ----
count() { cat "$state"/results/short* "$state"/results/large "$state"/results/idle* 2>/dev/null |
  awk -v k="$1" '$2 == k { n++ } END { print n + 0 }'; }
sample() {
  local t=$1 fds=0 sockets=0 pipes=0 anon=0 files=0 rss threads link
  for link in /proc/"$headless_pid"/fd/*; do
    link=$(readlink "$link" 2>/dev/null) || continue
    fds=$((fds + 1))
    case $link in
      socket:*) sockets=$((sockets + 1)) ;;
      pipe:*) pipes=$((pipes + 1)) ;;
      anon_inode:*) anon=$((anon + 1)) ;;
      *) files=$((files + 1)) ;;
    esac
  done
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$headless_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$headless_pid/status")
  echo "$t,$fds,$sockets,$pipes,$anon,$files,$rss,$threads,$(count ok),$(count fail),$restarts,$(
    grep -c 'attached: session' "$state/headless.log")" >>"$csv"
}
echo "seconds,fds,sockets,pipes,anon_inodes,files,rss_kib,threads,ok,failed,restarts,attaches" >"$csv"
echo "# restart times (seconds since start)" >"$state/restarts.txt"

start=$SECONDS
printf -v start_epoch '%(%s)T' -1
# What report.sh needs, so that it can also report on a run that was cut short.
cat >"$state/params" <<EOF
duration=$duration
restart_every=$restart_every
sample_every=$sample_every
warmup=$warmup
workers=$workers
idle_conns=$idle_conns
large_mib=$large_mib
kill_signal=$kill_signal
start_epoch=$start_epoch
EOF
next_sample=0
next_restart=$restart_every
while :; do
  t=$((SECONDS - start))
  # The last sample is taken at the end of the run whatever the sampling interval.
  if ((t >= next_sample || t >= duration)); then
    kill -0 "$headless_pid" 2>/dev/null || { say "the client exited"; cat "$state/headless.log" >&2; exit 1; }
    sample "$t"
    next_sample=$((next_sample + sample_every))
    say "t=${t}s $(tail -1 "$csv")"
  fi
  ((t >= duration)) && break
  if ((t >= next_restart)); then
    kill -"$kill_signal" "$devserver_pid" 2>/dev/null || true
    wait "$devserver_pid" 2>/dev/null || true
    restarts=$((restarts + 1))
    echo "$t" >>"$state/restarts.txt"
    echo "--- restart $restarts at ${t}s ---" >>"$state/devserver.log"
    start_devserver
    if ! wait_for "$state/devserver.log" "public listening on $public_listen" "$devserver_pid"; then
      # The old ports may be taken for a moment; try again at the next second.
      say "restart $restarts: the local tunnel server did not come back; retrying"
      kill "$devserver_pid" 2>/dev/null; wait "$devserver_pid" 2>/dev/null || true
      restarts=$((restarts - 1))
      next_restart=$((t + 1))
      continue
    fi
    say "restart $restarts at ${t}s"
    next_restart=$((next_restart + restart_every))
  fi
  sleep 1
done

# ---- stop the traffic, then report ----
for p in "${pids[@]:2}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]:2}"; do wait "$p" 2>/dev/null || true; done
# What the client still holds once the traffic has stopped, by kind, for the report.
for l in /proc/"$headless_pid"/fd/*; do readlink "$l" 2>/dev/null || true; done >"$state/fds-at-end.txt"
bash "$root/bench/soak/report.sh" "$state"

