#!/bin/sh
# Boot overlay wrapper, started once by the firmware's init scripts. Waits for
# the network and the USB disk when config.ini asks for it, then runs the
# user's autostart.sh with its output in a log.

overlay=/mnt/ubi_boot/jb_overlay
config=$overlay/config.ini
log=/tmp/autostart.log

# Value of a switch: the digit of the first "NAME = digit" line, optionally
# quoted; anything else reads as 0.
switch_value() {
	value=$(sed -n "s/^$1[[:blank:]]*=[[:blank:]]*[\"']\{0,1\}\([01]\).*/\1/p" "$config" 2>/dev/null | head -n 1)
	[ "$value" = 1 ] && echo 1 || echo 0
}

# Polls once a second, giving up after $2 seconds.
wait_for() {
	tries=0
	until eval "$1"; do
		tries=$((tries + 1))
		[ "$tries" -ge "$2" ] && return 1
		sleep 1
	done
	return 0
}

if [ "$(switch_value AUTOSTART_WAIT_NETWORK)" = 1 ]; then
	wait_for "ip route 2>/dev/null | grep -q '^default'" 60 ||
		echo "autostart: no network after 60 s, starting anyway" >>"$log"
fi
if [ "$(switch_value AUTOSTART_WAIT_USB)" = 1 ]; then
	wait_for "'$overlay/bin/df' | grep -q '^/dev/sd'" 30 ||
		echo "autostart: no USB disk after 30 s, starting anyway" >>"$log"
fi

[ -f "$overlay/autostart.sh" ] || exit 0
/bin/sh "$overlay/autostart.sh" </dev/null >>"$log" 2>&1
