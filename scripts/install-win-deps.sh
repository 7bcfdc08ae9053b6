#!/usr/bin/env bash
# Installs the Debian packages the Windows build and its tests under Wine need, when any is missing:
# the 32-bit mingw-w64 cross compilers (posix threads) for the set users install, Xvfb for a display
# (x11vnc to show it to a VNC viewer; a viewer, xdotool and xwd for the check that types through
# them), and what the cross-builds of the dependencies use (Debian source packages, autotools, m4,
# GoogleTest's source); then the Wine that runs the set here:
#
#   scripts/install-win-deps.sh [i686|x86_64]
#
# i686 (the default): the 32-bit Wine (wine32, an i386 package). x86_64: the 64-bit cross compilers
# and wine64, for a machine whose kernel runs no 32-bit program (scripts/win-arch.sh).
set -euo pipefail
arch=${1:-i686}
pkgs=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-tools
      wine xvfb xauth x11vnc tigervnc-viewer xdotool x11-apps
      dpkg-dev autoconf automake libtool m4 autopoint gettext make pkg-config
      googletest libjsmn-dev gnutls-bin curl cmake ninja-build binutils)
case "$arch" in
i686) pkgs+=(wine32:i386) ;;
x86_64) pkgs+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64) ;;
*)
  echo "install-win-deps: no such architecture: $arch (i686 or x86_64)" >&2
  exit 2
  ;;
esac
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
# wine32 is an i386 package: the architecture has to be known before the package lists are read.
if [ "$arch" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo_cmd dpkg --add-architecture i386
fi
$sudo_cmd apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
