/*
 * Prints the given text and a newline to stderr, flushes, then aborts.
 */
#include "node.h"

#include <cstdio>
#include <cstdlib>

namespace halvern {

void fatal(const char* text) noexcept {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace halvern
