// Epoch collector, single-threaded behaviour: epochs and reclamation,
// pinned readers, the class rule, stripes, pools and teardown.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "occ.h"

namespace {

using halvern::occ::Collector;
using halvern::occ::Reader;
using std::uint64_t;

void* block_of(uint64_t size, uint64_t align, unsigned char fill) {
    void* p = halvern::occ::system_alloc_zeroed(size, align);
    std::memset(p, fill, size);
    return p;
}

bool zeroed(const void* block, uint64_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (uint64_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(Collector, RetiredBlockIsPooledAtTheSecondAdvance) {
    auto c = Collector::create();
    void* node = block_of(64, 64, 0x77);
    c->retire(node, 64, 64);
    EXPECT_EQ(c->epoch(), 0u);
    EXPECT_EQ(c->retired_bytes(), 64u);

    c->try_advance();
    EXPECT_EQ(c->epoch(), 1u);
    EXPECT_EQ(c->retired_bytes(), 64u);
    EXPECT_EQ(c->free_list_bytes(), 0u);
    EXPECT_EQ(c->pop_freelist(1), nullptr);

    c->try_advance();
    EXPECT_EQ(c->epoch(), 2u);
    EXPECT_EQ(c->retired_bytes(), 0u);
    EXPECT_EQ(c->free_list_bytes(), 64u);

    void* again = c->pop_freelist(1);
    EXPECT_EQ(again, node);
    EXPECT_TRUE(zeroed(again, 64));
    EXPECT_EQ(c->pop_freelist(1), nullptr);
    halvern::occ::system_free(again);

    // With nobody pinned, every call advances by exactly one.
    for (uint64_t e = 3; e < 10; ++e) {
        c->try_advance();
        EXPECT_EQ(c->epoch(), e);
    }
}

TEST(Collector, ClassRuleDecidesWhatIsPooled) {
    struct Case {
        uint64_t size, align;
        int cls;  // -1: freed, never pooled
    };
    const Case cases[] = {
        {4160, 64, -1}, {17, 16, -1}, {256, 16, -1}, {400, 16, -1}, {64, 32, -1},
        {64, 64, 1},    {32, 64, 0},  {2048, 64, 5}, {9, 16, 7},    {64, 16, 32}, {375, 16, 61},
    };
    auto c = Collector::create();
    uint64_t pooled_bytes = 0;
    for (const Case& k : cases) {
        c->retire(block_of(k.size, k.align == 32 ? 64 : k.align, 0x11), k.size, k.align);
        if (k.cls >= 0) pooled_bytes += k.size;  // counted at the class (table) size
    }
    c->try_advance();
    c->try_advance();
    EXPECT_EQ(c->retired_bytes(), 0u);
    EXPECT_EQ(c->free_list_bytes(), pooled_bytes);
    for (const Case& k : cases) {
        if (k.cls < 0) continue;
        SCOPED_TRACE(testing::Message() << "size " << k.size << " align " << k.align);
        void* p = c->pop_freelist(static_cast<size_t>(k.cls));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(zeroed(p, k.size));
        halvern::occ::system_free(p);
    }
    EXPECT_EQ(c->free_list_bytes(), 0u);
}

TEST(Collector, PinnedReaderHoldsBackAdvanceUnpinnedDoesNot) {
    auto c = Collector::create();
    Reader idle = Collector::register_reader(c);
    Reader r = Collector::register_reader(c);
    EXPECT_EQ(c->registered_readers(), 2u);
    EXPECT_EQ(idle.announced(), halvern::occ::NOT_PINNED);

    EXPECT_EQ(r.pin(), 0u);
    void* node = block_of(128, 64, 0x42);
    c->retire(node, 128, 64);
    c->try_advance();  // the reader announced the current epoch: allowed
    EXPECT_EQ(c->epoch(), 1u);
    for (int i = 0; i < 5; ++i) c->try_advance();  // now it is behind
    EXPECT_EQ(c->epoch(), 1u);
    EXPECT_EQ(c->retired_bytes(), 128u);
    EXPECT_EQ(static_cast<unsigned char*>(node)[127], 0x42);

    r.unpin();
    c->try_advance();
    EXPECT_EQ(c->epoch(), 2u);
    EXPECT_EQ(c->free_list_bytes(), 128u);

    // A reader pinned at the current epoch lets exactly one advance pass.
    EXPECT_EQ(r.pin(), 2u);
    c->try_advance();
    c->try_advance();
    EXPECT_EQ(c->epoch(), 3u);
    r.unpin();

    r.drop();
    EXPECT_FALSE(r.registered());
    EXPECT_EQ(c->registered_readers(), 1u);
    r.drop();  // dropping an empty reader does nothing
}

TEST(Collector, UnpublishedBlocksArePooledAtOnce) {
    auto c = Collector::create();
    void* node = block_of(128, 64, 0x33);
    c->recycle_unpublished(node, 128, 64);
    c->recycle_unpublished(block_of(4160, 64, 0), 4160, 64);  // freed
    EXPECT_EQ(c->epoch(), 0u);
    EXPECT_EQ(c->retired_bytes(), 0u);
    EXPECT_EQ(c->free_list_bytes(), 128u);
    void* again = c->pop_freelist(3);
    EXPECT_EQ(again, node);
    EXPECT_TRUE(zeroed(again, 128));
    halvern::occ::system_free(again);
}

// Runs `body` on a new thread whose global writer slot is `slot`. Slots
// are set by hand so the stripes are known (a claimed slot depends on the
// other threads alive); the stripe bound is raised as a claim would.
template <class Body>
void on_slot(uint64_t slot, Body body) {
    std::thread([&] {
        halvern::occ::SLOT = slot;
        uint64_t bound = halvern::occ::STRIPE_BOUND.load();
        while (bound < slot % 16 + 1 && !halvern::occ::STRIPE_BOUND.compare_exchange_weak(bound, slot % 16 + 1)) {
        }
        body();
    }).join();
}

TEST(Collector, BlocksStayInTheStripeTheyWereRetiredFrom) {
    auto c = Collector::create();
    void* recycled = block_of(64, 64, 0);
    void* retired = block_of(128, 64, 0);
    on_slot(5, [&] {
        c->recycle_unpublished(recycled, 64, 64);
        c->retire(retired, 128, 64);
    });
    EXPECT_EQ(c->retired_bytes(5), 128u);  // counted in the retiring stripe
    EXPECT_EQ(c->retired_bytes(3), 0u);
    // Reclaimed by advances on other threads, pooled in stripe 5 all the same.
    on_slot(3, [&] { c->try_advance(); });
    c->try_advance();
    EXPECT_EQ(c->retired_bytes(5), 0u);
    EXPECT_EQ(c->free_list_bytes(), 64u + 128);

    on_slot(3, [&] {
        EXPECT_EQ(c->pop_freelist(1), nullptr);
        EXPECT_EQ(c->pop_freelist(3), nullptr);
    });
    on_slot(21, [&] {  // 21 mod 16 = 5
        EXPECT_EQ(c->pop_freelist(1), recycled);
        EXPECT_EQ(c->pop_freelist(3), retired);
    });
    halvern::occ::system_free(recycled);
    halvern::occ::system_free(retired);
}

TEST(Collector, ReleaseFreeListsAndDrainEmptyEverything) {
    auto c = Collector::create();
    c->recycle_unpublished(block_of(32, 64, 0), 32, 64);
    c->recycle_unpublished(block_of(9, 16, 0), 9, 16);
    c->recycle_unpublished(block_of(9, 16, 0), 9, 16);
    EXPECT_EQ(c->free_list_bytes(), 32u + 9 + 9);
    EXPECT_EQ(c->release_free_lists(), 32u + 9 + 9);
    EXPECT_EQ(c->free_list_bytes(), 0u);

    // Retired in three different epochs, plus a pooled block.
    Reader r = Collector::register_reader(c);
    c->retire(block_of(64, 64, 0), 64, 64);
    c->try_advance();
    c->retire(block_of(100, 16, 0), 100, 16);
    c->try_advance();
    r.pin();  // keeps the newest garbage in its bin
    c->retire(block_of(4160, 64, 0), 4160, 64);
    EXPECT_EQ(c->free_list_bytes(), 64u);
    EXPECT_EQ(c->retired_bytes(), 100u + 4160);

    c->mark_dead();
    EXPECT_FALSE(c->alive());
    c->drain();
    EXPECT_EQ(c->retired_bytes(), 0u);
    EXPECT_EQ(c->free_list_bytes(), 0u);
    r.unpin();
}

TEST(Collector, LastHandleDestroysTheCollectorWithItsGarbage) {
    auto c = Collector::create();
    std::weak_ptr<Collector> weak = c;
    Reader r = Collector::register_reader(c);
    c->retire(block_of(64, 64, 0), 64, 64);
    c->recycle_unpublished(block_of(128, 64, 0), 128, 64);
    c.reset();
    EXPECT_FALSE(weak.expired());  // the reader keeps it
    Reader moved = std::move(r);
    EXPECT_FALSE(weak.expired());
    moved.drop();
    EXPECT_TRUE(weak.expired());  // destroyed, garbage freed (leak checker)
}

TEST(Collector, DroppingAReaderEntryUnregistersIt) {
    auto c = Collector::create();
    halvern::occ::ReaderEntry entry{c.get(), Collector::register_reader(c)};
    EXPECT_EQ(c->registered_readers(), 1u);
    entry.reader.pin();
    c->try_advance();
    c->try_advance();
    EXPECT_EQ(c->epoch(), 1u);
    halvern::occ::drop_reader_entry(entry);
    EXPECT_EQ(c->registered_readers(), 0u);
    c->try_advance();
    EXPECT_EQ(c->epoch(), 2u);
}

}  // namespace
