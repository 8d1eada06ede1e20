#!/bin/sh
# A daemon's session installs the user's IPv6 prefix table: a knoltctl run
# holding "knolt" issues SET_PREFIXTAB with a table of two prefixes laid
# out by --rec, and /proc shows the table to any other client while the
# session holds the device; a refused table (its length one short) leaves
# it as it was.
# Arguments: knoltd knoltctl. KNOLT_EMU: the emulator of a cross build.
. "$(dirname "$0")/knoltd_lib.sh"

start_knoltd
# 24 header bytes, then each entry: prefix length, 16 address bytes.
tab="u32:58,u32:10,u32:2,u32:16,u32:0,u32:0"
tab="$tab,u8:32,hex:20010db8000000000000000000000000"
tab="$tab,u8:48,hex:fd000000000100000000000000000000"
bad=$(echo "$tab" | sed 's/^u32:58/u32:57/')
cat >"$dir/session" <<EOS
dev ioctl knolt 0x800841A9 @arg --rec @arg=u8:0,pad:3,ptr:@t --rec @t=$tab
dev ioctl knolt 0x800841A9 @arg --rec @arg=u8:0,pad:3,ptr:@t --rec @t=$bad
EOS
$emu "$knoltctl" --rundir "$run" run "$dir/session" --hold >"$dir/session.out" 2>&1 &
spid=$!
i=0
until grep -q -- "-22" "$dir/session.out" 2>/dev/null; do
  i=$((i + 1))
  [ $i -gt 400 ] && die "session: $(cat "$dir/session.out")"
  kill -0 $spid 2>/dev/null || die "session ended: $(cat "$dir/session.out")"
  sleep 0.05
done
grep -q '^0$' "$dir/session.out" || die "install: $(cat "$dir/session.out")"
ctl proc cat knolt/prefixtab/user_v6tab >"$dir/tab" || die "proc cat user_v6tab"
want=$(printf 'IPV6: 2 prefixes, addrsize is 16 memsize 58 setcount 1\n 0: 2001:0db8::/32\n 1: fd00:0000:0001::/48')
[ "$(cat "$dir/tab")" = "$want" ] || die "user_v6tab: $(cat "$dir/tab")"
[ "$(ctl proc cat knolt/prefixtab/user_v4tab)" = "prefixtab not set." ] || die "user_v4tab"
kill -TERM $spid
wait $spid 2>/dev/null

stop_knoltd
echo "ok"
exit 0
