# The daemon's handle on knoltd's tty ttyS0 (source it from bash after
# netns_lib.sh and nl_init, with knoltd running with --tty ttyS0):
#
#   tty_open              a knoltctl session of its own on fd 4 (output in
#                         $TTY_OUT) that switches the tty to the discipline 8
#   tty_close             its last close
#   tty_poll              one poll of 1 s; the mask in TTY_MASK
#   tty_wait_state TEXT   polls until the tty is readable, then one read,
#                         which must say TEXT
#   tty_wait_hangup N     until the tty is hung up and the discipline closed
#                         the N-th time
#   tty_pings             the LAN host's pings cross the serial link to the
#                         guest (192.0.2.1): once one has, three of three
#   tty_guest ROLE        namespaces W and L, knoltd with its tty ttyS0 (and
#                         its LAN TUN in L), the QEMU guest in ROLE booted
#                         with its serial line on ttyS0's pty (needs
#                         guest_session_lib.sh)

TTY_OPENS=0

# The daemon's handle on the tty: a knoltctl session of its own on fd 4
# (output in $TTY_OUT) that switches the tty to the discipline 8 (TIOCSETD,
# MIPS numbering); closing it is the tty's last close.
tty_open() {
  TTY_OPENS=$((TTY_OPENS + 1)) TTY_POLLS=0 TTY_READS=0
  TTY_OUT=$NL_DIR/tty-$TTY_OPENS.out
  mkfifo "$NL_DIR/tty-$TTY_OPENS.in"
  "$NL_KNOLTCTL" -r "$NL_RUN" run - --hold <"$NL_DIR/tty-$TTY_OPENS.in" >"$TTY_OUT" 2>&1 &
  TTY_CTL=$!
  NL_PIDS+=("$TTY_CTL")
  exec 4>"$NL_DIR/tty-$TTY_OPENS.in"
  printf 'dev ioctl ttyS0 0x7401 --rec @d=u32:8\n' >&4
  nl_until 'grep -q "^@d 00 00 00 08$\|^knoltctl:" "$TTY_OUT"' "no TIOCSETD: $(cat "$TTY_OUT")"
  [ "$(head -1 "$TTY_OUT")" = 0 ] || nl_die "TIOCSETD: $(cat "$TTY_OUT")"
}
tty_close() {
  exec 4>&-
  kill -TERM "$TTY_CTL"
  nl_wait_pid "$TTY_CTL" 20
}

tty_poll() {
  printf 'dev poll ttyS0 1000\n' >&4
  TTY_POLLS=$((TTY_POLLS + 1))
  nl_until '[ "$(grep -c "^0x" "$TTY_OUT")" -ge $TTY_POLLS ]' "no poll result: $(tail -5 "$TTY_OUT")"
  TTY_MASK=$(grep "^0x" "$TTY_OUT" | sed -n "${TTY_POLLS}p" | cut -d" " -f1)
}

# The daemon's wait for the line: poll (1 s at a time) until the tty is
# readable, then one read, which must say TEXT.
tty_wait_state() {
  local i want
  for i in $(seq 1 90); do
    tty_poll
    [ $((TTY_MASK & 1)) = 1 ] && break
  done
  [ $((TTY_MASK & 1)) = 1 ] || nl_die "the tty never got readable for '$1': $(gs_console | tail -30)"
  printf 'dev read ttyS0 --once\n' >&4
  TTY_READS=$((TTY_READS + 1))
  nl_until '[ "$(grep -c "^raw " "$TTY_OUT")" -ge $TTY_READS ]' "no read: $(tail -5 "$TTY_OUT")"
  want="raw $((${#1} + 1)) bytes $(printf '%s\n' "$1" | od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
  [ "$(grep "^raw " "$TTY_OUT" | sed -n "${TTY_READS}p")" = "$want" ] ||
    nl_die "the tty read $(grep "^raw " "$TTY_OUT" | sed -n "${TTY_READS}p"), not $1"
}

# Until the tty is hung up (POLLHUP); then the discipline is closed (the
# N-th time) and the slot gone with it.
tty_wait_hangup() {
  TTY_CLOSES=$1
  for _ in $(seq 1 30); do
    tty_poll
    [ $((TTY_MASK & 0x10)) = 16 ] && break
  done
  [ $((TTY_MASK & 0x10)) = 16 ] || nl_die "the tty is not hung up: $TTY_MASK"
  nl_until '[ "$(grep -c "ldisc_close: disconnected" "$NL_DIR/knoltd.log")" -ge $TTY_CLOSES ]' "the discipline stayed"
}

tty_guest() {
  # The image first (built once per machine): the wait for the guest below
  # is for its boot only.
  "$GS_GUEST/build-initramfs" >"$NL_DIR/image.out" 2>&1 || nl_die "no guest image: $(cat "$NL_DIR/image.out")"
  nl_ns W W
  nl_ns L L
  nl_knoltd -- --tty ttyS0 --lan-tun 'lan*',netns=$L
  [ -e "$NL_RUN/tty/ttyS0" ] || nl_die "no pty published for ttyS0"
  KNOLT_GUEST_SERIAL=$NL_RUN/tty/ttyS0 KNOLT_GUEST_SECONDS=${GS_SECONDS:-$((400 * NL_SLOW))} \
    "$GS_GUEST/start-guest" "$1" "$W" "$NL_DIR/guest" >"$NL_DIR/guest.out" 2>&1 &
  local starter=$!
  nl_until '[ -s "$NL_DIR/guest/qemu.pid" ] || ! kill -0 $starter 2>/dev/null' "the guest did not start: $(cat "$NL_DIR/guest.out")"
  [ -s "$NL_DIR/guest/qemu.pid" ] && NL_PIDS+=("$(cat "$NL_DIR/guest/qemu.pid")")
  wait $starter || nl_die "the guest did not come up: $(cat "$NL_DIR/guest.out")"
}

# On a loaded machine the first echo right after the connected record can
# be lost on the way (an emulated machine behind a serial line): wait until
# one crosses, then every one must.
tty_pings() {
  nl_until 'nl_ping "$L" 192.0.2.1 >"$NL_DIR/ping"' "no ping crosses:" "$NL_DIR/ping"
  nl_ping "$L" 192.0.2.1 3 >"$NL_DIR/ping" || nl_die "pings: $(cat "$NL_DIR/ping")"
  grep -q "3 packets transmitted, 3 received" "$NL_DIR/ping" || nl_die "pings: $(cat "$NL_DIR/ping")"
}
