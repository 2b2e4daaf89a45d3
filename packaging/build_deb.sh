#!/usr/bin/env bash
# Builds the Debian package from an already built tree into an empty directory, so that the
# tests after it find this build's package and no other.
# Usage: build_deb.sh CPACK CPACK_CONFIG OUT_DIR
set -euo pipefail
cpack=$1 config=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
"$cpack" -G DEB --config "$config" -B "$out"
ls "$out"/burrow-desktop_*.deb
