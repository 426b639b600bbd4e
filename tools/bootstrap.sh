#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only what is missing.
# Usage: tools/bootstrap.sh [--bench]   (--bench adds the benchmark-only tools)
set -euo pipefail

PKGS=(
  cmake ninja-build g++ clang-14 clang-format-14 libclang-rt-14-dev pkg-config lcov
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libqrencode-dev
  portaudio19-dev libserialport-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zbar-tools python3 curl imagemagick
  nodejs chromium
  zenity xvfb xdotool libnotify-bin
  iproute2 util-linux
  libgtk-3-dev libwebkit2gtk-4.1-dev desktop-file-utils dpkg-dev xdg-utils adduser
  liblo-tools
  avahi-daemon avahi-utils dbus
  # the audio tests' real capture path: a private PulseAudio reached through ALSA's pulse plugin
  pulseaudio pulseaudio-utils libasound2-plugins sox
)
# nodejs from another source may bring its own npm; Debian's comes as a package of its own.
command -v npm >/dev/null || PKGS+=(npm)
if [[ "${1:-}" == "--bench" ]]; then
  PKGS+=(wrk nginx)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # No daemon a package brings may start (avahi-daemon would announce this machine on the
  # network it sits on); the tests start their own inside their namespaces.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [[ -n $made_policy ]] && $SUDO rm -f "$policy"
fi
