#!/usr/bin/env bash
# Runs a program in a private network namespace of its own: loopback up and nothing else, so
# whatever it does (live mode, discovery sweeps, multicast probes) reaches no real network.
# Usage: tools/offline.sh CMD [ARGS...]
#        tools/offline.sh --check   (exit 0 when such a namespace can be made here)
# As root it uses a plain network namespace; otherwise a user namespace in which the program
# runs as root (it may then build namespaces of its own, as the show-network tests do).
# It gets a /dev/shm of its own too: shared memory another program left behind (a sound
# server's lock held by a process that was killed) cannot stall it.
# Exit 125, with one line on stderr, where the system permits neither.
set -euo pipefail

if (($# == 0)); then
  echo "usage: tools/offline.sh CMD [ARGS...]" >&2
  exit 2
fi

ns_args=()
if [[ $(id -u) -eq 0 ]] && unshare --net --mount true 2>/dev/null; then
  ns_args=(--net --mount --propagation private)
elif unshare --user --map-root-user --net --mount true 2>/dev/null; then
  ns_args=(--user --map-root-user --net --mount --propagation private)
elif [[ $(id -u) -eq 0 ]]; then
  echo "offline: this system permits no new network namespace (unshare --net failed)" >&2
  exit 125
else
  echo "offline: this system permits no private network namespace (not root, and no user namespaces)" >&2
  exit 125
fi
if [[ $1 == --check ]]; then
  exit 0
fi

ip=$(command -v ip || true)
if [[ -z $ip ]]; then
  echo "offline: \"ip\" (iproute2) is missing; tools/bootstrap.sh installs it" >&2
  exit 125
fi
exec unshare "${ns_args[@]}" -- /bin/sh -c \
  'mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm && "$0" link set lo up && exec "$@"' "$ip" "$@"
