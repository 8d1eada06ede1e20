#!/bin/bash
# knoltd as the authenticator of a real client: knoltd dials out over its
# tty ttyS0 (a pty whose slave is the QEMU guest's third serial line) into a
# modem script on the guest, behind which the guest's pppd answers as the
# client; knoltd's connection requires PAP or CHAP-MD5 (MODE) of it, with
# the user "knolt" and the secret "knolt-secret".
#   First pppd holds a wrong secret: knoltd refuses it (pppd logs the
# failure), the owner hears "Wrong PAP Password" or "Wrong CHAP Secret" as
# a ppp_error record, and the line hangs up. The daemon opens the tty anew,
# pppd holds the right secret now, and the always-online connection dials
# again: pppd logs its authentication as succeeded, the connected record
# follows and a LAN host's pings cross the serial link.
#   In MODE chap pppd also asks for what knoltd does not take: multilink
# (MRRU and endpoint discriminator, options knoltd does not know) and EAP
# of knoltd (a protocol it does not run; pppd would take PAP too). tshark
# reads pppd's record of the line: knoltd's Configure-Reject names MRRU
# and the discriminator, its Configure-Nak of the authentication offers
# PAP, and LCP still opens, pppd authenticating knoltd by PAP.
#   Arguments: knoltd knoltctl MODE.
. "$(dirname "$0")/netns_lib.sh"
. "$(dirname "$0")/wan_session_lib.sh"
. "$(dirname "$0")/guest_session_lib.sh"
. "$(dirname "$0")/tty_session_lib.sh"
MODE=${3:?MODE pap or chap}
nl_init a
nl_need ping qemu-system-x86_64 tshark base64

# The dial-in modem on the guest's third serial line: "OK" to AT commands,
# "CONNECT" to a dial, then pppd as the client with the options of
# /etc/ppp/dialin (written before each dial); once pppd ends the modem
# answers again. The guest's own role (an access concentrator on eth0) is
# not used.
MODEM='line=/dev/ttyS2
stty -F $line raw -echo 115200
echo "knolt-guest: dialin ready"
while :; do
  while read -r cmd; do
    echo "knolt-guest: modem got ${cmd%?}"
    case $cmd in
      ATD*) printf "\r\nCONNECT 115200\r\n"; break ;;
      AT*) printf "\r\nOK\r\n" ;;
    esac
  done <$line >$line
  echo "knolt-guest: modem connected"
  pppd $line 115200 local nocrtscts nodetach file /etc/ppp/dialin 192.0.2.1:192.0.2.10 \
    lcp-echo-interval 5 lcp-echo-failure 4 nodefaultroute debug logfile /dev/console
  echo "knolt-guest: pppd ended $?"
  stty -F $line raw -echo 115200
done'

# pppd's options and secrets for dial N: its user "knolt" with SECRET;
# knoltd's own name "router" (secret "router-secret") for pppd's check of
# knoltd in MODE chap.
dialin() {
  local n=$1 secret=$2 opts
  if [ "$MODE" = chap ]; then
    opts="user knolt\\nmultilink\\nmrru 1500\\nrequire-eap\\nrequire-pap\\nrecord /tmp/rec-$n\\n"
  else
    opts="user knolt\\nnoauth\\nrecord /tmp/rec-$n\\n"
  fi
  gs_guest "printf '$opts' >/etc/ppp/dialin; printf 'knolt * $secret *\\nrouter * router-secret *\\n' >/etc/ppp/pap-secrets; cp /etc/ppp/pap-secrets /etc/ppp/chap-secrets; echo knolt-guest: dialin $n set"
  gs_wait_console "knolt-guest: dialin $n set"
}

# pppd's record of dial N as a file on the host (through the console).
fetch_record() {
  local n=$1
  gs_guest "echo knolt-guest: rec-$n begin; base64 /tmp/rec-$n; echo knolt-guest: rec-$n end"
  gs_wait_console "knolt-guest: rec-$n end"
  gs_console | awk -v n="$n" '$0 == "knolt-guest: rec-" n " end" {k = 0} k; $0 == "knolt-guest: rec-" n " begin" {k = 1}' |
    base64 -d >"$NL_DIR/rec-$n" || nl_die "no record of dial $n"
}

if [ "$MODE" = chap ]; then
  AUTHNAME=CHAP WRONG="Wrong CHAP Secret" REMOTEAUTH=2
else
  AUTHNAME=PAP WRONG="Wrong PAP Password" REMOTEAUTH=1
fi

tty_guest pap
gs_guest "echo $(printf '%s\n' "$MODEM" | base64 -w0) | base64 -d >/tmp/dialin.sh; sh /tmp/dialin.sh </dev/null >/dev/console 2>&1 &"
gs_wait_console "knolt-guest: dialin ready"
dialin 1 wrong-secret

d=$NL_DIR
printf 'name = "lan0"\nipaddr = 192.168.178.1\nnetmask = 255.255.255.0\n' >"$d/lan.cfg"
# A refused peer is a PPP error: without a delay for it the connection
# would not dial again.
printf 'name = "internet"\nenabled = 1\ndsl_encap = 12\nstay_always_online = 1\nno_masquerading = 1\nredial_delay_after_ppp_error = 1\n' >"$d/wan.cfg"
printf 'name = "internet"\nheader_compression = 1\nlocal {\n  username = "router"\n  passwd = "router-secret"\n}\nremoteauth = %d\nremote {\n  username = "knolt"\n  passwd = "knolt-secret"\n}\n' \
  $REMOTEAUTH >"$d/ppp.cfg"
: >"$d/srv.cfg"
script=$(printf '%s\0' "ABORT 'NO CARRIER'" "TIMEOUT 20" "'' 'ATZ'" "OK 'ATDT*99#'" "CONNECT" "WAIT 2" "" |
  od -An -tx1 -v | tr -d ' \n')
ws_open
cfgs=$WS_CFGS
ws_cmd "knolt vcc_alloc name=wan encap=12"
ws_cmd "knolt set_chatscript vcc=0 len=$((${#script} / 2)) script=$script"
tty_open
ws_cmd "knolt iface_create iface=0 cfg=@wan lan=@lan srv=@srv ppp=@ppp --cfg @wan=QN4CFG.dslifaceconfig:$d/wan.cfg --cfg @ppp=PPPCFG.pppcfg_target:$d/ppp.cfg $cfgs"
ws_cmd "knolt iface_attach_vcc iface=0 vcc=0"
ws_finish

# Dial 1: the wrong secret is refused.
tty_wait_state CONNECTED
gs_wait_console "knolt-guest: modem connected"
gs_wait_console "$AUTHNAME authentication failed"
gs_wait_console "knolt-guest: pppd ended"
tty_wait_hangup 1
nl_until 'gs_records; grep -qF "text=\"$WRONG\"" "$GS_RECS"' "no ppp_error record with '$WRONG'"
grep -F "$WRONG" "$GS_RECS" | grep -q "^D 0 ppp_error(13): " || nl_die "'$WRONG' not in a ppp_error record: $(cat "$GS_RECS")"
grep -q "^D 0 connected(6)" "$GS_RECS" && nl_die "connected with a wrong secret: $(cat "$GS_RECS")"

# Dial 2: the right secret, over the tty opened anew.
dialin 2 knolt-secret
tty_close
tty_open
tty_wait_state CONNECTED
gs_wait_console "knolt-guest: modem connected" 2
gs_wait_connected
gs_wait_console "remote IP address 192.0.2.10"
log=$(gs_console | awk '/knolt-guest: modem connected/ {k++} k == 2')
grep -qF "$AUTHNAME authentication succeeded" <<<"$log" || nl_die "pppd was not authenticated: $log"
nl_until 'gs_records; grep -q "^D 0 connected(6): " "$GS_RECS"' "no connected record"
tty_pings

# What tshark reads of dial 2: pppd's record of the line, direction 1
# being what knoltd sent. Fields: direction;protocol;code;LCP options;
# CHAP code;PAP code.
fetch_record 2
tshark -n -r "$d/rec-2" -T fields -E separator=';' -e frame.p2p_dir -e ppp.protocol -e ppp.code -e lcp.opt.type \
  -e chap.code -e pap.code >"$d/frames" 2>"$d/frames.err" || nl_die "tshark: $(cat "$d/frames.err")"
[ -s "$d/frames" ] || nl_die "tshark read nothing: $(cat "$d/frames.err")"
frames() { grep -cE "$1" "$d/frames"; }
[ "$(frames '^0;0xc021;2;')" -ge 1 ] && [ "$(frames '^1;0xc021;2;')" -ge 1 ] ||
  nl_die "LCP did not open both ways: $(cat "$d/frames")"
if [ "$MODE" = chap ]; then
  # Knoltd's Configure-Reject of MRRU (17) and the discriminator (19), its
  # Configure-Nak of the authentication protocol (3), its CHAP Success and
  # pppd's PAP Authenticate-Ack of knoltd.
  [ "$(frames '^1;0xc021;4;([0-9]+,)*17(,[0-9]+)*;')" -ge 1 ] || nl_die "no Configure-Reject of MRRU: $(cat "$d/frames")"
  [ "$(frames '^1;0xc021;4;([0-9]+,)*19(,[0-9]+)*;')" -ge 1 ] ||
    nl_die "no Configure-Reject of the discriminator: $(cat "$d/frames")"
  [ "$(frames '^1;0xc021;3;([0-9]+,)*3(,[0-9]+)*;')" -ge 1 ] ||
    nl_die "no Configure-Nak of the authentication: $(cat "$d/frames")"
  [ "$(frames '^1;0xc223;;;3;')" -ge 1 ] || nl_die "no CHAP Success from knoltd: $(cat "$d/frames")"
  [ "$(frames '^0;0xc023;;;;2$')" -ge 1 ] || nl_die "no PAP Authenticate-Ack from pppd: $(cat "$d/frames")"
  grep -qF "PAP peer authentication succeeded for router" <<<"$log" || nl_die "pppd did not authenticate knoltd: $log"
  grep -qF "rcvd [LCP ConfNak" <<<"$log" || nl_die "pppd logged no Configure-Nak: $log"
else
  [ "$(frames '^1;0xc023;;;;2$')" -ge 1 ] || nl_die "no PAP Authenticate-Ack from knoltd: $(cat "$d/frames")"
fi
tty_close

ws_end
echo ok
