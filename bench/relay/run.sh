#!/usr/bin/env bash
# Relay ceiling of burrow-devserver on loopback: 1, 64 and 256 streams, with the bridge over ws
# and over wss (--api-tls), then 64-byte round trips through it (RELAY_PINGS, 10000). Not run by
# ctest.
# usage: bench/relay/run.sh [BUILD_DIR] [MiB each way in all, per run] [server flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
mib=${2:-1024}
shift $(($# > 2 ? 2 : $#))
bin=$build/tools/devserver/burrow-devserver
bench=$build/bench/relay/burrow-devserver-bench
for f in "$bin" "$bench"; do
  [ -x "$f" ] || { echo "bench: $f not built (cmake --build $build --target burrow-devserver burrow-devserver-bench)" >&2; exit 1; }
done
dir=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$dir"' EXIT
for kind in ws wss; do
  # As in bench/run: a visitor thread descheduled for a moment must not be reset while the
  # server outruns it (figures are taken at the visitors).
  flags=(--visitor-queue 268435456 "$@")
  [ "$kind" = wss ] && flags+=(--api-tls)
  rm -rf "$dir/data"
  "$bin" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 --data-dir "$dir/data" "${flags[@]}" 2>"$dir/log" &
  pid=$!
  bench_wait_for "$dir/log" "public listening on" "$pid" || true
  api=$(bench_devserver_api "$dir/log")
  api=${api##*:}
  pub=$(bench_devserver_public_port "$dir/log")
  [ -n "$api" ] && [ -n "$pub" ] || { cat "$dir/log" >&2; exit 1; }
  tls=()
  [ "$kind" = wss ] && tls=(--tls "$dir/data/ca.pem")
  for streams in 1 64 256; do
    per=$((mib / streams > 0 ? mib / streams : 1))
    "$bench" --api-port "$api" --public-port "$pub" --streams "$streams" --mib "$per" \
      --server-pid "$pid" "${tls[@]}"
  done
  "$bench" --api-port "$api" --public-port "$pub" --pings "${RELAY_PINGS:-10000}" "${tls[@]}"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  if grep -q "not taking its data" "$dir/log"; then
    echo "bench: the server reset a visitor that fell behind:" >&2
    grep "not taking its data" "$dir/log" | head -3 >&2
  fi
done
