#!/bin/bash
# VPN associations over the kvpnd device, as a new user runs them: the
# README's WAN connection (knolt, 192.0.2.2 towards 192.0.2.1), the VPN pipe
# "tez-ipsec", and fake_vpnd as VPN and IKE daemon. A configuration with
# one conntype_out connection and no local address gives the association's
# event 0; once the IKE daemon says it is alive, the association is
# registered with the WAN pipe's address as its local address. The VPN
# daemon's delete by name then removes it from the IKE daemon (function 2,
# no event); a delete of an unknown name gives event 1. Closing the device
# deletes every association; knoltd stops without leaks.
# Arguments: knoltd knoltctl (KNOLT_FAKE_VPND: the daemon).
. "$(dirname "$0")/netns_lib.sh"
nl_init k
. "$(dirname "$0")/wan_session_lib.sh"
cd "$NL_DIR" || nl_die "no test directory"
ws_vpn_session

printf 'enabled = 1\nconn_type = 1\nname = "branch"\n' >conn.cfg
cat >rules <<'RULES'
# The IKE daemon is alive on the client's registration; once the
# association is registered the VPN daemon deletes it, then a name nobody has.
on A 1000 write A u32:129
on A 0 write I u32:1 text:branch
on A 2 write I u32:1 text:nobody
RULES
nl_bg "$FAKE_VPND" "$NL_RUN" "$NL_DIR/vpnd.log" --rules "$NL_DIR/rules" \
  --cfg "@c=VPNCFG.vpnconnection:$NL_DIR/conn.cfg" --ioctl "config global=0 conns=@c rules=0"
VPND=$NL_LAST
nl_until 'grep -qs "^read I 0 code 1: text \"nobody\"" vpnd.log' "no event of the unknown name:" vpnd.log
grep '^read' vpnd.log | sed 's/, u32 .*//' >got
diff - got >&2 <<'WANT' || nl_die "fake_vpnd: $(cat vpnd.log)"
read A 0 code 1000: text "knolt"
read I 0 code 0: text "branch"
read A 0 code 0: text "branch", ip4 192.0.2.2
read A 0 code 2: text "branch"
read I 0 code 1: text "nobody"
WANT
grep -q 'write I u32:1 text:branch: ' vpnd.log || nl_die "no delete written: $(cat vpnd.log)"

# The same configuration again, this time left for the close.
cat >rules2 <<'RULES'
on A 1000 write A u32:129
RULES
kill -TERM "$VPND"
nl_wait_pid "$VPND" 20
[ "$NL_RC" = 0 ] || nl_die "fake_vpnd exited $NL_RC: $(cat vpnd.log)"
nl_bg "$FAKE_VPND" "$NL_RUN" "$NL_DIR/vpnd2.log" --rules "$NL_DIR/rules2" \
  --cfg "@c=VPNCFG.vpnconnection:$NL_DIR/conn.cfg" --ioctl "config global=0 conns=@c rules=0"
VPND=$NL_LAST
nl_until 'grep -qs "^read A 0 code 0: text \"branch\"" vpnd2.log' "not registered again:" vpnd2.log
# The client's debug lines show what the close sends: the association's
# delete, then the unregister.
nl_ctl proc write knolt/debug/control set ikeapi || nl_die "no debug flag ikeapi"
kill -TERM "$VPND"
nl_wait_pid "$VPND" 20
[ "$NL_RC" = 0 ] || nl_die "fake_vpnd exited $NL_RC: $(cat vpnd2.log)"
tail -1 vpnd2.log | grep -q "fake_vpnd: stopped" || nl_die "fake_vpnd: $(cat vpnd2.log)"
nl_until 'grep -q "ikeapi: request 1001" "$NL_DIR/knoltd.log"' "no unregister request:" "$NL_DIR/knoltd.log"
grep -o "ikeapi: request [0-9]*" "$NL_DIR/knoltd.log" >close
diff - close >&2 <<'WANT' || nl_die "close: $(cat "$NL_DIR/knoltd.log")"
ikeapi: request 2
ikeapi: request 1001
WANT
ws_end
cat vpnd.log vpnd2.log
echo PASS
