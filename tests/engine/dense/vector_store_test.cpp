/*
 * Checks where vector_store_t puts vectors and their extra bytes, both in blocks it allocates
 * itself and when its slots point into a caller's matrix. A store is given its shape first; fill
 * then reserves slots, allocates a block for each, writes the vector and publishes the block under
 * its slot. The tests compare addresses as well as bytes, because a vector has to stay where it is
 * when the table grows or the store is moved.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense/vector_store.hpp"

using ostra::quorvex::vector_store_t;

namespace {

/// Stores `count` blocks whose vector bytes all equal the slot + 1.
void fill(vector_store_t& store, std::size_t count) {
    ASSERT_TRUE(store.reserve(count));
    for (std::size_t slot = 0; slot != count; ++slot) {
        // The address handed out is the vector's own, with any extras in front of it, so writing
        // vector_bytes() from here fills the vector and leaves the extras alone.
        std::byte* block = store.allocate_block();
        ASSERT_NE(block, nullptr);
        // Adding one tells slot 0 from zeroed memory. memset keeps the low byte only, so the
        // pattern is unique up to slot 254; slot 255 would write 0.
        std::memset(block, int(slot + 1), store.vector_bytes());
        store.publish(static_cast<vector_store_t::slot_t>(slot), block);
    }
}

bool vector_holds(vector_store_t const& store, std::size_t slot, int value) {
    // The slot must be published: an empty one gives null, and the loop would read through it.
    std::byte const* vector = store.vector_at(static_cast<vector_store_t::slot_t>(slot));
    for (std::size_t i = 0; i != store.vector_bytes(); ++i)
        if (vector[i] != std::byte(value))
            return false;
    return true;
}

} // namespace

TEST(VectorStore, ExtrasSitJustBeforeEachVectorWithoutTouchingIt) {
    struct case_t {
        std::size_t vector_bytes, extra_bytes;
    };
    // No extras, a sum of squares beside a float vector, a one-byte code.
    for (case_t const c : {case_t{12, 0}, case_t{12, 4}, case_t{3, 1}}) {
        vector_store_t store;
        store.shape(c.vector_bytes, c.extra_bytes);
        EXPECT_EQ(store.block_bytes(), c.vector_bytes + c.extra_bytes);
        fill(store, 50);
        // Written once all 50 vectors are in place, so that extras overlapping their own vector or
        // a neighbour would show: 0xEE is 238, outside the 1 to 50 that fill wrote.
        for (std::size_t slot = 0; slot != 50; ++slot)
            std::memset(store.extras_at(static_cast<vector_store_t::slot_t>(slot)), 0xEE, c.extra_bytes);
        std::set<std::byte const*> blocks;
        for (std::size_t slot = 0; slot != 50; ++slot) {
            auto const s = static_cast<vector_store_t::slot_t>(slot);
            EXPECT_TRUE(vector_holds(store, slot, int(slot + 1))) << c.extra_bytes << " extra bytes, slot " << slot;
            // Read in the vector's first line, which a measurement reads first anyway.
            EXPECT_EQ(store.extras_at(s), store.vector_at(s) - c.extra_bytes);
            EXPECT_EQ(store.extras_beside(s, store.vector_at(s)), store.extras_at(s));
            blocks.insert(store.vector_at(s));
        }
        EXPECT_EQ(blocks.size(), 50u) << "every slot has a block of its own";
    }
}

TEST(VectorStore, GrowingTheTableKeepsEveryAddressAndNewSlotsAreEmpty) {
    vector_store_t store;
    store.shape(8);
    fill(store, 10);
    std::vector<std::byte const*> before;
    for (vector_store_t::slot_t slot = 0; slot != 10; ++slot)
        before.push_back(store.vector_at(slot));
    ASSERT_TRUE(store.reserve(5)) << "a smaller reservation changes nothing";
    // Growing from 10 to 1000 slots may replace the table but not the blocks, so pointers taken
    // before the call remain good.
    ASSERT_TRUE(store.reserve(1000));
    EXPECT_EQ(store.slot_count(), 1000u);
    for (vector_store_t::slot_t slot = 0; slot != 10; ++slot)
        EXPECT_EQ(store.vector_at(slot), before[slot]);
    for (vector_store_t::slot_t slot = 10; slot != 1000; ++slot)
        ASSERT_EQ(store.vector_at(slot), nullptr) << slot;
}

TEST(VectorStore, ClearForgetsTheVectorsAndResetReleasesTheTable) {
    vector_store_t store;
    store.shape(16);
    fill(store, 20);
    EXPECT_GT(store.arena_bytes(), 0u);
    store.clear();
    // Clearing empties the 20 slots but keeps them, and the shape too, so the next fill needs no
    // new call to shape.
    EXPECT_EQ(store.slot_count(), 20u);
    EXPECT_EQ(store.arena_bytes(), 0u);
    for (vector_store_t::slot_t slot = 0; slot != 20; ++slot)
        EXPECT_EQ(store.vector_at(slot), nullptr);
    fill(store, 20);
    store.reset();
    EXPECT_EQ(store.slot_count(), 0u);
    EXPECT_EQ(store.vector_bytes(), 16u) << "the shape stays";
}

TEST(VectorStore, PointingIntoAMatrixCopiesNothing) {
    std::vector<std::byte> matrix(7 * 5);
    vector_store_t store;
    store.shape(5);
    ASSERT_TRUE(store.point_into(matrix.data(), 7));
    EXPECT_EQ(store.slot_count(), 7u);
    // Slot 3, for example, lies at byte 15. These are the caller's bytes, so the matrix must
    // outlive the store's use of them.
    for (vector_store_t::slot_t slot = 0; slot != 7; ++slot)
        EXPECT_EQ(store.vector_at(slot), matrix.data() + slot * 5);
    EXPECT_EQ(store.arena_bytes(), 0u);
}

TEST(VectorStore, APointingStoreKeepsItsExtrasBySlot) {
    // The matrix holds the vectors back to back: extras there would overwrite
    // the next vector, so they live in an array of their own.
    std::vector<std::byte> matrix(7 * 5, std::byte(0x11));
    // Placed in front, the three extra bytes of slot 1 would land on matrix bytes 2 to 4, the end
    // of slot 0's vector.
    vector_store_t store;
    store.shape(5, 3);
    ASSERT_TRUE(store.point_into(matrix.data(), 7));
    EXPECT_EQ(store.side_extras_bytes(), 7u * 3);
    for (vector_store_t::slot_t slot = 0; slot != 7; ++slot) {
        std::memset(store.extras_at(slot), int(slot + 1), 3);
        EXPECT_EQ(store.vector_at(slot), matrix.data() + slot * 5);
    }
    // A second pass, after the writes to all seven slots, shows whether one slot's extras ran into
    // another's.
    for (vector_store_t::slot_t slot = 0; slot != 7; ++slot) {
        std::byte const* extras = store.extras_beside(slot, store.vector_at(slot));
        EXPECT_EQ(extras, store.extras_at(slot));
        EXPECT_EQ(extras[0], std::byte(slot + 1));
        EXPECT_EQ(extras[2], std::byte(slot + 1));
    }
    EXPECT_EQ(matrix, std::vector<std::byte>(7 * 5, std::byte(0x11))) << "the matrix is untouched";

    vector_store_t moved(std::move(store));
    EXPECT_EQ(moved.side_extras_bytes(), 7u * 3);
    EXPECT_EQ(store.side_extras_bytes(), 0u);
    EXPECT_EQ(moved.extras_at(6)[1], std::byte(7));

    // Cleared, the store takes blocks again, whose extras precede their vectors.
    moved.clear();
    EXPECT_EQ(moved.side_extras_bytes(), 0u);
    fill(moved, 2);
    EXPECT_EQ(moved.extras_at(1), moved.vector_at(1) - 3);
    // Pointing again brings the side array back, so that reset is tried on it as clear was above.
    ASSERT_TRUE(moved.point_into(matrix.data(), 7));
    moved.reset();
    EXPECT_EQ(moved.side_extras_bytes(), 0u);
}

TEST(VectorStore, EmptyVectorsNeedNoBlocks) {
    vector_store_t store;
    store.shape(0);
    // Null here means that no block is needed, not that memory ran out; fill, which asserts a
    // block, does not suit this shape.
    EXPECT_EQ(store.allocate_block(), nullptr);
    EXPECT_EQ(store.arena_bytes(), 0u);
}

TEST(VectorStore, MoveTakesTheBlocks) {
    vector_store_t source;
    source.shape(4);
    fill(source, 3);
    std::byte const* first = source.vector_at(0);
    vector_store_t target(std::move(source));
    EXPECT_EQ(target.vector_at(0), first);
    EXPECT_TRUE(vector_holds(target, 2, 3));
    EXPECT_EQ(source.slot_count(), 0u);
}
