// The operating system's strong random source, for secrets the process
// needs at run time (the byte-key map's hash keys).
//
// It reads getrandom(2) from the kernel's pool, blocking until the pool is
// initialised, and retries reads that a signal interrupts or that return
// short. Any other failure stops the process: there is no fallback to a
// fixed or time-based seed, since predictable hash keys let an attacker
// send keys that all land in one bucket.
#pragma once

#include <cstddef>

namespace halvern::os_random {

// Fills `size` bytes at `out` from the kernel's random source.
void fill(void* out, std::size_t size) noexcept;

}  // namespace halvern::os_random
