#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need, when missing.
set -euo pipefail

PACKAGES=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-svg-dev qt6-image-formats-plugins libqt6sql6-sqlite libgl-dev
  libx11-dev libxtst-dev libxfixes-dev libxcb1-dev libxcb-xfixes0-dev
  libtesseract-dev tesseract-ocr-eng libcurl4-openssl-dev libgumbo-dev libssl-dev
  libbenchmark-dev libsqlite3-dev sqlite3 python3
  xvfb xauth xclip xdotool x11-utils openbox trayer dbus dbus-x11 xterm lxterminal pcmanfm adwaita-icon-theme
  imagemagick fonts-dejavu-core fonts-droid-fallback
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
