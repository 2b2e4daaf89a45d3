# Sourced by the benchmark scripts (bench/*/run.sh): waiting for a process's ready line and
# reading the addresses the local tunnel server logged. Needs bash.

# Waits up to 10 s (or $4 seconds) for a pattern in a file; the process must stay alive
# meanwhile. Returns 1 when the pattern did not appear (the caller says what failed).
bench_wait_for() {
  local file=$1 pattern=$2 pid=$3 seconds=${4:-10}
  for _ in $(seq $((seconds * 20))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

# The API URL the server's log names first ("http://127.0.0.1:PORT").
bench_devserver_api() {
  grep -o 'api listening on [^ ]*' "$1" | head -1 | awk '{print $4}'
}

# The public (visitor) port the server's log names first.
bench_devserver_public_port() {
  grep -o 'public listening on [^ ]*' "$1" | head -1 | sed 's/.*://'
}

# How many build jobs to use: the number of cores, at most $1.
bench_jobs() {
  local n
  n=$(nproc)
  echo $((n < $1 ? n : $1))
}
