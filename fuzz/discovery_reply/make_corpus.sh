#!/usr/bin/env bash
# Writes the seed inputs: a sender address (10.213.7.2) and then datagrams, each
# a length byte and its bytes. Usage: make_corpus.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$out"
addr='\012\325\007\002'
reply='\001\006\064\022\232\204\365\100\000\000\000\000\023\000\000\000'
# A module's 16-byte reply, an older module's 12-byte one, the same twice.
printf "$addr"'\020'"$reply" >"$out/reply"
printf "$addr"'\014\001\006\064\022\232\204\365\100\000\000\000\000' >"$out/reply-12"
printf "$addr"'\020'"$reply"'\020'"$reply" >"$out/reply-twice"
# Too short to name a module, exactly long enough, empty, longer than a reply.
printf "$addr"'\007\001\006\064\022\232\204\365' >"$out/short-7"
printf "$addr"'\010\001\006\064\022\232\204\365\100' >"$out/short-8"
printf "$addr"'\000' >"$out/empty"
printf "$addr"'\047'"$reply$reply"'\377\377\377\377\377\377\377' >"$out/long"
