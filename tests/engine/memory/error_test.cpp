#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/memory/error.hpp"

using namespace ostra::quorvex;
// glibc declares a global `error_t` of its own, so ours is always qualified.
namespace quorvex = ostra::quorvex;

namespace {

/// Runs `action` and returns the text of the `std::runtime_error` it raised,
/// or an empty string when it raised nothing.
template <typename action_at> std::string raised_by(action_at&& action) {
    try {
        action();
    } catch (std::runtime_error const& raised) {
        return raised.what();
    }
    return {};
}

} // namespace

TEST(ErrorCarrier, EmptyCarrierIsSuccessAndDestroysQuietly) {
    EXPECT_EQ(raised_by([] {
                  quorvex::error_t none;
                  EXPECT_FALSE(none);
                  EXPECT_EQ(none.what(), nullptr);
                  quorvex::error_t null_message(nullptr);
                  EXPECT_FALSE(null_message);
              }),
              "");
}

TEST(ErrorCarrier, DestroyingHeldMessageOutsideExceptionRaisesIt) {
    EXPECT_EQ(raised_by([] {
                  quorvex::error_t error("Out of memory!");
                  EXPECT_TRUE(error);
                  EXPECT_STREQ(error.what(), "Out of memory!");
              }),
              "Out of memory!");
}

TEST(ErrorCarrier, ReleaseHandsOutTheSameTextAndLeavesNothingToRaise) {
    static char const message[] = "Reserve capacity ahead of insertions!";
    char const* released = nullptr;
    EXPECT_EQ(raised_by([&] {
                  quorvex::error_t error(message);
                  released = error.release();
                  EXPECT_FALSE(error);
                  EXPECT_EQ(error.what(), nullptr);
                  EXPECT_EQ(error.release(), nullptr);
              }),
              "");
    EXPECT_EQ(released, message) << "the text is handed out, never copied";
}

TEST(ErrorCarrier, MoveConstructionTakesTheMessage) {
    EXPECT_EQ(raised_by([] {
                  quorvex::error_t source("Out of memory!");
                  quorvex::error_t target(std::move(source));
                  EXPECT_FALSE(source);
                  EXPECT_EQ(source.what(), nullptr);
                  EXPECT_STREQ(target.release(), "Out of memory!");
              }),
              "");
}

TEST(ErrorCarrier, AssignmentOverHeldMessageRaisesTheOldOneAndKeepsTheNew) {
    struct case_t {
        char const* name;
        void (*assign)(quorvex::error_t&, char const*);
    };
    case_t const cases[] = {
        {"text", [](quorvex::error_t& target, char const* text) { target = text; }},
        {"carrier", [](quorvex::error_t& target, char const* text) { target = quorvex::error_t(text); }},
    };
    for (case_t const& assignment : cases) {
        quorvex::error_t target("first");
        EXPECT_EQ(raised_by([&] { assignment.assign(target, "second"); }), "first") << assignment.name;
        EXPECT_STREQ(target.release(), "second") << assignment.name;
    }
}

TEST(ErrorCarrier, AssignmentOverEmptyCarrierRaisesNothing) {
    quorvex::error_t target;
    quorvex::error_t source("second");
    EXPECT_EQ(raised_by([&] { target = std::move(source); }), "");
    EXPECT_FALSE(source);
    EXPECT_STREQ(target.release(), "second");
}

TEST(ErrorCarrier, HeldMessageIsDroppedWhileAnExceptionPropagates) {
    std::string caught;
    try {
        quorvex::error_t unreleased("Out of memory!");
        throw std::logic_error("the exception in flight");
    } catch (std::logic_error const& raised) {
        caught = raised.what();
    }
    EXPECT_EQ(caught, "the exception in flight");
}
