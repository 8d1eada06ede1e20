#!/bin/bash
# The IKE API over the kvpnd device, as a new user runs it: the README's
# WAN connection (knolt), the VPN pipe "tez-ipsec", and fake_vpnd as the VPN
# and IKE daemon. It loads a configuration with one IPsec connection (kvpnd
# command 1): the association layer registers its IKE API client, whose
# register request (1000, "knolt", 1) fake_vpnd reads decoded, beside the
# association's 'I' event and, once the daemon is alive, its add request. By its rules fake_vpnd answers with server
# alive, alive again and server died (each taken: the record's 25 bytes
# written) and one reply of code 130, whose write fails with EINVAL.
# Ended by PID, fake_vpnd closes the device: the client sends its
# unregister request (the "ikeapi" debug line in knoltd's log) and the
# layer ends; knoltd stops without leaks.
# Arguments: knoltd knoltctl (KNOLT_FAKE_VPND: the daemon).
. "$(dirname "$0")/netns_lib.sh"
nl_init k
. "$(dirname "$0")/wan_session_lib.sh"
cd "$NL_DIR" || nl_die "no test directory"
ws_vpn_session

printf 'enabled = 1\nconn_type = 1\nname = "branch"\n' >conn.cfg
cat >rules <<'RULES'
# The IKE daemon comes up on the client's registration, says so twice,
# dies, then sends a reply code nobody knows.
on A 1000 write A u32:129
on A 1000 write A u32:129
on A 1000 after 20 write A u32:128
on A 1000 after 40 write A u32:130
RULES
nl_bg "$FAKE_VPND" "$NL_RUN" "$NL_DIR/vpnd.log" --rules "$NL_DIR/rules" \
  --cfg "@c=VPNCFG.vpnconnection:$NL_DIR/conn.cfg" --ioctl "config global=0 conns=@c rules=0"
VPND=$NL_LAST
nl_until 'grep -qs "u32:130:" vpnd.log' "fake_vpnd answered not all:" vpnd.log
grep -q "fake_vpnd: running" vpnd.log || nl_die "fake_vpnd not running: $(cat vpnd.log)"
# The association's registration follows the first "alive", as the other
# records are read: checked on its own.
grep -v "^read I" vpnd.log | grep -v '^read A 0 code 0: text "branch"' >got
diff - got >&2 <<WANT || nl_die "fake_vpnd: $(cat vpnd.log)"
ioctl config global=0 conns=@c rules=0: 0
fake_vpnd: running
read A 0 code 1000: text "knolt", u32 1
write A u32:129: 25
write A u32:129: 25
write A u32:128: 25
write A u32:130: -22 (EINVAL)
WANT
grep -q '^read I 0 .*text "branch"' vpnd.log || nl_die "no event of the association: $(cat vpnd.log)"
[ "$(grep -c '^read A 0 code 0: text "branch"' vpnd.log)" = 1 ] || nl_die "not registered once: $(cat vpnd.log)"

# The client's debug flag exists from its registration on: its lines show
# the unregister request.
nl_ctl proc write knolt/debug/control set ikeapi || nl_die "no debug flag ikeapi"
kill -TERM "$VPND"
nl_wait_pid "$VPND" 20
[ "$NL_RC" = 0 ] || nl_die "fake_vpnd exited $NL_RC: $(cat vpnd.log)"
tail -1 vpnd.log | grep -q "fake_vpnd: stopped" || nl_die "fake_vpnd: $(cat vpnd.log)"
nl_until 'grep -q "ikeapi: request 1001" "$NL_DIR/knoltd.log"' "no unregister request:" "$NL_DIR/knoltd.log"
ws_end
cat vpnd.log
echo PASS
