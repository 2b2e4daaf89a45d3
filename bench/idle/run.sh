#!/usr/bin/env bash
# Memory of idle visitor streams in the client: N TLS visitors that finish their handshake and
# send nothing, through burrow-devserver and burrow-headless on loopback. Reads the client's
# resident memory (VmRSS) before, with the streams, and a few seconds after they closed, and
# prints one line:
#   idle_streams=N rss_before_kib=.. rss_with_kib=.. rss_after_kib=.. rss_per_stream_kib=.. rss_after_close_delta_kib=..
#   rss_after_second_kib=.. rss_after_second_delta_kib=..
# (the last two after a second burst of as many streams, opened and closed the same way)
# (progress goes to standard error). Not a test; not run by ctest or CI.
# usage: bench/idle/run.sh [BUILD_DIR]
# Environment: IDLE_STREAMS (256), IDLE_WARMUP (8 streams opened and closed before the baseline,
#   so that one-time set-up such as OpenSSL's tables is not counted), IDLE_SETTLE (3 s after the
#   streams closed), IDLE_EXTRA_ARGS (more arguments for burrow-headless), IDLE_SNAPSHOTS (a
#   directory: /proc/PID/smaps of the client at each step, and its allocator's malloc_info when
#   gdb can attach), IDLE_CLIENT_LOG (a file: the client's log, kept after the run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
streams=${IDLE_STREAMS:-256}
warmup=${IDLE_WARMUP:-8}
settle=${IDLE_SETTLE:-3}

say() { echo "idle: $*" >&2; }

jobs=$(bench_jobs 8)
cmake --build "$build" -j "$jobs" --target burrow-devserver burrow-headless burrow-idle-holder >/dev/null
devserver=$build/tools/devserver/burrow-devserver
headless=$build/tools/headless/burrow-headless
holder=$build/bench/idle/burrow-idle-holder

tmp=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${IDLE_CLIENT_LOG:-}" ] && [ -f "$tmp/headless.log" ]; then
    cp "$tmp/headless.log" "$IDLE_CLIENT_LOG"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {
  bench_wait_for "$@" && return 0
  say "waiting for '$2' in $1 failed:"
  cat "$1" >&2
  exit 1
}

mkfifo "$tmp/alive"
"$devserver" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 --data-dir "$tmp/devserver" \
  --exit-on-stdin-eof <"$tmp/alive" 2>"$tmp/devserver.log" &
pids+=($!)
devserver_pid=$!
exec 7>"$tmp/alive"
wait_for "$tmp/devserver.log" "public listening on" "$devserver_pid"
api=$(bench_devserver_api "$tmp/devserver.log")
public_port=$(bench_devserver_public_port "$tmp/devserver.log")

coproc HOLDER { exec "$holder" --connect "127.0.0.1:$public_port" --ca "$tmp/devserver/ca.pem" 2>"$tmp/holder.log" 7>&-; }
pids+=("$HOLDER_PID")
ask() {
  local answer
  echo "$1" >&"${HOLDER[1]}"
  read -r -t 120 answer <&"${HOLDER[0]}" || { say "no answer to '$1'"; cat "$tmp/holder.log" >&2; exit 1; }
  case $answer in failed:*) say "$1: $answer"; exit 1 ;; esac
  echo "$answer"
}
read -r -t 10 line <&"${HOLDER[0]}" || { say "holder did not start"; cat "$tmp/holder.log" >&2; exit 1; }
target_port=${line##*:}

mkdir -m 700 "$tmp/client"
printf '{"api": "%s", "routes": {"idle": {"target": "127.0.0.1:%s"}}}\n' "$api" "$target_port" \
  >"$tmp/client/config.json"
chmod 600 "$tmp/client/config.json"
# shellcheck disable=SC2086
SSL_CERT_FILE=$tmp/devserver/ca.pem "$headless" -config "$tmp/client/config.json" \
  ${IDLE_EXTRA_ARGS:-} </dev/null 2>"$tmp/headless.log" 7>&- &
pids+=($!)
headless_pid=$!
wait_for "$tmp/headless.log" "attached: session" "$headless_pid"
hostname=$(sed -n 's/.*"hostname": *"\([^"]*\)".*/\1/p' "$tmp/client/config.json")
[ -n "$hostname" ] || { say "no hostname in the client's configuration"; exit 1; }
ask "sni idle.$hostname" >/dev/null

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$headless_pid/status"; }
fds() { find "/proc/$headless_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# Waits (up to 60 s) until the client holds no more descriptors than before the streams: every
# target connection of theirs is closed, so serving has ended.
wait_fds() {
  for _ in $(seq 600); do
    [ "$(fds)" -le "$1" ] && return 0
    sleep 0.1
  done
  say "the client still holds $(fds) descriptors, $1 before the streams"
  exit 1
}

# Keeps what the client's memory looks like at one step, named by the step.
snapshot() {
  [ -n "${IDLE_SNAPSHOTS:-}" ] || return 0
  mkdir -p "$IDLE_SNAPSHOTS"
  cp "/proc/$headless_pid/smaps" "$IDLE_SNAPSHOTS/$1.smaps"
  command -v gdb >/dev/null || return 0
  gdb -p "$headless_pid" -batch -nx \
    -ex "set \$f = (void*)fopen(\"$IDLE_SNAPSHOTS/$1.malloc.xml\", \"w\")" \
    -ex "call (int)malloc_info(0, \$f)" -ex "call (int)fclose(\$f)" >/dev/null 2>&1 || true
}
# One burst: opens the streams, waits, closes them and waits until serving has ended.
burst() {
  ask "open $streams" >/dev/null
  sleep 2.5
  rss
  snapshot "with$1"
  ask "close" >/dev/null
  wait_fds "$fd0"
  sleep "$settle"
}

fd0=$(fds)
if [ "$warmup" -gt 0 ]; then
  ask "open $warmup" >/dev/null
  ask "close" >/dev/null
  wait_fds "$fd0"
  sleep "$settle"
fi
before=$(rss)
snapshot before
say "baseline $before KiB; opening $streams idle streams"
with=$(burst 1)
after=$(rss)
snapshot after1
say "with $streams streams $with KiB, $after KiB after they closed; a second burst"
burst 2 >/dev/null
second=$(rss)
snapshot after2
kill -0 "$headless_pid" 2>/dev/null || { say "the client died"; cat "$tmp/headless.log" >&2; exit 1; }
awk -v n="$streams" -v b="$before" -v w="$with" -v a="$after" -v s="$second" 'BEGIN {
  printf "idle_streams=%d rss_before_kib=%d rss_with_kib=%d rss_after_kib=%d rss_per_stream_kib=%.1f rss_after_close_delta_kib=%d rss_after_second_kib=%d rss_after_second_delta_kib=%d\n",
    n, b, w, a, (w - b) / n, a - b, s, s - b }'
