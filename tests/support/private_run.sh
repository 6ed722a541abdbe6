#!/bin/sh
# Runs a command in a private mount namespace where the daemon's socket folder and /var/tmp are
# fresh ones, no systemd is in sight, and polkit's action folder is a private copy, so that a
# daemon started by the command is its own and is started directly, and what it installs stays in
# the namespace, whatever runs on this machine: private_run.sh COMMAND [ARGS...]
exec unshare -m --propagation private /bin/sh -c '
  mkdir -p /run/nuvrel-network && mount -t tmpfs -o mode=0755 tmpfs /run/nuvrel-network &&
  { [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd; } &&
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp || exit 90
  # The copy lives on a tmpfs that is mounted only until the copy is bound in place. A private
  # copy in place already (the namespace of a desktop user, whose polkit reads it) is kept.
  actions=/usr/share/polkit-1/actions
  if ! mountpoint -q $actions; then
    scratch=$(mktemp -d) && mkdir -p $actions &&
    mount -t tmpfs -o mode=0755 tmpfs "$scratch" && cp -a $actions "$scratch/actions" &&
    mount --bind "$scratch/actions" $actions && umount "$scratch" && rmdir "$scratch" || exit 90
  fi
  exec "$@"' private_run.sh "$@"
