#!/bin/sh
# Runs a command in a private mount namespace where the daemon's socket folder is a fresh one and
# no systemd is in sight, so a daemon started by the command is its own and is started directly,
# whatever runs on this machine: private_run.sh COMMAND [ARGS...]
exec unshare -m --propagation private /bin/sh -c '
  mkdir -p /run/nuvrel-network && mount -t tmpfs -o mode=0755 tmpfs /run/nuvrel-network &&
  { [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd; } || exit 90
  exec "$@"' private_run.sh "$@"
