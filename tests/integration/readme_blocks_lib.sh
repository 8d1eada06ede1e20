# A README section run as a new user runs it (source it from bash after
# netns_lib.sh and nl_init): its indented command blocks are taken from
# the README itself, in order, and run in one shell, so that their
# background jobs and %N specs carry over.
#
#   rb_blocks SECTION N   the section's N blocks into $NL_DIR/block1..N (it
#                         fails unless there are exactly N and the first
#                         starts with the paths and names); B a directory
#                         holding knoltd and knoltctl; R, W, L this test's
#                         run directory and namespaces W and L (removed at
#                         exit); the working directory $NL_DIR/work
#   rb_run N [SKIP]       block N in this shell (without its line SKIP), its
#                         output in $NL_DIR/outN; its background jobs are
#                         ended at exit like the harness's own

rb_blocks() {
  local readme
  readme="$(dirname "${BASH_SOURCE[0]}")/../../README.md"
  [ -f "$readme" ] || nl_die "no README at $readme"
  mkdir -p "$NL_DIR/work"
  awk -v dir="$NL_DIR" -v section="## $1" '
    /^## / { on = ($0 == section); next }
    !on { next }
    /^    / { if (!inb) { n++; inb = 1 } print substr($0, 5) > (dir "/block" n); next }
    /^$/ { next }
    { inb = 0 }
  ' "$readme"
  [ -f "$NL_DIR/block$2" ] && [ ! -f "$NL_DIR/block$(($2 + 1))" ] || nl_die "the section has not $2 blocks"
  local first
  read -r first <"$NL_DIR/block1"
  case "$first" in
    B=*) ;;
    *) nl_die "block 1 does not start with the paths and names: $first" ;;
  esac
  B=$(dirname "$NL_KNOLTD")
  [ -x "$B/knoltctl" ] || B=$NL_DIR/bin
  if [ "$B" = "$NL_DIR/bin" ]; then
    mkdir -p "$B"
    ln -s "$NL_KNOLTD" "$B/knoltd"
    ln -s "$NL_KNOLTCTL" "$B/knoltctl"
  fi
  R=$NL_RUN W=${NL_ID}W L=${NL_ID}L
  NL_NSS+=("$W" "$L")
  cd "$NL_DIR/work" || nl_die "no work directory"
  cp /dev/null knoltd.log
  ln -sf "$NL_DIR/work/knoltd.log" "$NL_DIR/knoltd.log"
}

rb_run() {
  local text
  if [ -n "${2:-}" ]; then text=$(sed "${2}d" "$NL_DIR/block$1"); else text=$(cat "$NL_DIR/block$1"); fi
  eval "$text" >"$NL_DIR/out$1" 2>&1
  local p
  for p in $(jobs -p); do NL_PIDS+=("$p"); done
}
