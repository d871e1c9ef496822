/*
 * Checks the documentation coverage counts. MeasureScan walks a schema's tables in their schema
 * order and looks columns up in a comment index built from the stored comments of one connection
 * and database. For each table and in total, it counts the columns, those with a meaning and those
 * reviewed. SortWorstFirst orders tables for attention, and Percent turns a count pair into a
 * whole percentage.
 */
#include "doc/coverage.h"

#include <gtest/gtest.h>

#include "store/review.h"
#include "store/store.h"
#include "support/builders.h"

namespace qelva {
namespace {

using testing::MakeColumn;
using testing::MakeSchema;
using testing::MakeTable;

TEST(Coverage, CountsMeaningsAndReviewsPerTableAndScan) {
  // orders: a proposal, an accepted one, a correction, the database's own comment, nothing.
  CommentMap comments;
  // Builds one stored record for connection 1 and database shop. An accepted record has its
  // proposal taken, and a non-empty user text becomes a correction. Records are keyed by
  // CommentKey, so a second put of the same column would replace the first.
  auto put = [&comments](std::string table, std::string column, std::string ai, std::string user,
                         bool accept) {
    Comment c{1, "shop", table, column, std::move(ai), ""};
    if (accept) AcceptProposal(c);
    if (!user.empty()) SetCorrection(c, user);
    comments[CommentKey(1, "shop", table, column)] = c;
  };
  put("orders", "a", "提议", "", false);
  put("orders", "b", "采纳", "", true);
  put("orders", "c", "提议", "修改", false);
  put("orders", "d", "", "", false);  // an empty record: the database's comment stands
  put("users", "id", "另一个提议", "", false);
  const Schema schema = MakeSchema(
      "shop",
      {MakeTable("orders", {MakeColumn("a"), MakeColumn("b"), MakeColumn("c"),
                            MakeColumn("d", "int", false, "", "库里的注释"), MakeColumn("e")}),
       // A proposal wins over the database's comment, and is not reviewed.
       MakeTable("users", {MakeColumn("id", "int", false, "", "编号")}), MakeTable("empty")});
  const ScanCoverage scan = MeasureScan(schema, MakeCommentIndex(comments, 1, "shop"));
  ASSERT_EQ(scan.tables.size(), 3u);
  // Orders: a, b, c and d have a meaning and e has none, so 4 of 5. Reviewed are b (accepted), c
  // (corrected) and d, whose database comment counts as reviewed, so 3; the proposal on a does not
  // count. Users' id shows its unreviewed proposal, and the table without columns counts zeros.
  const struct { int64_t columns, described, reviewed; } want[] = {{5, 4, 3}, {1, 1, 0}, {0, 0, 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(scan.tables[i].coverage.columns, want[i].columns) << i;
    EXPECT_EQ(scan.tables[i].coverage.described, want[i].described) << i;
    EXPECT_EQ(scan.tables[i].coverage.reviewed, want[i].reviewed) << i;
  }
  EXPECT_EQ(scan.total.columns, 6);
  EXPECT_EQ(scan.total.described, 5);
  EXPECT_EQ(scan.total.reviewed, 3);
  // Percentages are whole numbers: 5 of 6 is 83.3, written 83, and 3 of 6 is 50.
  EXPECT_EQ(json::Encode(scan.total).value(),
            R"({"columns":6,"described":5,"reviewed":3,"described_pct":83,"reviewed_pct":50})");
}

TEST(Coverage, WorstFirstByMeaningThenReviewThenName) {
  std::vector<TableCoverage> tables = {
      {"full", {4, 4, 4}},   {"empty", {0, 0, 0}}, {"half_b", {2, 1, 1}},
      {"half_a", {4, 2, 2}}, {"third", {3, 1, 0}}, {"half_unreviewed", {2, 1, 0}},
  };
  // third (1 of 3 described) comes first. half_unreviewed, half_a and half_b all have half
  // described, so the reviewed share puts half_unreviewed ahead, and the name breaks the tie
  // between half_a and half_b. empty counts as complete, since 0 of 0 is 100%, and sorts before
  // full by name.
  SortWorstFirst(tables);
  std::vector<std::string> order;
  for (const auto& t : tables) order.push_back(t.table);
  EXPECT_EQ(order, (std::vector<std::string>{"third", "half_unreviewed", "half_a", "half_b",
                                             "empty", "full"}));
  // Percent truncates (2 of 3 is 66.7, given as 66) and treats a zero denominator as complete.
  EXPECT_EQ(Percent(2, 3), 66);
  EXPECT_EQ(Percent(0, 0), 100);
}

}  // namespace
}  // namespace qelva
