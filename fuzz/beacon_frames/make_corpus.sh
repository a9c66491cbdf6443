#!/usr/bin/env bash
# Writes the seed inputs: a flags byte (bit 0: the local rule), then frames, each a
# length byte (128 and more: a whole specifier) and its bytes. Usage: make_corpus.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$out"
zeros() { head -c "$1" /dev/zero; }
# A server's specifier: type 5, serial number, module 6, model 19, 127.0.0.1, port 40000.
spec() {  # first octet of the address
  printf '\005\000\000\000\232\204\365\100\006\000\000\000\000\000\000\000\000\000\000\000\023\000\000\000'
  printf "\\$(printf '%03o' "$1")"'\000\000\001\100\234\000\000'
  zeros 96
}
{ printf '\001\200'; spec 127; } >"$out/local-answer"
{ printf '\001\200'; spec 10; } >"$out/local-answer-elsewhere"
{ printf '\000\200'; spec 10; printf '\200'; spec 10; } >"$out/beacon-answer-twice"
{ printf '\000\024Velmarine2-Discovery'; } >"$out/discovery-text"
{ printf '\000\025Velmarine2-Discoveryx\023Velmarine2-Discover'; } >"$out/discovery-text-near"
{ printf '\001\004\272\334\315\253\003\272\334\315\005\272\334\315\253\000'; } >"$out/magic"
{ printf '\000\177'; zeros 127; } >"$out/one-short"
