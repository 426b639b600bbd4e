#!/usr/bin/env bash
# The .deb: made by cpack from the build tree, with its files and dependencies declared, a
# valid desktop entry, then installed with apt, run from /usr/bin in demo mode on a free
# loopback port, and removed again. Usage: package_test.sh <build-dir>
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
pid=""
installed_here=0
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  if ((installed_here)); then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=120 tessarine >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/tessarine_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/tessarine ./usr/bin/tessarine-desktop ./usr/share/tessarine/ui/index.html \
         ./usr/share/tessarine/docs ./usr/share/applications/tessarine.desktop \
         ./usr/share/icons/hicolor/scalable/apps/tessarine.svg ./usr/lib/systemd/system/tessarine.service; do
  grep -q "^$f/\?$" "$work/files" || fail "$f is not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for d in libwebkit2gtk-4.1-0 libgtk-3-0 libsqlite3-0 libcurl4 libqrencode4 zenity adduser; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/tessarine.desktop" || fail "desktop entry"
if command -v systemd-analyze >/dev/null; then
  # The unit names /usr/bin/tessarine; checked against the unpacked tree's copy of it.
  sed "s#/usr/bin/tessarine#$work/root/usr/bin/tessarine#" "$work/root/usr/lib/systemd/system/tessarine.service" \
    >"$work/tessarine.service"
  systemd-analyze verify "$work/tessarine.service" 2>&1 | grep -v "^$" | grep -iv "user.*not found\|network-online" \
    && fail "systemd unit" || true
fi

if dpkg-query -W -f='${Status}' tessarine 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIP install: a tessarine package is already installed on this machine"
  exit 0
fi
installed_here=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
getent passwd tessarine >/dev/null || fail "no tessarine user"
[[ -x /usr/bin/tessarine-desktop ]] || fail "no /usr/bin/tessarine-desktop"

# The packaged console program opens a browser once started; here that is a no-op.
mkdir -p "$work/bin" "$work/home"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
code=000
for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -u TESSARINE_DATA_DIR -u XDG_DATA_HOME -u DISPLAY HOME="$work/home" PATH="$work/bin:$PATH" PALISADE_PORT=$port \
    /usr/bin/tessarine --demo >"$work/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 250); do
    code=$(curl -s -o "$work/status.json" -w '%{http_code}' "http://127.0.0.1:$port/status" || true)
    [[ $code == 200 ]] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.02
  done
  [[ $code == 200 ]] && break
  grep -q "Can't start on port" "$work/out.txt" || break
done
[[ $code == 200 ]] || { cat "$work/out.txt"; fail "no /status from /usr/bin/tessarine"; }
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if d.get("demo") is True and d.get("version") else 1)' \
  "$work/status.json" || fail "/status is not the demo"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

apt-get purge -y -qq -o DPkg::Lock::Timeout=120 tessarine >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "purge"; }
installed_here=0
[[ ! -e /usr/bin/tessarine && ! -e /usr/share/applications/tessarine.desktop ]] || fail "files left after purge"
echo "package built, installed, served /status in demo mode from /usr/bin, removed"
