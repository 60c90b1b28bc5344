/*
 * Defines FUZZ_CHECK, which the site_host fuzzers use to assert invariants: on failure it prints
 * the condition text, file and line to stderr, then aborts.
 */
#pragma once
// A failed invariant stops the fuzzer with a report.
#include <cstdio>
#include <cstdlib>

// The do/while(0) wrapper makes the macro a single statement, so it works after an unbraced if.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
