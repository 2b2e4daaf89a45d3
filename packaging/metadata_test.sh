#!/usr/bin/env bash
# The desktop entry and the AppStream metainfo pass their validators, and they name the same
# application, icon and program. Skips (77) when a validator is not installed.
# Usage: metadata_test.sh SOURCE_DIR APP_ID APP_SOURCE (the file that names the app's desktop
# entry to Qt)
set -euo pipefail
src=$1 id=$2 app_source=$3
desktop=$src/$id.desktop
metainfo=$src/$id.metainfo.xml

for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# desktop-file-validate exits 0 on hints; it prints nothing only for a clean entry.
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate $metainfo"

key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Icon)" = "$id" ] || fail "Icon=$(key Icon), want $id"
[ "$(key Exec)" = burrow-desktop ] || fail "Exec=$(key Exec), want burrow-desktop"
[ -f "$src/$(key Icon).svg" ] || fail "no icon $src/$(key Icon).svg"
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "metainfo does not launch $id.desktop"
grep -q '<binary>burrow-desktop</binary>' "$metainfo" || fail "metainfo provides no burrow-desktop"
# Wayland compositors find the window's entry and icon by the name the program gives Qt.
grep -q "setDesktopFileName(QStringLiteral(\"$id\"))" "$app_source" ||
  fail "$app_source does not call setDesktopFileName with $id"
echo "desktop entry and metainfo of $id are valid"
