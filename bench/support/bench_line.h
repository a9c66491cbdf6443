#pragma once
// The one line each benchmark prints per figure for bench/run_all.sh, which
// gathers them into one table and build/bench/results.json:
//
//   BENCH name=router_scan work="router scan" ours=12.1 peer=6.3 peer_is="raw round trips" unit=ms goal="ratio<=2"
//
// `ours` is our figure, `peer` the peer or limit measured in the same run (left
// out when the goal is a bound on our figure alone), the goal either "ratio<=x",
// "ratio>=x" or "ours<=x" in the line's unit. Values never hold a double quote.
#include <cstdio>

namespace bench_line {

inline void print(const char* name, const char* work, double ours, double peer, const char* peerIs, const char* unit,
                  const char* goal) {
    std::printf("BENCH name=%s work=\"%s\" ours=%.6g", name, work, ours);
    if (peerIs != nullptr) std::printf(" peer=%.6g peer_is=\"%s\"", peer, peerIs);
    std::printf(" unit=%s goal=\"%s\"\n", unit, goal);
    std::fflush(stdout);
}

// A figure with no peer: a bound on our own figure.
inline void print(const char* name, const char* work, double ours, const char* unit, const char* goal) {
    print(name, work, ours, 0, nullptr, unit, goal);
}

} // namespace bench_line
