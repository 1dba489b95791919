#pragma once

#include <cstdio>
#include <cstdlib>

namespace zr::fuzz {

// A property that must hold for every input broke. Aborting makes libFuzzer keep the input
// as a crash artefact; the message says which property it was.
[[noreturn]] inline void fail(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

} // namespace zr::fuzz

#define ZR_FUZZ_CHECK(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            ::zr::fuzz::fail(__FILE__, __LINE__, #condition);                                                          \
        }                                                                                                              \
    } while (false)
