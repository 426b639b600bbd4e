#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only what is missing.
# Usage: tools/bootstrap.sh [--bench]   (--bench adds the benchmark-only tools)
# Exit 0 when everything is installed; on a failed install it names the package and apt's reason.
set -euo pipefail

PKGS=(
  cmake ninja-build g++ clang-14 clang-format-14 libclang-rt-14-dev lld pkg-config lcov
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libqrencode-dev
  portaudio19-dev libserialport-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zbar-tools python3 curl imagemagick esbuild
  # the printed sheet's test looks at the rendered PDF page
  poppler-utils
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

# One query for all: a second run does no other work.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)
missing=()
for p in "${PKGS[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "bootstrap: all ${#PKGS[@]} Debian packages are installed"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "bootstrap: ${#missing[@]} Debian packages are missing (${missing[*]}); installing them needs root or sudo" >&2
    exit 1
  fi
  SUDO="sudo"
fi

echo "bootstrap: installing ${#missing[@]} missing Debian packages with apt (${missing[*]}); this may take several minutes"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp /tmp/tess-bootstrap-XXXXXX)
policy=/usr/sbin/policy-rc.d
made_policy=""
cleanup() {
  if [[ -n $made_policy ]]; then $SUDO rm -f "$policy"; fi
  rm -f "$log"
}
trap cleanup EXIT

# apt's own error lines, or the end of its output when it printed none.
apt_reason() {
  if grep -q '^E: ' "$log"; then grep '^E: ' "$log" | sed 's/^/  /'; else tail -n 5 "$log" | sed 's/^/  /'; fi
}

if ! $SUDO apt-get update -qq >"$log" 2>&1; then
  echo "bootstrap: apt-get update failed:" >&2
  apt_reason >&2
  exit 1
fi

# No daemon a package brings may start (avahi-daemon would announce this machine on the
# network it sits on); the tests start their own inside their namespaces. A policy the
# machine has already (container images ship one) stays as it is.
if [[ ! -e $policy ]]; then
  made_policy=1
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
fi

if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
  echo "bootstrap: apt-get install failed:" >&2
  apt_reason >&2
  # Which package: the first whose install alone would not go through.
  for p in "${missing[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
    if ! $SUDO apt-get install -s -qq --no-install-recommends "$p" >"$log" 2>&1; then
      echo "bootstrap: package $p cannot be installed:" >&2
      apt_reason >&2
      exit 1
    fi
  done
  still=()
  for p in "${missing[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || still+=("$p")
  done
  echo "bootstrap: still not installed: ${still[*]:-none}" >&2
  exit 1
fi
echo "bootstrap: installed ${#missing[@]} packages"
