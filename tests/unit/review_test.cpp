/*
 * Tests how a column comment's review state is derived from its AI proposal, the person's text and
 * a review marker, and how that state changes. AcceptProposal and SetCorrection move a single
 * Comment between states. Store.AcceptComments applies the same acceptance to one column or, given
 * an empty column name, to every column of a table. A later SaveAIComments round must leave
 * reviewed text alone. Older comments.json files that have no review key are read by the same
 * rules, and the key is added on write only where a review actually happened.
 */
#include "store/review.h"

#include <fstream>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/temp_dir.h"

namespace qelva {
namespace {

// Builds a Comment from the AI proposal, the person's text and the review marker. The review
// defaults to empty, which is how records stored before the review key were written.
Comment Make(std::string ai, std::string user, std::string review = "") {
  Comment c;
  c.AIComment = std::move(ai);
  c.UserComment = std::move(user);
  c.Review = std::move(review);
  return c;
}

// Checks ReviewOf against stored field combinations. An empty review falls back to the older rule,
// where any user text counts as a correction. A non-empty review only counts while the person's
// text is still there.
TEST(Review, StateOfStoredRecords) {
  struct Case {
    Comment comment;
    ReviewState want;
  } cases[] = {
      {Make("", ""), ReviewState::kNone},
      {Make("订单号", ""), ReviewState::kProposed},
      // Records written before the review key: a user comment is a correction.
      {Make("订单号", "订单编号"), ReviewState::kCorrected},
      {Make("", "订单编号"), ReviewState::kCorrected},
      {Make("订单号", "订单号", "accepted"), ReviewState::kAccepted},
      {Make("订单号", "订单编号", "corrected"), ReviewState::kCorrected},
      // A review whose text was cleared no longer counts.
      {Make("订单号", "", "accepted"), ReviewState::kProposed},
  };
  // Compares ReviewName strings rather than enum values, so a failure prints readable states; the
  // streamed fields show which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(ReviewName(ReviewOf(c.comment)), ReviewName(c.want))
        << c.comment.AIComment << " / " << c.comment.UserComment << " / " << c.comment.Review;
  }
}

// Runs one comment through every transition. Accepting copies the proposal into UserComment and
// returns true only the first time.
TEST(Review, TransitionsKeepThePersonsText) {
  Comment c = Make("订单号", "");
  EXPECT_TRUE(AcceptProposal(c));
  EXPECT_EQ(ReviewOf(c), ReviewState::kAccepted);
  EXPECT_EQ(c.UserComment, "订单号");
  EXPECT_FALSE(AcceptProposal(c));  // already reviewed

  // Replacing the proposal after acceptance leaves both the state and the accepted text as they
  // were, because ReviewOf reads the review marker and UserComment, not AIComment.
  c.AIComment = "新的提议";  // a later proposal
  EXPECT_EQ(ReviewOf(c), ReviewState::kAccepted);
  EXPECT_EQ(c.UserComment, "订单号");

  SetCorrection(c, "订单编号");
  EXPECT_EQ(ReviewOf(c), ReviewState::kCorrected);
  EXPECT_FALSE(AcceptProposal(c));  // accepting never replaces a correction
  EXPECT_EQ(c.UserComment, "订单编号");

  // Clearing the correction also empties Review. This falls back to the proposal, just as a stored
  // "accepted" record with empty text reads as proposed.
  SetCorrection(c, "");
  EXPECT_EQ(ReviewOf(c), ReviewState::kProposed);
  EXPECT_TRUE(c.Review.empty());

  // A default Comment has no proposal, so there is nothing to accept.
  Comment empty;
  EXPECT_FALSE(AcceptProposal(empty));
  EXPECT_EQ(ReviewOf(empty), ReviewState::kNone);
}

// The note column gets a person's text before any accept call, so it is already corrected. The
// users table is never accepted and stays proposed.
TEST(Review, StoreAcceptsOneColumnOrAWholeTable) {
  testing::TempDir dir;
  Store store(dir.path(), SecretKey::FromSecret("review-test"));
  ASSERT_TRUE(
      store.SaveAIComments(1, "shop",
                           {{"orders", {{"id", "编号"}, {"total", "金额"}, {"note", "备注"}}},
                            {"users", {{"id", "用户编号"}}}}));
  ASSERT_TRUE(store.SaveUserComment(1, "shop", "orders", "note", "买家留言"));

  // Starts at -1 so the check would catch a call that never sets the count.
  int accepted = -1;
  ASSERT_TRUE(store.AcceptComments(1, "shop", "orders", "id", accepted));
  EXPECT_EQ(accepted, 1);
  // An empty column name accepts the whole orders table. Only total changes, so the count is 1.
  ASSERT_TRUE(store.AcceptComments(1, "shop", "orders", "", accepted));
  EXPECT_EQ(accepted, 1);  // total only: id is accepted, note corrected

  // A new round of proposals changes no reviewed text.
  ASSERT_TRUE(store.SaveAIComments(1, "shop", {{"orders", {{"id", "ID"}, {"note", "注释"}}}}));
  // The stored id comment keeps "编号" as its effective text even though its AIComment is now the
  // new proposal "ID".
  auto comments = store.GetComments(1, "shop");
  const auto& id = comments.at(CommentKey(1, "shop", "orders", "id"));
  EXPECT_EQ(ReviewOf(id), ReviewState::kAccepted);
  EXPECT_EQ(EffectiveText(id), "编号");
  EXPECT_EQ(id.AIComment, "ID");
  EXPECT_EQ(ReviewOf(comments.at(CommentKey(1, "shop", "orders", "total"))),
            ReviewState::kAccepted);
  EXPECT_EQ(EffectiveText(comments.at(CommentKey(1, "shop", "orders", "note"))), "买家留言");
  EXPECT_EQ(ReviewOf(comments.at(CommentKey(1, "shop", "users", "id"))), ReviewState::kProposed);
}

// Writes a comments file with no review keys. Column a has only a proposal, and b has a person's
// text that differs from it.
TEST(Review, OldCommentFilesReadAsBefore) {
  testing::TempDir dir;
  std::ofstream(dir.file("comments.json"))
      << R"({"1:shop:t:a": {"conn_id": 1, "database": "shop", "table": "t", "column": "a",
             "ai_comment": "甲", "user_comment": ""},
            "1:shop:t:b": {"conn_id": 1, "database": "shop", "table": "t", "column": "b",
             "ai_comment": "乙", "user_comment": "乙二"}})";
  Store store(dir.path(), SecretKey::FromSecret("review-test"));
  auto comments = store.GetComments(1, "shop");
  EXPECT_EQ(ReviewOf(comments.at("1:shop:t:a")), ReviewState::kProposed);
  EXPECT_EQ(ReviewOf(comments.at("1:shop:t:b")), ReviewState::kCorrected);
  // Writing them back adds the key only where a review happened.
  int accepted = 0;
  // Accepting table t changes only a. On write-back, b gets no "corrected" key and a gets
  // "accepted"; the checks match the serializer's exact spacing.
  ASSERT_TRUE(store.AcceptComments(1, "shop", "t", "", accepted));
  std::ifstream in(dir.file("comments.json"));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("\"review\": \"corrected\""), std::string::npos);
  EXPECT_NE(text.find("\"review\": \"accepted\""), std::string::npos);
}

}  // namespace
}  // namespace qelva
