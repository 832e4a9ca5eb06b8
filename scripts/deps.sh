#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing; with arguments,
# those packages instead (scripts/fuzz-deps.sh passes the fuzz build's).
# Runs apt-get directly as root, through sudo for a person.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libfmt-dev libsqlite3-dev sqlite3
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libzip-dev zipcmp 7zip zlib1g-dev libicu-dev
  libx11-dev libxss-dev libglib2.0-dev libatspi2.0-dev
  googletest libgtest-dev libgmock-dev
  xvfb openbox xdotool x11-utils dbus dbus-x11 at-spi2-core
  curl python3 nodejs tzdata
  librsvg2-bin desktop-file-utils dpkg-dev fakeroot lintian
  python3-gi gir1.2-gtk-3.0 xterm firefox-esr chromium
  gnome-shell libglib2.0-bin python3-dbusmock
  poppler-utils python3-openpyxl
  dunst xfce4-notifyd xfce4-panel haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  libwayland-dev libwayland-bin sway kwin-wayland python3-dbusmock
  syncthing
  zsh fish
)
if [ $# -gt 0 ]; then
  PACKAGES=("$@")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
