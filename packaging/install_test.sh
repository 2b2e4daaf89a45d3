#!/usr/bin/env bash
# Installs the built package with apt-get, runs the installed program (its usage, then a start
# on the offscreen platform and a quit on SIGTERM) and removes the package. The machine is left
# as it was, also when a step fails: packages apt-get pulled in for it are removed again, and a
# burrow-desktop that was installed before is installed again (this build of it). Runs as root
# only, and skips (77) otherwise or without apt-get.
# Usage: install_test.sh DEB_DIR VERSION APP_ID
set -euo pipefail
dir=$1 version=$2 id=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
if ! command -v apt-get >/dev/null; then
  echo "skipped: apt-get is not available"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
# Another apt-get on the machine holds dpkg's lock for a while at most.
apt=(apt-get -q -y -o DPkg::Lock::Timeout=300)

cd "$dir"
debs=(./burrow-desktop_"$version"_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "want one burrow-desktop_${version}_*.deb in $dir"
deb=${debs[0]}

# One run of this test at a time on the machine: two would remove each other's package.
exec 9>/run/lock/burrow-desktop-install-test.lock
flock -w 600 9 || fail "another run of this test holds the lock"

installed() {
  dpkg-query -W -f='${Status}' burrow-desktop 2>/dev/null | grep -q 'install ok installed'
}

tmp=$(mktemp -d)
pid=
was_installed=
pulled_in=()
cleanup() {
  local status=$?
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$was_installed" ]; then
    installed || "${apt[@]}" install "$deb" >"$tmp/restore.log" 2>&1 ||
      { cat "$tmp/restore.log" >&2; status=1; }
  else
    if installed; then "${apt[@]}" purge burrow-desktop >/dev/null 2>&1 || status=1; fi
    local p still=()
    for p in "${pulled_in[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && still+=("$p")
    done
    if [ ${#still[@]} -gt 0 ]; then "${apt[@]}" purge "${still[@]}" >/dev/null 2>&1 || status=1; fi
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if installed; then
  was_installed=yes
  echo "burrow-desktop is installed already; it is removed for the test and installed again after"
  "${apt[@]}" remove burrow-desktop >"$tmp/remove-before.log" 2>&1 ||
    { cat "$tmp/remove-before.log" >&2; fail "could not remove the installed burrow-desktop"; }
fi

# What apt-get would install besides the package: its dependencies not yet on the machine.
mapfile -t pulled_in < <("${apt[@]}" install -s "$deb" 2>/dev/null |
  awk '$1 == "Inst" && $2 != "burrow-desktop" { print $2 }')

echo "apt-get install -y $deb"
"${apt[@]}" install "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "install"; }
installed || fail "burrow-desktop is not installed after apt-get install"
[ "$(dpkg-query -W -f='${Version}' burrow-desktop)" = "$version" ] || fail "installed version"
for f in /usr/bin/burrow-desktop /usr/share/applications/$id.desktop \
  /usr/share/metainfo/$id.metainfo.xml /usr/share/icons/hicolor/48x48/apps/$id.png \
  /usr/share/icons/hicolor/scalable/apps/$id.svg /usr/share/man/man1/burrow-desktop.1.gz; do
  [ -f "$f" ] || fail "$f is missing after the install"
done

code=0
/usr/bin/burrow-desktop --help >"$tmp/help.out" 2>"$tmp/help.err" || code=$?
[ "$code" -eq 0 ] || fail "burrow-desktop --help exited $code: $(cat "$tmp/help.err")"
grep -q '^Usage of burrow-desktop:$' "$tmp/help.out" || fail "no usage: $(cat "$tmp/help.out")"
grep -q -- '-autostart' "$tmp/help.out" || fail "the usage lacks -autostart"

# The window on the offscreen platform, with a configuration directory and home of its own.
mkdir -m 700 "$tmp/config" "$tmp/home" "$tmp/runtime"
QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$tmp/config HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime \
  /usr/bin/burrow-desktop </dev/null >"$tmp/run.out" 2>"$tmp/run.err" &
pid=$!
log=$tmp/config/burrow/burrow-desktop.log
# Up once it has caught SIGTERM (bit 15 of SigCgt) and created its log file, which start-up
# does after the window exists.
up=
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || break
  caught=$(awk '$1 == "SigCgt:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  if [ -n "$caught" ] && (((0x$caught >> 14) & 1)) && [ -f "$log" ]; then
    up=yes
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || fail "burrow-desktop did not start offscreen: $(cat "$tmp/run.err")"
kill -TERM "$pid"
# Quitting waits at most a few seconds for the tunnel service; a hang is a failure. The ended
# child stays a zombie (state Z) until it is waited for.
ended() {
  local state
  state=$(awk '$1 == "State:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = Z ]
}
for _ in $(seq 300); do
  ended && break
  sleep 0.1
done
ended || fail "burrow-desktop did not quit within 30 s of SIGTERM"
code=0
wait "$pid" || code=$?
pid=
[ "$code" -eq 0 ] || fail "burrow-desktop exited $code after SIGTERM: $(cat "$tmp/run.err")"
echo "burrow-desktop started offscreen and quit on SIGTERM"

echo "apt-get remove -y burrow-desktop"
"${apt[@]}" remove burrow-desktop >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; fail "remove"; }
installed && fail "burrow-desktop is still installed after apt-get remove"
[ -e /usr/bin/burrow-desktop ] && fail "/usr/bin/burrow-desktop is left after the removal"
[ -e "/usr/share/applications/$id.desktop" ] && fail "the desktop entry is left after the removal"
echo "installed, ran and removed $deb"
