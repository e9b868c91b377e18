/*
 * Hands whole new lists to a ValueListModel and counts the signals it emits, to check that it
 * reports row changes and not a reset. The fixture attaches a model tester and the signal spies
 * before the first assignment, so counts add up over a test unless a spy is cleared. One test
 * assigns by position, the other by a key that follows rows as they move.
 */
#include "MarnowUI/sessions/ValueListModel.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace marnow::ui {
namespace {

struct Row {
    std::string key;
    std::string text;
    friend bool operator==(const Row&, const Row&) = default;
};

class ValueListModelTest : public ::testing::Test {
  protected:
    ValueListModelTest()
        : model({textRole("key", &Row::key), textRole("text", &Row::text)}),
          tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal) {}

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const Row& row : model.values()) {
            out.push_back(row.key);
        }
        return out;
    }

    ValueListModel<Row> model;
    // Must come after the model, whose address it takes; it is then also destroyed first. In fatal
    // mode an inconsistent model ends the run.
    QAbstractItemModelTester tester;
    QSignalSpy resets{&model, &QAbstractItemModel::modelReset};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy moved{&model, &QAbstractItemModel::rowsMoved};
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    QSignalSpy counted{&model, &ValueListModelBase::countChanged};
};

TEST_F(ValueListModelTest, ByPositionChangesOnlyWhatDiffers) {
    model.assignByPosition({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    EXPECT_EQ(inserted.count(), 1);
    model.assignByPosition({{"a", "1"}, {"b", "two"}, {"c", "3"}, {"d", "4"}});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(inserted.count(), 2);
    model.assignByPosition({{"a", "1"}});
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(model.count(), 1);
    model.assignByPosition({{"a", "1"}});
    EXPECT_EQ(changed.count(), 1);
    // The row count goes from 0 to 3, 3 to 4 and 4 to 1; the last assignment is equal and adds no
    // signal.
    EXPECT_EQ(counted.count(), 3);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model.get(0).value(QStringLiteral("text")).toString(), QStringLiteral("1"));
    EXPECT_TRUE(model.get(5).isEmpty());
}

TEST_F(ValueListModelTest, ByIdentityMovesRowsInsteadOfRebuildingThem) {
    const auto key = [](const Row& row) { return row.key; };
    model.assignByIdentity({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, key);
    inserted.clear();
    // d moves to the front, b goes, e arrives, c changes.
    model.assignByIdentity({{"d", "4"}, {"a", "1"}, {"e", "5"}, {"c", "three"}}, key);
    EXPECT_EQ(keys(), (std::vector<std::string>{"d", "a", "e", "c"}));
    EXPECT_EQ(model.values()[3].text, "three");
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    // One move of d is enough here, but the exact number of moves is left open.
    EXPECT_GE(moved.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(resets.count(), 0);

    // Each order starts from the rows the previous one left, so the list covers a full reversal,
    // emptying, growth and inserts on both sides of a kept row.
    const std::vector<std::vector<std::string>> orders = {
        {"c", "e", "a", "d"}, {}, {"x"}, {"x", "y", "z"}, {"z", "y", "x"}, {"y"}, {"q", "y", "r"},
    };
    for (const auto& order : orders) {
        std::vector<Row> rows;
        for (const std::string& k : order) {
            rows.push_back({k, k + "!"});
        }
        model.assignByIdentity(rows, key);
        EXPECT_EQ(keys(), order);
        EXPECT_EQ(model.count(), static_cast<int>(order.size()));
    }
    EXPECT_EQ(resets.count(), 0);
}

}  // namespace
}  // namespace marnow::ui
