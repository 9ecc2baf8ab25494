/*
 * Exercises an error carrier that owns one message and counts it as dropped when it is destroyed
 * or overwritten unreleased. The tests share two values in `detail`: the count of dropped messages
 * and a pointer to the latest one. `dropped_by` runs an action between two loads of the count,
 * returns the difference and puts the old count back. It does not put the pointer back, so a test
 * that reads the pointer does so right after the drop it caused.
 */
#include <cstddef>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "engine/memory/error.hpp"

using namespace ostra::quorvex;
// glibc declares a global `error_t` of its own, so ours is always qualified.
namespace quorvex = ostra::quorvex;

namespace {

/// Counts the messages `action` drops without a release, leaving the count as
/// it found it so that the run's own check sees none of them.
template <typename action_at> std::size_t dropped_by(action_at&& action) {
    // The count is shared, so a message dropped by another thread during the action would be added
    // to the result and then erased by the store below.
    std::size_t const before = detail::unreleased_error_count.load();
    action();
    std::size_t const dropped = detail::unreleased_error_count.load() - before;
    detail::unreleased_error_count.store(before);
    return dropped;
}

} // namespace

TEST(ErrorCarrier, NeverThrowsFromItsDestructorOrAssignments) {
    static_assert(std::is_nothrow_destructible_v<quorvex::error_t>);
    static_assert(std::is_nothrow_move_assignable_v<quorvex::error_t>);
    static_assert(std::is_nothrow_assignable_v<quorvex::error_t&, char const*>);
    static_assert(!std::is_copy_constructible_v<quorvex::error_t> && !std::is_copy_assignable_v<quorvex::error_t>,
                  "one message has one owner");
    // The checks above are settled at compile time, so nothing is left to run.
    SUCCEED();
}

TEST(ErrorCarrier, EmptyCarrierIsSuccessAndDropsNothing) {
    // The carriers live inside the lambda so that their destructors run before `dropped_by` loads
    // the count again.
    EXPECT_EQ(dropped_by([] {
                  quorvex::error_t none;
                  EXPECT_FALSE(none);
                  EXPECT_EQ(none.what(), nullptr);
                  quorvex::error_t null_message(nullptr);
                  EXPECT_FALSE(null_message);
              }),
              0u);
}

TEST(ErrorCarrier, DestroyingHeldMessageCountsItAsDropped) {
    // Static storage lets the lambda use the array without a capture and keeps the recorded
    // pointer valid after the carrier is gone.
    static char const message[] = "Out of memory!";
    EXPECT_EQ(dropped_by([] {
                  quorvex::error_t error(message);
                  EXPECT_TRUE(error);
                  EXPECT_STREQ(error.what(), message);
              }),
              1u);
    EXPECT_EQ(detail::last_unreleased_error.load(), message);
}

TEST(ErrorCarrier, ReleaseHandsOutTheSameTextAndLeavesNothingToDrop) {
    static char const message[] = "Reserve capacity ahead of insertions!";
    char const* released = nullptr;
    EXPECT_EQ(dropped_by([&] {
                  quorvex::error_t error(message);
                  released = error.release();
                  EXPECT_FALSE(error);
                  EXPECT_EQ(error.what(), nullptr);
                  EXPECT_EQ(error.release(), nullptr);
              }),
              0u);
    EXPECT_EQ(released, message) << "the text is handed out, never copied";
}

TEST(ErrorCarrier, MoveConstructionTakesTheMessage) {
    EXPECT_EQ(dropped_by([] {
                  quorvex::error_t source("Out of memory!");
                  quorvex::error_t target(std::move(source));
                  EXPECT_FALSE(source);
                  EXPECT_EQ(source.what(), nullptr);
                  EXPECT_STREQ(target.release(), "Out of memory!");
              }),
              0u);
}

TEST(ErrorCarrier, AssignmentOverHeldMessageDropsTheOldOneAndKeepsTheNew) {
    struct case_t {
        char const* name;
        void (*assign)(quorvex::error_t&, char const*);
    };
    // The carrier row also destroys a temporary; having given up its text, it must add nothing, so
    // both rows expect one drop.
    case_t const cases[] = {
        {"text", [](quorvex::error_t& target, char const* text) { target = text; }},
        {"carrier", [](quorvex::error_t& target, char const* text) { target = quorvex::error_t(text); }},
    };
    static char const first[] = "first";
    for (case_t const& assignment : cases) {
        quorvex::error_t target(first);
        // `target` outlives the action, so the one drop counted is "first"; "second" is released
        // afterwards.
        EXPECT_EQ(dropped_by([&] { assignment.assign(target, "second"); }), 1u) << assignment.name;
        EXPECT_EQ(detail::last_unreleased_error.load(), first) << assignment.name;
        EXPECT_STREQ(target.release(), "second") << assignment.name;
    }
}

TEST(ErrorCarrier, AssignmentOverEmptyCarrierDropsNothing) {
    quorvex::error_t target;
    quorvex::error_t source("second");
    EXPECT_EQ(dropped_by([&] { target = std::move(source); }), 0u);
    EXPECT_FALSE(source);
    EXPECT_STREQ(target.release(), "second");
}

TEST(ErrorCarrier, SelfMoveAssignmentKeepsTheMessage) {
    quorvex::error_t error("kept");
    // Moving through a second name reaches the same object. An assignment that dropped the old
    // message before taking the new one would lose "kept" and count one drop.
    quorvex::error_t& same = error;
    EXPECT_EQ(dropped_by([&] { error = std::move(same); }), 0u);
    EXPECT_STREQ(error.release(), "kept");
}
