// Per-thread readers of concurrent maps: each thread keeps one registered
// reader per map it has read and reuses it for every later point read of
// that map, so a read takes no lock and registers nothing after the first.
//
// A map's handle is one allocation holding the engine map and its counts
// (std::make_shared). The table of a thread maps the address of the engine
// map inside that allocation to
//
//   entry   weak reference to the handle, Reader of the map's collector
//
// The weak reference keeps the allocation, and with it the address used as
// the key, from being freed while the entry exists, without keeping the map
// alive: a map created later can never have a key that is still in the
// table, so a hit always finds the entry of the same map. The reader keeps
// the map's collector alive (drained when the map was dropped) until the
// entry goes.
//
// Entries are dropped only by a purge, which runs on a miss when the table
// holds 64 or more entries and drops those whose map is gone, and at the
// thread's exit, which drops every entry. Dropping an entry releases the
// weak reference first, then unregisters and releases the reader.
//
// The table is private to its thread and takes no lock; it is held from the
// start of a lookup to the end of the read that follows it, and nothing in
// between can reach it again.
#pragma once

#include <cstddef>
#include <memory>

#include "occ.h"
#include "sync.h"

namespace halvern::sync {

using MapHandle = std::shared_ptr<SyncHalvernMap>;

// A new, empty map in one allocation with its reference counts.
MapHandle make_map_handle();

// Entries a table holds before a miss purges those of dropped maps.
inline constexpr std::size_t MAP_READERS_PURGE_AT = 64;

// The calling thread's table, held for one lookup and the read after it.
class MapReaderLease {
public:
    // Finds or creates the calling thread's reader of the map; the caller
    // holds a strong reference to `map` for the lease's whole life.
    explicit MapReaderLease(const MapHandle& map) noexcept;
    ~MapReaderLease();
    MapReaderLease(const MapReaderLease&) = delete;
    MapReaderLease& operator=(const MapReaderLease&) = delete;

    occ::Reader& reader() noexcept { return *reader_; }

private:
    occ::Reader* reader_;
};

// Runs read(shared block, reader) with the calling thread's reader of the
// map and returns its result.
template <class Read>
auto with_map_reader(const MapHandle& map, Read&& read) noexcept {
    MapReaderLease lease(map);
    return read(map->shared(), lease.reader());
}

// Entries of the calling thread's table (0 before its first lookup).
std::size_t cached_map_readers() noexcept;

}  // namespace halvern::sync
