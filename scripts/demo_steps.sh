# shellcheck shell=bash
# Narration and checking helpers of the demo, sourced by scripts/demo_inner.sh and
# the demo's parts. Each step prints a short heading and what to look at, echoes the
# command as a user would type it, runs it under a time limit, shows its output and
# checks it. A failed check is reported at once, the tour goes on, and the summary
# at the end names every failed step and makes the exit status non-zero.

DEMO_STEP=0
DEMO_FAILED=()
# The last command's output; the caller names the file (and removes it).
DEMO_OUT=${DEMO_OUT:-$(mktemp /tmp/velmarine-demo-out.XXXXXX)}
demo_step_ok=1
demo_step_title=""
demo_status=0

# step TITLE [NARRATION LINE...]
step() {
  demo_step_title=$1
  shift
  DEMO_STEP=$((DEMO_STEP + 1))
  demo_step_ok=1
  local head="== $DEMO_STEP. $demo_step_title "
  printf '\n%s%s\n' "$head" "$(printf '%*s' $((78 - ${#head})) '' | tr ' ' '=')"
  local line
  for line in "$@"; do printf '%s\n' "$line"; done
}

# fail REASON: marks the current step failed.
fail() {
  printf '   FAILED: %s\n' "$1"
  if [ "$demo_step_ok" = 1 ]; then DEMO_FAILED+=("$DEMO_STEP. $demo_step_title"); fi
  demo_step_ok=0
}

# run_shown SECONDS "SHOWN COMMAND" ARGV...: echoes the shown command (none when
# empty: ARGV echoes its own), runs ARGV
# with its output on the terminal and in $DEMO_OUT, and records the exit status.
# The whole process group is ended when the time is up.
run_shown() {
  local limit=$1 shown=$2
  shift 2
  [ -z "$shown" ] || printf '$ %s\n' "$shown"
  timeout -k 3 "$limit" "$@" < /dev/null 2>&1 | tee "$DEMO_OUT"
  demo_status=${PIPESTATUS[0]}
  if [ "$demo_status" = 124 ] || [ "$demo_status" = 137 ]; then
    fail "no answer within ${limit} s"
  fi
}

# run SECONDS ARGV...: as run_shown, showing ARGV itself.
run() {
  local limit=$1
  shift
  run_shown "$limit" "$*" "$@"
}

# expect_status N: the last command's exit status.
expect_status() {
  case "$demo_status" in 124 | 137) return ;; esac   # already reported as a time-out
  [ "$demo_status" = "$1" ] || fail "exit status $demo_status, expected $1"
}

# expect_line TEXT: the last command's output holds a line containing TEXT.
expect_line() {
  grep -qF -- "$1" "$DEMO_OUT" || fail "no line with \"$1\" in the output"
}

# check DESCRIPTION ARGV...: a look at the lab's side of things; prints DESCRIPTION
# with "ok" when ARGV succeeds.
check() {
  local what=$1
  shift
  if "$@" > /dev/null 2>&1; then printf '   ok: %s\n' "$what"; else fail "$what"; fi
}

# step_done: one closing line for a step whose checks all passed.
step_done() {
  if [ "$demo_step_ok" = 1 ]; then printf '   ok\n'; fi
}

# summary SECONDS_TAKEN: the verdict; its status is the demo's exit status.
summary() {
  printf '\n%s\n' "$(printf '%78s' '' | tr ' ' '=')"
  if [ ${#DEMO_FAILED[@]} -eq 0 ]; then
    printf 'Demo complete: all %d steps passed in %d s.\n' "$DEMO_STEP" "$1"
    return 0
  fi
  printf 'Demo FAILED: %d of %d steps failed (%d s):\n' "${#DEMO_FAILED[@]}" "$DEMO_STEP" "$1"
  printf '   %s\n' "${DEMO_FAILED[@]}"
  return 1
}

# start_update_server CATALOG_DIR: the reference update server of $BUILD on a free port
# of 127.0.0.1, serving CATALOG_DIR (its output in server.out and server.log). Sets
# demo_server_pid and URL; fails when the server did not come up within 10 s.
start_update_server() {
  "$BUILD/tools/update_server/update_server" --catalog "$1" --port 0 > server.out 2> server.log &
  demo_server_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' server.out && break
    kill -0 "$demo_server_pid" 2>/dev/null || break
    sleep 0.1
  done
  URL=$(sed -n 's/^listening on //p' server.out | head -1)
  [ -n "$URL" ]
}

# demo_part_alone PART [BUILD_DIR]: one part of the tour on its own, to try it
# quickly: a scratch directory, the part's catalog (PART_catalog DIR) served by an
# update server of its own on 127.0.0.1, the part's steps (PART_steps) and the
# verdict, which is the exit status. PART_cleanup, where the part has one, runs at
# exit. Must run inside a private network namespace (scripts/netns.sh).
demo_part_alone() {
  DEMO_PART=$1
  BUILD=${2:-build}
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  case "$BUILD" in /*) ;; *) BUILD="$root/$BUILD" ;; esac
  export PATH="$BUILD/app:$PATH"   # so every command reads as the user types it
  demo_work=$(mktemp -d "/tmp/velmarine-demo-$DEMO_PART.XXXXXX")
  # The fallback output file gives way to one in the scratch directory.
  rm -f "$DEMO_OUT"
  DEMO_OUT="$demo_work/last-output"
  demo_server_pid=""
  trap demo_part_cleanup EXIT
  trap 'exit 130' INT TERM
  cd "$demo_work" || exit 1
  local started=$SECONDS
  "${DEMO_PART}_catalog" catalog > catalog.log 2>&1 || { cat catalog.log; exit 1; }
  if ! start_update_server catalog; then cat server.log; echo "demo: the update server did not start"; exit 1; fi
  "${DEMO_PART}_steps"
  summary $((SECONDS - started))
}

demo_part_cleanup() {
  if declare -F "${DEMO_PART}_cleanup" > /dev/null; then "${DEMO_PART}_cleanup"; fi
  if [ -n "$demo_server_pid" ]; then
    kill "$demo_server_pid" 2>/dev/null
    wait "$demo_server_pid" 2>/dev/null
  fi
  rm -rf "$demo_work"
}
