// Counting allocator for the benchmarks' standard-library peers: every
// byte a peer container asks its allocator for (nodes, arrays and, for
// string keys, the keys' own heap buffers), without the system
// allocator's overhead, as the engine's own counts are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

inline std::int64_t g_peer_bytes = 0;

template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() noexcept = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        g_peer_bytes += static_cast<std::int64_t>(n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        g_peer_bytes -= static_cast<std::int64_t>(n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CountingAllocator<U>&) const noexcept {
        return true;
    }
};
