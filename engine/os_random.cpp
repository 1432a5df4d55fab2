/*
 * Fills the buffer from getrandom in a loop, advancing past each partial read, retrying after
 * EINTR and ending the process on any other failure.
 */
#include "os_random.h"

#include <sys/random.h>

#include <cerrno>

#include "node.h"

namespace halvern::os_random {

void fill(void* out, std::size_t size) noexcept {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = ::getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal("random source: getrandom failed");
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace halvern::os_random
