#!/bin/sh
# Runs a command in a private mount namespace with a desktop user of its own, as a desktop machine
# has one: private_desktop_user.sh [--owns DIR]... NAME UID HOME COMMAND [ARGS...]
#
# In the namespace, the user NAME (UID, its own group, home HOME) exists, may use sudo without a
# password, and polkit (Debian's polkitd on a private system bus) grants it the daemon's control
# action. No login manager runs here, so polkit sees no active session and would refuse even a
# user at the machine (the action grants "allow_active" only): the rules file grants it the way
# an active session does on a real desktop. polkit's action folder is a private, writable copy:
# what is installed there stays in the namespace. The command runs as root; run what should be
# the user's with `setpriv --reuid=UID --regid=UID --clear-groups`. Each DIR given with --owns is
# the user's in the namespace, as a checkout they cloned is: an overlay whose changes stay there.
exec unshare -m --propagation private /bin/sh -c '
set -e
owned=
while [ "$1" = --owns ]; do owned="$owned $2"; shift 2; done
name=$1 uid=$2 home=$3
shift 3
# The namespace'"'"'s own files live on a tmpfs that is mounted only until they are bound in place.
scratch=$(mktemp -d)
mount -t tmpfs -o mode=0755 tmpfs "$scratch"

# The user and its group.
cp -p /etc/passwd /etc/group /etc/shadow "$scratch/"
echo "$name:x:$uid:$uid::$home:/bin/sh" >>"$scratch/passwd"
echo "$name:x:$uid:" >>"$scratch/group"
echo "$name:*:20000:0:99999:7:::" >>"$scratch/shadow"  # no password, not locked
for file in passwd group shadow; do mount --bind "$scratch/$file" "/etc/$file"; done

# sudo without a password.
mkdir -m 0755 "$scratch/sudoers.d"
echo "$name ALL=(ALL:ALL) NOPASSWD: ALL" >"$scratch/sudoers.d/$name"
chmod 0440 "$scratch/sudoers.d/$name"
mount --bind "$scratch/sudoers.d" /etc/sudoers.d

# polkit: the rules that grant the user, and a writable copy of the actions.
mkdir -m 0700 "$scratch/rules.d"
cat >"$scratch/rules.d/10-$name.rules" <<RULES
polkit.addRule(function (action, subject) {
  if (action.id == "com.nuvrelnetwork.daemon.control" && subject.user == "$name") {
    return polkit.Result.YES;
  }
});
RULES
chown -R polkitd "$scratch/rules.d"  # polkitd reads them as its own user, as installed
mkdir -p /etc/polkit-1/rules.d
mount --bind "$scratch/rules.d" /etc/polkit-1/rules.d
mkdir -p /usr/share/polkit-1/actions
cp -a /usr/share/polkit-1/actions "$scratch/actions"
mount --bind "$scratch/actions" /usr/share/polkit-1/actions

# What the user owns: only metadata is copied up for the new owner, the data when written.
for dir in $owned; do
  layer=$scratch/owned$(printf %s "$dir" | tr / _)
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work,metacopy=on,redirect_dir=on" "$dir"
  chown -R "$uid:$uid" "$dir"
done
umount -l "$scratch"
rmdir "$scratch"

# The system bus, and polkitd on it; both end with the command, or when this script is stopped.
mkdir -p /run/dbus
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
dbus-daemon --system --nofork >&2 &
bus=$!
for i in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
/usr/lib/polkit-1/polkitd --no-debug >&2 &
polkitd=$!
trap "kill $polkitd $bus 2>/dev/null; wait" EXIT
trap "exit 143" TERM
trap "exit 130" INT
for i in $(seq 100); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
    grep -q "boolean true" && break
  sleep 0.05
done
set +e
"$@"
' private_desktop_user.sh "$@"
