#!/usr/bin/env bash
# The built package holds exactly the files it should, with Debian's modes, a stripped
# program, icons of the sizes their folders name, control fields with dependencies from
# dpkg-shlibdeps, and one version everywhere.
# Usage: contents_test.sh DEB_DIR VERSION APP_ID
set -euo pipefail
dir=$1 version=$2 id=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

arch=$(dpkg --print-architecture)
deb=$dir/burrow-desktop_${version}_$arch.deb
[ -f "$deb" ] || fail "no $deb (found: $(ls "$dir"))"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = burrow-desktop ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6 libssl3 libqrencode4; do
  [[ ", $depends," == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
done

icons=usr/share/icons/hicolor
want=$(
  sort <<LIST
-rwxr-xr-x usr/bin/burrow-desktop
-rw-r--r-- usr/share/applications/$id.desktop
-rw-r--r-- usr/share/metainfo/$id.metainfo.xml
-rw-r--r-- $icons/scalable/apps/$id.svg
-rw-r--r-- $icons/16x16/apps/$id.png
-rw-r--r-- $icons/32x32/apps/$id.png
-rw-r--r-- $icons/48x48/apps/$id.png
-rw-r--r-- $icons/64x64/apps/$id.png
-rw-r--r-- $icons/128x128/apps/$id.png
-rw-r--r-- $icons/256x256/apps/$id.png
-rw-r--r-- usr/share/man/man1/burrow-desktop.1.gz
-rw-r--r-- usr/share/doc/burrow-desktop/copyright
-rw-r--r-- usr/share/doc/burrow-desktop/changelog.gz
LIST
)
listing=$(dpkg-deb -c "$deb")
have=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $1, $6 }' <<<"$listing" | sort)
[ "$have" = "$want" ] || fail "package files differ from the expected ones:
$(diff <(echo "$want") <(echo "$have") || true)"
owners=$(awk '{ print $2 }' <<<"$listing" | sort -u)
[ "$owners" = root/root ] || fail "files not owned by root/root: $owners"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"

# No symbol table and no compiler notes, as a stripped Debian binary.
sections=$(readelf -SW "$tmp/usr/bin/burrow-desktop")
grep -qE '\.(symtab|comment)\b' <<<"$sections" && fail "burrow-desktop is not stripped"

# A PNG's width and height are the big-endian words at bytes 16 and 20.
for size in 16 32 48 64 128 256; do
  png=$tmp/$icons/${size}x$size/apps/$id.png
  read -r -a header < <(od -An -tu1 -w24 -N24 "$png")
  [ "${header[*]:0:8}" = "137 80 78 71 13 10 26 10" ] || fail "$png is not a PNG"
  width=$(((header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19]))
  height=$(((header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23]))
  [[ $width == "$size" && $height == "$size" ]] || fail "$png is ${width}x$height"
done

gunzip -t "$tmp/usr/share/man/man1/burrow-desktop.1.gz" "$tmp/usr/share/doc/burrow-desktop/changelog.gz"
grep -q "<release version=\"$version\"" "$tmp/usr/share/metainfo/$id.metainfo.xml" ||
  fail "the metainfo's releases lack $version"
zcat "$tmp/usr/share/doc/burrow-desktop/changelog.gz" | head -1 | grep -qF "burrow-desktop ($version)" ||
  fail "the changelog does not start with $version"
zcat "$tmp/usr/share/man/man1/burrow-desktop.1.gz" | grep -q "^\.TH .*\"burrow-desktop $version\"" ||
  fail "the manual page is not of $version"
echo "$deb holds the expected files"
