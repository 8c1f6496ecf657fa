#!/bin/sh
# Runtime entry of the demo application in the box's packages: the demo's
# own, preceded by the recovery of an update that a power loss interrupted.
# After such a loss the player's boot runs this script with `current` still
# naming the unconfirmed release; recovery puts the previous one back first,
# and refuses once the application runs, so it must come before the start.
# While an installer runs this script it holds the boot partition's lock, and
# the recovery gives up at once without changing anything.
root=/mnt/ubi_boot/oppo-morvia
/usr/local/bin/morvia-install --ota-recover </dev/null >/dev/null 2>&1
release=$(cat "$root/current") || exit 1
exec "$root/releases/$release/morvia-entry" "$@"
