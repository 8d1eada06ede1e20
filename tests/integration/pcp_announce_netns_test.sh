#!/bin/bash
# The ANNOUNCE events of the PCP family as a user of knoltd sees them: a
# `knoltctl genl listen pcpannounce` beside a daemon's session that holds
# "knolt". SETUP restarts the epochs (seconds old before it, as announce
# requests show, 0 or 1 in its events) and announces once for IPv4 and
# once for IPv6; SET_SPECIAL_IFACES announces the same pair only when one
# of the numbers changes. Unchanged numbers and refused ones (16 is past
# the last interface) do not: the listener's whole output, once knoltd has
# gone, is exactly the pairs of the steps that changed a number.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/knoltd_session_lib.sh"
nl_init p
nl_ns L lan
cd "$NL_DIR" || nl_die "no test directory"
nl_knoltd -- --lan-tun "lan*,netns=$lan"

nl_bg timeout 60 "$NL_KNOLTCTL" --rundir "$NL_RUN" genl listen pcpannounce >ann.out 2>ann.err
listener=$NL_LAST
i=0
until grep -q "^listening to pcp/pcpannounce (group [0-9]*)$" ann.out; do
  i=$((i + 1))
  [ $i -gt 400 ] && nl_die "listener: $(cat ann.out ann.err)"
  sleep 0.05
done

# Each step: the session's command, its result and how many announce
# pairs it makes.
steps=(
  "knolt setup lan=@lan srv=@srv --cfg @lan=QN4CFG.ifaceconfig:lan.cfg --cfg @srv=QN4CFG.servercfg:srv.cfg|0|1"
  "knolt set_special_ifaces ipv4=0 ipv6=0 ipsec=0 wireguard=0|0|0"
  "knolt set_special_ifaces ipv4=1 ipv6=0 ipsec=0 wireguard=0|0|1"
  "knolt set_special_ifaces ipv4=1 ipv6=0 ipsec=0 wireguard=0|0|0"
  "knolt set_special_ifaces ipv4=2 ipv6=16 ipsec=0 wireguard=0|knoltctl: stdin:5: ioctl: error -22 (EINVAL)|0"
  "knolt set_special_ifaces ipv4=1 ipv6=0 ipsec=0 wireguard=3|0|1"
)
printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >lan.cfg
: >srv.cfg
mkfifo session.in
# Opened both ways first: neither end's open waits for the other.
exec 7<>session.in
# Here, not through nl_bg: a job started in a function reads /dev/null.
"$NL_KNOLTCTL" --rundir "$NL_RUN" run - --hold <session.in >session.out 2>&1 &
session=$!
NL_PIDS+=("$session")

announces() { grep -c "^pcp announce " ann.out; }

# The epochs' age in seconds, as an announce request answers them.
epoch() { nl_ctl genl pcp announce lifetime=0 "client=$1" | sed -n 's/.* epoch=\([0-9]*\) .*/\1/p'; }
want=0 n=0
for step in "${steps[@]}"; do
  IFS='|' read -r cmd result pairs <<<"$step"
  n=$((n + 1))
  # A restart shows only against epochs some seconds old: an event of a
  # step that restarts nothing would carry their age.
  if [ "$pairs" = 1 ]; then
    nl_until '[ "$(epoch 192.0.2.99)" -ge 3 ] && [ "$(epoch 2001:db8::99)" -ge 3 ]' "epochs do not age"
  fi
  echo "$cmd" >&7
  nl_until '[ "$(session_results | wc -l)" -ge $n ]' "'$cmd': $(cat session.out)"
  [ "$(session_results | tail -n 1)" = "$result" ] || nl_die "'$cmd': $(cat session.out)"
  want=$((want + 2 * pairs))
  # What comes late of a step that should announce nothing shows in the
  # whole output at the end.
  [ "$pairs" = 0 ] && continue
  nl_until '[ "$(announces)" -ge $want ]' "'$cmd': $((want - $(announces))) announce(s) missing: $(cat ann.out)"
  # The second may have turned between the restart and the event.
  got=$(grep "^pcp announce " ann.out | tail -n 2 | sed "s/ epoch=[01] / epoch=E /" | sort | tr '\n' '|')
  [ "$got" = "pcp announce result=0 epoch=E lifetime=0 client=0.0.0.0|pcp announce result=0 epoch=E lifetime=0 client=::|" ] ||
    nl_die "'$cmd' announced: $got"
done

grep -q "knolt: nr_ipv4 1 nr_ipv6 0 nr_ipsec 0 nr_wireguard 3" "$NL_DIR/knoltd.log" || nl_die "special numbers not logged"

exec 7>&-
kill -TERM "$session"
nl_wait_pid "$session"
stop_knoltd
# With knoltd gone every event has come: the listener's whole output is
# the pairs of the steps that changed something, and nothing else.
nl_wait_pid "$listener"
{
  echo "listening to pcp/pcpannounce (group $(sed -n 's/^listening .*(group \([0-9]*\))$/\1/p' ann.out))"
  for ((k = 0; k < want / 2; k++)); do
    echo "pcp announce result=0 epoch=E lifetime=0 client=0.0.0.0"
    echo "pcp announce result=0 epoch=E lifetime=0 client=::"
  done
} >ann.want
sed "s/ epoch=[01] / epoch=E /" ann.out | diff ann.want - >ann.diff || nl_die "events: $(cat ann.diff ann.err)"
echo ok
