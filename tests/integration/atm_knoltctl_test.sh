#!/bin/sh
# An ATM socket as a new user tries it: one knoltctl run holding "knolt"
# allocates a slot; a second one opens the VCC 8.35 of knoltd's ATM line
# through DIR/dev/atmpvc and ATTACH (the ATM socket hook) makes the slot an
# attached ATM slot with that vpi and vci, as /proc shows; a second ATTACH
# is refused with -EBUSY. Ending the second script closes its socket: the
# slot hands the VCC its own functions back, and the VCC is free for the
# next socket.
# Arguments: knoltd knoltctl. KNOLT_EMU: the emulator of a cross build.
. "$(dirname "$0")/knoltd_lib.sh"

# Waits until FILE has N result lines (numbers or knoltctl's errors).
results() {
  i=0
  while :; do
    n=$(grep -c '^-\?[0-9][0-9]*$\|^knoltctl:' "$1" 2>/dev/null)
    [ "${n:-0}" -ge "$2" ] && break
    i=$((i + 1))
    [ $i -gt 400 ] && die "$1: $(cat "$1")"
    sleep 0.05
  done
}

start_knoltd --atm dsl0
echo "knolt vcc_alloc name=atm0 encap=4 sync_group=0 onlinemonitor=0" >"$dir/alloc"
$emu "$knoltctl" --rundir "$run" run "$dir/alloc" --hold >"$dir/alloc.out" 2>&1 &
apid=$!
results "$dir/alloc.out" 1
[ "$(head -1 "$dir/alloc.out")" = 0 ] || die "vcc_alloc: $(cat "$dir/alloc.out")"

# ATTACH: slot 0, encapsulation 4 (RBE) twice, no VLAN parameters.
att="atm ioctl 8.35 0x80344100 --rec u32:0,u32:4,u32:4,pad:40"
printf 'atm open 8.35\n%s\n%s\n' "$att" "$att" >"$dir/attach"
$emu "$knoltctl" --rundir "$run" run "$dir/attach" --hold >"$dir/attach.out" 2>&1 &
tpid=$!
results "$dir/attach.out" 3
want=$(printf '0\n0\nknoltctl: %s:3: ioctl: error -16 (EBUSY)' "$dir/attach")
[ "$(cat "$dir/attach.out")" = "$want" ] || die "attach: $(cat "$dir/attach.out")"
vccs=$(ctl proc cat knolt/main/vccs) || die "proc cat vccs"
echo "$vccs" | grep -q '^  0: atm0_0 *: adsl *attached vcc 8,35 RBE sg 0' || die "vccs while attached: $vccs"

kill -TERM $tpid
wait $tpid 2>/dev/null
i=0
until grep -q "atmvcc_receive: vcc closed" "$dir/log"; do
  i=$((i + 1))
  [ $i -gt 400 ] && die "the close did not reach the slot"
  sleep 0.05
done
ctl atm open 8.35 >"$dir/again" 2>&1
[ "$(cat "$dir/again")" = 0 ] || die "the VCC stays taken: $(cat "$dir/again")"

kill -TERM $apid
wait $apid 2>/dev/null
stop_knoltd
echo "ok"
exit 0
