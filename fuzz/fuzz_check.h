// Invariants of the fuzz targets: a broken one aborts, which libFuzzer reports as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}
