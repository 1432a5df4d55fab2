#include "sync_readers.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "node.h"

namespace halvern::sync {

namespace {

struct MapReaderEntry {
    std::weak_ptr<SyncHalvernMap> handle;
    occ::Reader reader;
};

// In this order: the weak reference (which may free the handle's
// allocation), then the reader's registration and its handles (which may
// destroy the collector).
void drop_entry(MapReaderEntry& entry) noexcept {
    entry.handle.reset();
    entry.reader.drop();
}

class MapReaders {
public:
    MapReaders() = default;
    MapReaders(const MapReaders&) = delete;
    MapReaders& operator=(const MapReaders&) = delete;
    // Runs at the thread's exit.
    ~MapReaders() {
        for (auto& [key, entry] : entries_) drop_entry(entry);
        entries_.clear();
    }

    occ::Reader& acquire(const MapHandle& map) noexcept {
        if (in_use_) fatal("reader cache re-entered while in use");
        in_use_ = true;
        const auto key = reinterpret_cast<std::uintptr_t>(map.get());
        auto hit = entries_.find(key);
        if (hit == entries_.end()) {
            if (entries_.size() >= MAP_READERS_PURGE_AT) purge();
            hit = entries_.emplace(key, MapReaderEntry{map, map->shared().register_reader()}).first;
        }
        occ::Reader& reader = hit->second.reader;
        map->shared().check_reader(reader);
        return reader;
    }
    void release() noexcept { in_use_ = false; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    // Drops the entries of maps that have been dropped; live maps keep
    // theirs however many there are.
    void purge() noexcept {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.handle.expired()) {
                drop_entry(it->second);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::unordered_map<std::uintptr_t, MapReaderEntry> entries_;
    bool in_use_ = false;
};

// Created at the thread's first lookup; destroyed at its exit.
MapReaders& thread_table() noexcept {
    thread_local MapReaders MAP_READERS;
    return MAP_READERS;
}

}  // namespace

MapHandle make_map_handle() { return std::make_shared<SyncHalvernMap>(); }

MapReaderLease::MapReaderLease(const MapHandle& map) noexcept : reader_(&thread_table().acquire(map)) {}

MapReaderLease::~MapReaderLease() { thread_table().release(); }

std::size_t cached_map_readers() noexcept { return thread_table().size(); }

}  // namespace halvern::sync
