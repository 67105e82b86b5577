/*
 * Pins down a result type that holds either a value or an error, the error being a std::string
 * unless another type is named. The tests make each side by implicit conversion, a plain value for
 * success and an Unexpected wrapper for failure, then read it back. Callers must check which side
 * is present first, since reading the wrong one ends the process.
 */
#include "VorlixCore/Expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vorlix::Expected;
using vorlix::Unexpected;

// Zero is refused too: parsePositive(0) gives "not positive: 0", which the death test uses as its
// error side.
Expected<int> parsePositive(int n) {
    if (n <= 0) {
        return Unexpected("not positive: " + std::to_string(n));
    }
    return n;
}

TEST(ExpectedTest, CarriesEitherTheValueOrTheSentence) {
    Expected<int> good = parsePositive(3);
    ASSERT_TRUE(good.has_value());
    EXPECT_TRUE(static_cast<bool>(good));
    EXPECT_EQ(good.value(), 3);
    EXPECT_EQ(*good, 3);
    EXPECT_EQ(good.value_or(7), 3);

    Expected<int> bad = parsePositive(-2);
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error(), "not positive: -2");
    EXPECT_EQ(bad.value_or(7), 7);
}

// A string value and a string error are told apart by which side was made, not by the type.
TEST(ExpectedTest, AStringValueIsNotTakenForTheError) {
    Expected<std::string> value = std::string("a value");
    Expected<std::string> error = Unexpected("a literal becomes a std::string error");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "a value");
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), "a literal becomes a std::string error");
}

// The state lock is move-only; so is what carries it.
TEST(ExpectedTest, HoldsAMoveOnlyValue) {
    Expected<std::unique_ptr<int>> held = std::make_unique<int>(5);
    ASSERT_TRUE(held);
    // value() on the moved object lets the pointer be moved out; through an lvalue, initialising
    // taken would need a copy, which unique_ptr forbids.
    std::unique_ptr<int> taken = std::move(held).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 5);
}

struct Refusal {
    int code = 0;
    std::string sentence;
};

TEST(ExpectedTest, VoidIsSuccessUnlessMadeFromAnError) {
    Expected<void> fine;
    EXPECT_TRUE(fine.has_value());
    fine.value();

    Expected<void> failed = Unexpected(std::string("Cannot write x."));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Cannot write x.");

    Expected<void, Refusal> refused = Unexpected(Refusal{3, "gone"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 3);
    EXPECT_EQ(refused.error().sentence, "gone");
}

TEST(ExpectedDeathTest, TheWrongSideIsAFaultNotAValue) {
    Expected<int> bad = parsePositive(0);
    // EXPECT_DEATH runs the statement in a child process, so the test itself goes on to the next
    // one.
    EXPECT_DEATH((void)bad.value(), "");
    Expected<int> good = parsePositive(1);
    EXPECT_DEATH((void)good.error(), "");
    Expected<void> fine;
    EXPECT_DEATH((void)fine.error(), "");
}

} // namespace
