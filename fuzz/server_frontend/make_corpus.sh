#!/usr/bin/env bash
# Writes the seed inputs: client messages, each a client byte, a length byte and
# the packet frame. Usage: make_corpus.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$out"
# A chunk of a byte-string write of system option 31: 28 data bytes, the last the
# sequence byte (bit 7: another follows).
chunk() {  # client sequence-byte(octal)
  printf "\\$(printf '%03o' "$1")"'\036\006\034\003\037\000'
  printf 'ABCDEFGHIJKLMNOPQRSTUVWX'
  printf "\\$2"
}
printf '\000\005\006\003\003\010\000' >"$out/get"
printf '\001\011\006\007\135\201\040\006\003\010\000' >"$out/stream-enable"
printf '\002\003\257\001\001\002\003\257\002\001\002' >"$out/route-forcing"
{ chunk 0 200; chunk 0 201; printf '\000\010\006\006\003\037\000AB\002'; } >"$out/pooled-write"
{ chunk 0 200; chunk 1 200; chunk 0 203; chunk 1 201; printf '\001\010\006\006\003\037\000AB\002'; } >"$out/two-clients-out-of-step"
printf '\000\002\006\005\000\001\000\000\036\006\377' >"$out/bad-frames"
