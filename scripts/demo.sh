# Shared by scripts/run and scripts/screenshot (sourced, not run): a local tunnel server on
# loopback, a small local web page and a fresh configuration pointing at both. Everything it
# starts is stopped on exit. Expects root, build and state to be set.
#
# Environment: BURROW_TARGET (host:port of a service of your own instead of the web page),
# API_LISTEN (default 127.0.0.1:0, a free port), PUBLIC_LISTEN (default 127.0.0.1:443 where this
# user may bind it, else 127.0.0.1:8443).

demo_pids=()
# Stops the processes in the reverse order of their start, each before the next, so that the
# window closes its bridge while the tunnel server still listens.
demo_cleanup() {
  local i pid
  for ((i = ${#demo_pids[@]} - 1; i >= 0; i--)); do
    pid=${demo_pids[$i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap demo_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits for a ready line in a log file; fails with the log when the process ends first.
demo_wait_for() {
  local pid=$1 log=$2 text=$3
  for _ in $(seq 200); do
    grep -q "$text" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The route checks probe public URLs on port 443; a visitor port of 8443 works for curl but
# shows the public check as failed.
demo_public_listen() {
  if [ -n "${PUBLIC_LISTEN:-}" ]; then
    echo "$PUBLIC_LISTEN"
  elif [ "$(id -u)" -eq 0 ] ||
    [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)" -le 443 ]; then
    echo 127.0.0.1:443
  else
    echo 127.0.0.1:8443
  fi
}

demo_start() {
  mkdir -p "$state/devserver"
  chmod 700 "$state"
  local public_listen pid
  public_listen=$(demo_public_listen)
  for attempt in 1 2; do
    "$build/tools/devserver/burrow-devserver" --api-listen "${API_LISTEN:-127.0.0.1:0}" \
      --public-listen "$public_listen" --data-dir "$state/devserver" 2>"$state/devserver.log" &
    pid=$!
    if demo_wait_for $pid "$state/devserver.log" 'public listening on'; then
      demo_pids+=($pid)
      break
    fi
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    # Port 443 may be taken by another server; 8443 still serves visitors.
    if [ "$attempt" = 1 ] && [ -z "${PUBLIC_LISTEN:-}" ] && [ "$public_listen" = 127.0.0.1:443 ]; then
      echo "demo: 127.0.0.1:443 is not available; visitors use 127.0.0.1:8443 instead" >&2
      public_listen=127.0.0.1:8443
      continue
    fi
    cat "$state/devserver.log" >&2
    echo "demo: the local tunnel server did not start (visitors on $public_listen)" >&2
    exit 1
  done
  api=$(grep -o 'api listening on [^ ]*' "$state/devserver.log" | awk '{print $4}')
  public_port=$(grep -o 'public listening on [^ ]*' "$state/devserver.log" | sed 's/.*://')

  target=${BURROW_TARGET:-}
  if [ -z "$target" ]; then
    "$build/tools/webtarget/burrow-webtarget" --listen 127.0.0.1:0 2>"$state/webtarget.log" &
    demo_pids+=($!)
    if ! demo_wait_for $! "$state/webtarget.log" 'listening on'; then
      cat "$state/webtarget.log" >&2
      exit 1
    fi
    target=$(sed -n 's/^listening on //p' "$state/webtarget.log")
  fi

  # A fresh configuration every time: never the user's own, and no tunnel left from before.
  rm -rf "$state/config"
  mkdir -p "$state/config/burrow"
  chmod 700 "$state/config" "$state/config/burrow"
  config=$state/config/burrow/config.json
  printf '{"api": "%s", "routes": {"web": {"target": "%s"}}}\n' "$api" "$target" >"$config"
  chmod 600 "$config"
  ca=$state/devserver/ca.pem
}

# Prints how to visit the route once the service has saved the tunnel's hostname (background).
demo_print_visit() {
  (
    local host=""
    for _ in $(seq 600); do
      host=$(sed -n 's/.*"hostname": "\([^"]*\)".*/\1/p' "$config" 2>/dev/null || true)
      [ -n "$host" ] && break
      sleep 0.1
    done
    [ -z "$host" ] && exit 0
    local port_part=":$public_port"
    [ "$public_port" = 443 ] && port_part=""
    echo "run: visit: curl --cacert $ca https://web.$host$port_part/" >&2
    if [ "$public_port" != 443 ]; then
      echo "run: visitors use port $public_port, but the window's public check probes port 443" \
        "and shows ✗; with 443 free (and, without root, net.ipv4.ip_unprivileged_port_start" \
        "at most 443) it is green" >&2
    fi
  ) &
  demo_pids+=($!)
}
