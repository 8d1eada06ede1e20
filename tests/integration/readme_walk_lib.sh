# Running a README section's command blocks as a new user runs them, in
# one shell (source it after netns_lib.sh and nl_init; the blocks already
# cut into files of $NL_DIR):
#
#   rw_setup             B (the build's host directory, else links to the
#                        test's knoltd and knoltctl), R, W and L the test's
#                        own; enters $NL_DIR/work, where knoltd.log is
#   rw_run FILE [LINE]   the block $NL_DIR/FILE in this shell (LINE deleted
#                        first: the block's own paths and names), its output
#                        in $NL_DIR/FILE.out; its background jobs are ended
#                        at exit like the harness's own

rw_setup() {
  B=$(dirname "$NL_KNOLTD")
  [ -x "$B/knoltctl" ] || B=$NL_DIR/bin
  if [ "$B" = "$NL_DIR/bin" ]; then
    mkdir -p "$B"
    ln -s "$NL_KNOLTD" "$B/knoltd"
    ln -s "$NL_KNOLTCTL" "$B/knoltctl"
  fi
  R=$NL_RUN W=${NL_ID}W L=${NL_ID}L
  NL_NSS+=("$W" "$L")
  mkdir -p "$NL_DIR/work"
  cd "$NL_DIR/work" || nl_die "no work directory"
  cp /dev/null knoltd.log
  ln -sf "$NL_DIR/work/knoltd.log" "$NL_DIR/knoltd.log"
}

rw_run() {
  local text
  if [ -n "${2:-}" ]; then text=$(sed "${2}d" "$NL_DIR/$1"); else text=$(cat "$NL_DIR/$1"); fi
  eval "$text" >"$NL_DIR/$1.out" 2>&1
  local p
  for p in $(jobs -p); do NL_PIDS+=("$p"); done
}
