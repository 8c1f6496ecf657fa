#!/bin/sh
# autostart.sh: run by the boot overlay at every boot, after the waits that
# config.ini switches on. Add your own commands below this line.
