# ClientHellos of real TLS clients, captured on a veth between two
# namespaces (openssl s_server the far end), read by the filter's
# server-name reader: the name it finds must be the one tshark decodes.
# Clients: openssl s_client -servername, gnutls-cli and curl https://.
# With KNOLT_SNI_SAVE=DIR each captured record is also written there as
# DIR/NAME.hex (the unit tests' fixtures come from such a run).
# Needs KNOLT_SNI_READ (the sni_read program).
. "$(dirname "$0")/netns_lib.sh"
nl_init sni
nl_need openssl gnutls-cli curl tshark
SNI_READ=${KNOLT_SNI_READ:?KNOLT_SNI_READ}

nl_ns c C
nl_ns s S
ip -n "$C" link add eth0 type veth peer name eth0 netns "$S"
ip -n "$C" addr add 192.0.2.1/24 dev eth0
ip -n "$S" addr add 192.0.2.2/24 dev eth0
ip -n "$C" link set eth0 up
ip -n "$S" link set eth0 up
nl_wait_link "$C" eth0
nl_wait_link "$S" eth0

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=sni.example -days 2 \
  -keyout "$NL_DIR/key.pem" -out "$NL_DIR/cert.pem" >/dev/null 2>&1 || nl_die "no certificate"
nl_bg ip netns exec "$S" openssl s_server -quiet -accept 4433 -cert "$NL_DIR/cert.pem" -key "$NL_DIR/key.pem" -www
nl_until "ip netns exec $S ss -ltn | grep -q ':4433 '" "s_server not listening"

PCAP=$NL_DIR/hello.pcap
nl_bg timeout $((60 * NL_SLOW)) ip netns exec "$C" tshark -n -i eth0 -f "tcp port 4433 or icmp" -w "$PCAP"
TSHARK=$NL_LAST
nl_capture_live "$PCAP" "ip netns exec $C ping -c1 -W1 192.0.2.2"

# Each client once, with its own server name; each ends after the handshake.
bound=$((20 * NL_SLOW))
ip netns exec "$C" timeout $bound openssl s_client -connect 192.0.2.2:4433 -servername openssl.sni.example \
  </dev/null >"$NL_DIR/s_client.log" 2>&1
ip netns exec "$C" timeout $bound gnutls-cli --insecure --port 4433 --sni-hostname gnutls.sni.example 192.0.2.2 \
  </dev/null >"$NL_DIR/gnutls.log" 2>&1
ip netns exec "$C" timeout $bound curl -sk --resolve curl.sni.example:4433:192.0.2.2 \
  https://curl.sni.example:4433/ >"$NL_DIR/curl.log" 2>&1
nl_until_captured "$PCAP" "tls.handshake.type == 1" 3 30
kill -TERM "$TSHARK"
nl_wait_pid "$TSHARK"

# Client port, tshark's server name and the segment's bytes, per hello.
tshark -n -r "$PCAP" -Y "tls.handshake.type == 1" -T fields -e tls.handshake.extensions_server_name -e tcp.payload \
  >"$NL_DIR/hellos.tsv" 2>"$NL_DIR/tshark.err" || nl_die "tshark could not read $PCAP: $(cat "$NL_DIR/tshark.err")"
[ "$(wc -l <"$NL_DIR/hellos.tsv")" = 3 ] || nl_die "not three ClientHellos: $(cat "$NL_DIR/hellos.tsv")"

seen=
while IFS=$'\t' read -r name payload; do
  got=$(echo "$payload" | "$SNI_READ") || nl_die "one byte per call differs from whole for $name"
  [ "$got" = "1 $name" ] || nl_die "tshark decodes $name, the reader gives '$got'"
  seen="$seen $name"
  if [ -n "${KNOLT_SNI_SAVE:-}" ]; then
    echo "$payload" >"$KNOLT_SNI_SAVE/${name%%.*}.hex"
  fi
done <"$NL_DIR/hellos.tsv"
for want in openssl gnutls curl; do
  case "$seen" in *" $want.sni.example"*) ;; *) nl_die "no ClientHello of $want: $seen" ;; esac
done

# The committed fixtures, the hand-written TLS 1.3 one among them, each as
# a TCP segment to port 443: tshark decodes a ClientHello, nothing
# malformed, with the server name the fixture names.
nl_need text2pcap python3
python3 - "$(dirname "$0")/../../src/urlfilter/clienthello_fixtures.h" "$NL_DIR/fixture" <<'PY' ||
import re, sys
text = open(sys.argv[1]).read()
table = re.findall(r'\{"(\w+)", "([^"]*)", (k_\w+), sizeof', text)
assert table, "no fixture table"
for client, name, array in table:
    body = re.search(re.escape(array) + r'\[\] = \{(.*?)\};', text, re.S).group(1)
    data = bytes(int(x, 16) for x in re.findall(r'0x([0-9a-f]{2})', body))
    with open(sys.argv[2] + "." + client, "w") as f:
        f.write(name + "\n")
        for i in range(0, len(data), 16):
            f.write("%06x %s\n" % (i, " ".join("%02x" % b for b in data[i:i + 16])))
PY
  nl_die "cannot read the fixtures"
for f in "$NL_DIR"/fixture.*; do
  client=${f##*.}
  name=$(head -n 1 "$f")
  tail -n +2 "$f" | text2pcap -q -T 40000,443 - "$f.pcap" >/dev/null 2>&1 || nl_die "text2pcap: $client"
  got=$(tshark -n -r "$f.pcap" -Y "tls.handshake.type == 1 && !_ws.malformed && !_ws.expert.severity >= error" \
    -T fields -e tls.handshake.extensions_server_name 2>/dev/null)
  [ "$got" = "$name" ] || nl_die "tshark decodes the fixture $client as '$got', not a ClientHello for '$name'"
  seen="$seen fixture:$client"
done
case "$seen" in *" fixture:tls13_form"*) ;; *) nl_die "no TLS 1.3 fixture: $seen" ;; esac
echo "PASS:$seen"
