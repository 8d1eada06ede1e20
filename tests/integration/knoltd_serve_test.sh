#!/bin/sh
# knoltd serves its /proc tree and devices to other processes: knoltctl
# lists the command-queue devices, switches a debug flag and sees it
# switched, reads the packet-trace device; malformed messages and clients
# that vanish leave knoltd running; a second knoltd on the served directory
# is refused and leaves the first reachable; SIGTERM ends it cleanly; the
# directory a killed knoltd left is taken over by the next.
# Arguments: knoltd knoltctl. KNOLT_EMU: the emulator of a cross build.
. "$(dirname "$0")/knoltd_lib.sh"

# The control socket is there once knoltd runs.
start_knoltd
[ -S "$run/control" ] || die "no control socket"

# The command-queue device list: each device a "name:" line, then its
# minors.
ctl proc cat knolt/kmodcmddev/devices >"$dir/devices" || die "proc cat devices"
if grep -vE '^[^ ].*:$|^ *[0-9]+: isopen [01], qlen [0-9]+ maxlen [0-9]+$' "$dir/devices"; then
  die "bad line in devices"
fi
[ "$(ctl proc ls knolt/kmodcmddev | tr '\n' ' ')" = "devices stats " ] || die "proc ls"
ctl proc cat knolt/kmodcmddev/stats >/dev/null || die "proc cat stats"
ctl proc cat knolt/no/such/file 2>/dev/null && die "missing file read"

# A debug flag switched by a write shows in the flag list.
ctl proc cat knolt/debug/show | grep -qE '^main +off$' || die "main not off at start"
ctl proc write knolt/debug/control set main || die "proc write"
ctl proc cat knolt/debug/show | grep -qE '^main +on$' || die "main not on after set"
ctl proc write knolt/debug/control unset main || die "proc write unset"
ctl proc cat knolt/debug/show | grep -qE '^main +off$' || die "main not off after unset"

# The packet-trace device: nothing captured yet, so an empty capture file.
ctl dev read knoltptrace:0 --out "$dir/trace.pcap" || die "dev read knoltptrace"
[ -f "$dir/trace.pcap" ] && [ ! -s "$dir/trace.pcap" ] || die "capture file"
ctl dev read knoltptrace:999 2>/dev/null && die "minor 999 opened"

# Malformed messages, and clients that vanish, on the control socket and a
# device socket.
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$(dirname "$0")" /usr/bin/python3 - "$run" <<'PY' || die "malformed clients"
import socket, struct, sys
from knoltd_sock import conn
run = sys.argv[1]
def result(s, req):
    s.send(req)
    op, res = struct.unpack(">Ii", s.recv(1 << 20)[:8])
    return res
for path in (run + "/control", run + "/dev/knoltptrace"):
    s = conn(path)
    assert result(s, b"\x01") == -22, path
    assert result(s, struct.pack(">I", 0x7777)) == -89, path
    s.close()
    conn(path).close()                       # connect and vanish
s = conn(run + "/dev/knoltptrace")
assert result(s, struct.pack(">III", 1, 0, 0x80)) == 0   # open minor 0
assert result(s, struct.pack(">III", 1, 0, 0x80)) == -16 # open again
assert result(s, struct.pack(">II", 5, 1)) == -22        # ioctl cut short
s.send(struct.pack(">III", 2, 4096, 0))                  # blocking read, then vanish
s.close()
PY
kill -0 $pid 2>/dev/null || die "knoltd died"
ctl proc cat knolt/kmodcmddev/devices >/dev/null || die "proc cat after bad clients"
# The vanished reader's file is released (the point closes again).
i=0
until ctl proc cat knolt/packettrace/stats | grep -qE '^ 0: closed'; do
  i=$((i + 1))
  [ $i -gt 200 ] && die "knoltptrace:0 not released"
  sleep 0.05
done
ctl dev read knoltptrace:0 >/dev/null || die "knoltptrace:0 read"

# A capture that follows the point holds it open until its process is
# killed; then knoltd releases it.
$emu "$knoltctl" --rundir "$run" dev read knoltptrace:1 --follow --out "$dir/follow.pcap" &
follower=$!
i=0
until ctl proc cat knolt/packettrace/stats | grep -qE '^ 1: open'; do
  i=$((i + 1))
  [ $i -gt 200 ] && die "follower did not open knoltptrace:1"
  sleep 0.05
done
kill -9 $follower
wait $follower 2>/dev/null
i=0
until ctl proc cat knolt/packettrace/stats | grep -qE '^ 1: closed'; do
  i=$((i + 1))
  [ $i -gt 200 ] && die "knoltptrace:1 not released after its reader was killed"
  sleep 0.05
done

# A second knoltd on the served directory goes, before it loads the
# module, and touches nothing of the first.
$emu "$knoltd" --rundir "$run" 2>"$dir/second.log" &
second=$!
i=0
while kill -0 $second 2>/dev/null; do
  i=$((i + 1))
  [ $i -gt 600 ] && { kill -9 $second; die "second knoltd still running after 30 s"; }
  sleep 0.05
done
wait $second
rc=$?
[ $rc -eq 1 ] || die "second knoltd exited $rc: $(cat "$dir/second.log")"
[ "$(cat "$dir/second.log")" = "knoltd: cannot serve in $run: another knoltd (pid $pid) serves it" ] ||
  die "second knoltd said: $(cat "$dir/second.log")"
[ -S "$run/control" ] && [ -S "$run/dev/knoltptrace" ] || die "sockets gone after the second knoltd"
ctl proc cat knolt/kmodcmddev/stats >/dev/null || die "first knoltd unreachable after the second"
kill -0 $pid 2>/dev/null || die "knoltd died"

stop_knoltd
[ -e "$run/control" ] && die "control socket left behind"
[ -e "$run" ] && die "run directory left behind"

# A knoltd killed outright leaves its sockets and lock file; the next one
# takes the directory over.
start_knoltd
kill -9 $pid
wait $pid 2>/dev/null
[ -S "$run/control" ] && [ -e "$run/lock" ] || die "a killed knoltd left no stale sockets"
ctl proc ls >/dev/null 2>&1 && die "a dead knoltd answered"
start_knoltd
ctl proc cat knolt/kmodcmddev/stats >/dev/null || die "stale directory not taken over"
ctl dev read knoltptrace:0 >/dev/null || die "device of the new knoltd"
kill -TERM $pid
wait $pid
rc=$?
pid=
[ $rc -eq 0 ] || die "knoltd exited $rc after the take-over"
echo "ok"
exit 0
