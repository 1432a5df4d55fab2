// Fuzz target for the blob map image loader: any bytes either are refused
// or give a map that reads, compacts, changes and saves soundly, and whose
// saved image loads again to the same contents. The same bytes read from a
// file, or through a pipe, give the same refusal or the same map, also at
// the smallest cap, which most images' chunks claim more than.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "image_file.h"
#include "image_file_source.h"

namespace {

using halvern::blobmap::Bytes;
using halvern::blobmap::FileSource;
using halvern::blobmap::HalvernBlobMap;

// A small cap keeps each run's chunk blocks small; the loader's rules are
// the same at every cap.
constexpr std::uint64_t CAP = std::uint64_t{1} << 24;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Every readable (key, payload, hot_meta), in key order.
std::vector<std::pair<std::uint64_t, std::string>> contents(const HalvernBlobMap& m) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    m.scan_filtered(
        0, ~std::uint64_t{0}, [](std::uint64_t, std::uint32_t) { return true; },
        [&](std::uint64_t key, Bytes payload, std::uint32_t meta) {
            std::string s(reinterpret_cast<const char*>(payload.data()), payload.size());
            s.append(reinterpret_cast<const char*>(&meta), sizeof meta);
            out.emplace_back(key, std::move(s));
            return true;
        });
    return out;
}

std::vector<unsigned char> image_of(const HalvernBlobMap& m) {
    halvern::blobmap::VectorSink sink;
    require(m.save_to_writer(sink).has_value());
    return std::move(sink.bytes());
}

// A file in memory, made once and holding the current input.
int image_file(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("blobmap_image", MFD_CLOEXEC);
    require(fd >= 0 && ::ftruncate(fd, 0) == 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        require(n > 0);
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// The input offered through a pipe and loaded as a stream is; none when
// the pipe cannot hold it all at once.
std::optional<halvern::blobmap::Result<HalvernBlobMap>> load_through_pipe(const std::uint8_t* data, std::size_t size,
                                                                           std::uint64_t cap) {
    int ends[2];
    require(::pipe2(ends, O_CLOEXEC) == 0);
    const int room = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size < 4096 ? 4096 : size));
    std::optional<halvern::blobmap::Result<HalvernBlobMap>> out;
    if (room >= 0 && static_cast<std::size_t>(room) >= size) {
        require(size == 0 || ::write(ends[1], data, size) == static_cast<ssize_t>(size));
        ::close(ends[1]);
        ends[1] = -1;
        halvern::blobmap::FileLoad r = halvern::blobmap::load_image_file("/proc/self/fd/" + std::to_string(ends[0]), cap);
        require(std::holds_alternative<halvern::blobmap::Result<HalvernBlobMap>>(r));
        out.emplace(std::move(std::get<0>(r)));
    }
    ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    return out;
}

// The input loaded from memory, from a file and through a pipe with the
// cap `cap`: the three give the same refusal or maps of the same contents
// and figures. Returns the load from memory.
halvern::blobmap::Result<HalvernBlobMap> load_three_ways(const std::uint8_t* data, std::size_t size, std::uint64_t cap) {
    auto loaded = HalvernBlobMap::from_bytes_slice_with_max_capacity(Bytes(data, size), cap);
    FileSource file(image_file(data, size), size);
    auto from_file = HalvernBlobMap::from_source_with_max_capacity(file, cap);
    auto from_pipe = load_through_pipe(data, size, cap);
    require(from_file.ok() == loaded.ok() && (!from_pipe || from_pipe->ok() == loaded.ok()));
    if (!loaded.ok()) {
        require(from_file.error() == loaded.error() && (!from_pipe || from_pipe->error() == loaded.error()));
        return loaded;
    }
    HalvernBlobMap& m = loaded.value();
    const auto before = contents(m);
    for (const HalvernBlobMap* other : {&from_file.value(), from_pipe ? &from_pipe->value() : &m}) {
        require(contents(*other) == before && other->mem_used() == m.mem_used() &&
                other->arena().live_bytes() == m.arena().live_bytes());
    }
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    load_three_ways(data, size, halvern::blobmap::CHUNK_SIZE_MIN);
    auto loaded = load_three_ways(data, size, CAP);
    if (!loaded.ok()) return 0;
    HalvernBlobMap& m = loaded.value();
    require(m.arena().allocated_bytes() <= m.arena().max_capacity());
    const auto before = contents(m);
    for (const auto& [key, payload] : before) require(m.get(key).present());

    // Saving and loading again gives the same map.
    const std::vector<unsigned char> image = image_of(m);
    auto again = HalvernBlobMap::from_bytes_slice_with_max_capacity(image, CAP);
    require(again.ok() && contents(again.value()) == before &&
            again.value().arena().live_bytes() == m.arena().live_bytes());

    // A compaction keeps every readable payload.
    const std::uint64_t live = m.arena().live_bytes();
    auto compacted = m.compact();
    require(contents(m) == before);
    if (compacted.ok()) require(m.arena().live_bytes() == live);

    // The map stays usable.
    const std::string payload(200, 'p');
    m.insert(1, Bytes(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()), 9);
    if (!before.empty()) m.remove(before.front().first);
    require(HalvernBlobMap::from_bytes_slice_with_max_capacity(image_of(m), CAP).ok());
    return 0;
}
