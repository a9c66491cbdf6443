#!/usr/bin/env bash
# Refuses what the written-down style refuses: a C or C++ file that clang-format
# (.clang-format) would change, and a shell script with a shellcheck warning.
# Quick enough to run first in `make test`. With --fix, formats the C and C++ files.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; fi

list() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- "$@"
  else
    find . -type f | sed 's|^\./||'
  fi
}

mapfile -t sources < <(list '*.c' '*.cpp' '*.h' | grep -v '/corpus/' | grep -v '^build' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
# Every shell script of ours: by name, and by the first line for the ones without .sh.
mapfile -t scripts < <(list | grep -v '/corpus/' | grep -v '^build' | while read -r f; do
  [ -f "$f" ] || continue
  case "$f" in
    *.sh|*.bash) echo "$f" ;;
    *.*) ;;
    *) head -c 64 "$f" 2>/dev/null | head -n 1 | grep -Eq '^#!.*\b(ba)?sh\b' && echo "$f" ;;
  esac
done)

status=0
if [ "$fix" = 1 ]; then
  clang-format -i "${sources[@]}"
elif ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/check_style.$$; then
  grep -E 'code should be clang-formatted' /tmp/check_style.$$ | cut -d: -f1 | sort -u
  echo "check_style: the files above are not formatted: run scripts/check_style.sh --fix" >&2
  status=1
fi
rm -f /tmp/check_style.$$

# Warnings and errors; the notes (info and style levels) are advice, not rules.
if ! shellcheck -x -P SCRIPTDIR -S warning "${scripts[@]}"; then
  echo "check_style: shellcheck found the problems above" >&2
  status=1
fi

if [ "$status" = 0 ]; then
  echo "check_style: ${#sources[@]} C/C++ files formatted, ${#scripts[@]} shell scripts clean"
fi
exit "$status"
