#pragma once
// A failed property check in a fuzz target: says which and aborts, so
// libFuzzer keeps the input as a crash reproducer.

#include <cstdio>
#include <cstdlib>

#define QEL_FUZZ_CHECK(condition)                                                              \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
