#!/usr/bin/env bash
# Relay ceiling of burrow-devserver on loopback, one stream and 64 streams. Not run by ctest.
# usage: tools/devserver/bench.sh [BUILD_DIR] [MiB per stream and direction for one stream]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
bin=$build/tools/devserver/burrow-devserver
bench=$build/tools/devserver/burrow-devserver-bench
for f in "$bin" "$bench"; do
  [ -x "$f" ] || { echo "bench: $f not built (cmake --build $build --target burrow-devserver burrow-devserver-bench)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
"$bin" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 --data-dir "$dir/data" 2>"$dir/log" &
pid=$!
for _ in $(seq 100); do
  grep -q "public listening on" "$dir/log" 2>/dev/null && break
  sleep 0.05
done
api=$(sed -n 's/.*api listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/log")
pub=$(sed -n 's/.*public listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/log")
[ -n "$api" ] && [ -n "$pub" ] || { cat "$dir/log" >&2; exit 1; }
"$bench" --api-port "$api" --public-port "$pub" --streams 1 --mib "$mib" --server-pid "$pid"
"$bench" --api-port "$api" --public-port "$pub" --streams 64 --mib $(( mib / 64 > 0 ? mib / 64 : 1 )) --server-pid "$pid"
