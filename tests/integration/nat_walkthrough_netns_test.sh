#!/bin/bash
# The README's "Trying NAT", run as a new user runs it: its command blocks
# are taken from the README itself and run within "Trying a WAN
# connection" (after that section's third block, before its last two),
# then the block of Linux's own NAT with its first line's namespace names
# made this test's own. Checked: the LAN host fetches 1 MiB over TCP with
# equal sums, its pings are answered, the web server in W logs the request
# from 192.0.2.2 as the section shows it (but for the time), the NAT's
# "mappings" view has lines of the section's shape (ports, identifiers and
# seconds aside); through Linux's NAT the same replies, from the same
# address with the same sequence numbers (one hop further: ttl 63 where
# knoltd's path shows 64, as the section says); no namespace left.
# Arguments: knoltd knoltctl.
. "$(dirname "$0")/netns_lib.sh"
nl_init t
nl_need tshark ping curl nft
. "$(dirname "$0")/walkthrough_lib.sh"

wt_blocks "Trying NAT" nat
[ -f "$NL_DIR/nat4" ] && [ ! -f "$NL_DIR/nat5" ] || nl_die "the NAT section has not four blocks"
read -r first <"$NL_DIR/nat4"
case "$first" in
  LW=*) ;;
  *) nl_die "block 4 does not start with the namespace names: $first" ;;
esac

# A line's shape: ports, identifiers and seconds as N, the README's "..."
# (more follows) dropped.
shape() { sed -E 's/:[0-9]+/:N/g; s/^( +)[0-9]+ /\1N /; s/in [0-9]+ secs/in N secs/; s/ \.\.\.$//'; }
# Ping's reply lines without their times.
replies() { grep "bytes from" | sed 's/ time=.*//'; }

# The section twice in one shell, as a user may paste it again.
for round in 1 2; do
  wt_wan_up
  wt_run nat 1
  out=$NL_DIR/outnat1
  sums=$(grep -c "^$(sha256sum <blob | cut -d' ' -f1)  -\$" "$out")
  [ "$sums" = 2 ] || nl_die "the sums: $(cat "$out")"
  grep -q "3 packets transmitted, 3 received" "$out" || nl_die "pings: $(cat "$out")"
  knoltd_replies=$(replies <"$out")
  [ "$(sed 's/ttl=64$/TTL/' <<<"$knoltd_replies")" = "$(printf '64 bytes from 192.0.2.1: icmp_seq=%s TTL\n' 1 2 3)" ] ||
    nl_die "the replies through knoltd: $knoltd_replies"
  # The web server's line as the README shows it, but for its time.
  want=$(sed 's/\[[^]]*\]/[T]/' "$NL_DIR/nat2")
  got=$(grep GET "$out" | sed 's/\[[^]]*\]/[T]/')
  [ "$got" = "$want" ] || nl_die "the web server's log: '$got', not '$want'"
  # Each line of the README's view is the start of one shown.
  seen=$(grep -v "bytes from\|^PING\|^---\|packets transmitted\|^rtt\|  -\$\|GET" "$out" | shape)
  while IFS= read -r line; do
    grep -qF -- "$line" <<<"$seen" || nl_die "no line like '$line' in mappings: $seen"
  done < <(shape <"$NL_DIR/nat3")
  wt_wan_down

  # Linux's NAT: the block with this test's namespace names.
  LW=${NL_ID}x LL=${NL_ID}y LR=${NL_ID}z
  NL_NSS+=("$LW" "$LL" "$LR")
  wt_run nat 4 1
  linux_replies=$(replies <"$NL_DIR/outnat4")
  [ "$(sed 's/ttl=63$/TTL/' <<<"$linux_replies")" = "$(sed 's/ttl=64$/TTL/' <<<"$knoltd_replies")" ] ||
    nl_die "the replies through Linux's NAT: $(cat "$NL_DIR/outnat4"); through knoltd: $knoltd_replies"
  ip netns list | grep -q "^$LW\b\|^$LL\b\|^$LR\b" && nl_die "a namespace is left"
done
echo ok
