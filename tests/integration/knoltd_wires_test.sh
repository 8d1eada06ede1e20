#!/bin/sh
# knoltd with its tty and ATM wires as a process: the tty is a device of
# the run directory (TIOCGETD through an arena record answers N_TTY) with
# its pty published as DIR/tty/NAME; an SDU sent on a VCC opened through
# DIR/dev/atmpvc arrives on DIR/atm/LINE with its vpi and vci; a binding
# without a run directory (-r '') is refused; SIGTERM ends knoltd with nothing of
# its wires left behind.
# Arguments: knoltd knoltctl. KNOLT_EMU: the emulator of a cross build.
. "$(dirname "$0")/knoltd_lib.sh"

out=$($emu "$knoltd" -r '' --tty ttyS0 2>&1)
[ $? = 1 ] || die "--tty without a run directory was taken"
echo "$out" | grep -q "knoltd: --tty ttyS0: needs a run directory" || die "said: $out"

start_knoltd --tty ttyS0 --atm dsl0
case "$(readlink "$run/tty/ttyS0")" in
  /dev/pts/*) ;;
  *) die "DIR/tty/ttyS0 is not a pty slave" ;;
esac
[ "$(ctl dev ioctl ttyS0 0x7400 --rec @d=u32:7)" = "$(printf '0\n@d 00 00 00 00')" ] ||
  die "TIOCGETD"

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$(dirname "$0")" /usr/bin/python3 - "$run" <<'PY' || die "ATM line"
import socket, struct, sys
from knoltd_sock import conn
run = sys.argv[1]
line = conn(run + "/atm/dsl0")
pvc = conn(run + "/dev/atmpvc")
pvc.send(struct.pack(">IIII", 1, 1, 32, 1500))
assert struct.unpack(">Ii", pvc.recv(64)) == (1, 0)
pvc.send(struct.pack(">I", 3) + b"sdu")
assert struct.unpack(">Ii", pvc.recv(64)) == (3, 3)
assert line.recv(64) == struct.pack(">II", 1, 32) + b"sdu"
PY

kill -TERM $pid
wait $pid
rc=$?
pid=
[ $rc = 0 ] || die "knoltd exited $rc"
[ -e "$run" ] && die "run directory left behind: $(find "$run")"
echo ok
exit 0
