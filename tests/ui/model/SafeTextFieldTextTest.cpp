#include "MarnowUI/model/SafeTextFieldText.hpp"

#include <gtest/gtest.h>

namespace marnow::ui {
namespace {

TEST(SafeTextFieldTextTest, OnlyValuesEscapingWouldChangeAreReadOnly) {
    EXPECT_EQ(SafeTextFieldText::readOnlyForm(""), std::nullopt);
    EXPECT_EQ(SafeTextFieldText::readOnlyForm("/Users/me/Documents"), std::nullopt);
    // The 120 characters bound only the read-only form.
    EXPECT_EQ(SafeTextFieldText::readOnlyForm(std::string(300, 'p')), std::nullopt);
    EXPECT_EQ(SafeTextFieldText::readOnlyForm("/tmp\tx"), "/tmp\\tx");
    EXPECT_EQ(SafeTextFieldText::readOnlyForm("a\nb"), "a\\nb");
    // An escaped text of 120 characters is shown whole, 121 is cut.
    const std::string fits = std::string(118, 'a') + "\t";
    EXPECT_EQ(SafeTextFieldText::readOnlyForm(fits), std::string(118, 'a') + "\\t");
    const std::string over = std::string(119, 'a') + "\t";
    EXPECT_EQ(SafeTextFieldText::readOnlyForm(over), std::string(119, 'a') + "\u2026");
    EXPECT_EQ(SafeTextFieldText::readOnlyAccessibleName("watch path", "a\\tb"),
              "watch path, contains hidden characters: a\\tb");
}

}  // namespace
}  // namespace marnow::ui
