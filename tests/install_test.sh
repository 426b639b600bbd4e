#!/usr/bin/env bash
# `cmake --install` gives a working packaged program: resources under share/tessarine and
# the data folder in the XDG location. Usage: install_test.sh <build-dir>
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/prefix" >/dev/null
code=000
# A free port can be taken by a parallel test before the program binds it: try another.
for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -u TESSARINE_DATA_DIR -u XDG_DATA_HOME HOME="$root/home" PALISADE_PORT=$port \
    "$root/prefix/bin/tessarine" --demo >"$root/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    code=$(curl -s -o "$root/page.html" -w '%{http_code}' "http://127.0.0.1:$port/" || true)
    [[ $code == 200 ]] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.02
  done
  [[ $code == 200 ]] && break
  grep -q "Can't start on port" "$root/out.txt" || break
done
[[ $code == 200 ]] || { echo "no page from the installed program"; cat "$root/out.txt"; exit 1; }
grep -q "<title>Tessarine</title>" "$root/page.html"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/doc?name=guide") == 200 ]]
[[ -d "$root/home/.local/share/Varnel Deck" ]] || { echo "no XDG data folder"; exit 1; }
echo "installed program serves its pages; data folder in ~/.local/share/Varnel Deck"
