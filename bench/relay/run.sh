#!/usr/bin/env bash
# Relay ceiling of burrow-devserver on loopback, one stream and 64 streams. Not run by ctest.
# usage: bench/relay/run.sh [BUILD_DIR] [MiB per stream and direction for one stream]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"
build=${1:-$root/build}
mib=${2:-1024}
bin=$build/tools/devserver/burrow-devserver
bench=$build/bench/relay/burrow-devserver-bench
for f in "$bin" "$bench"; do
  [ -x "$f" ] || { echo "bench: $f not built (cmake --build $build --target burrow-devserver burrow-devserver-bench)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
"$bin" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 --data-dir "$dir/data" 2>"$dir/log" &
pid=$!
bench_wait_for "$dir/log" "public listening on" "$pid" || true
api=$(bench_devserver_api "$dir/log")
api=${api##*:}
pub=$(bench_devserver_public_port "$dir/log")
[ -n "$api" ] && [ -n "$pub" ] || { cat "$dir/log" >&2; exit 1; }
"$bench" --api-port "$api" --public-port "$pub" --streams 1 --mib "$mib" --server-pid "$pid"
"$bench" --api-port "$api" --public-port "$pub" --streams 64 --mib $(( mib / 64 > 0 ? mib / 64 : 1 )) --server-pid "$pid"
