#include "store/review.h"

namespace qelva {

ReviewState ReviewOf(const Comment& comment) {
  if (!comment.UserComment.empty()) {
    return comment.Review == kReviewAccepted ? ReviewState::kAccepted : ReviewState::kCorrected;
  }
  return comment.AIComment.empty() ? ReviewState::kNone : ReviewState::kProposed;
}

std::string_view ReviewName(ReviewState state) {
  switch (state) {
    case ReviewState::kProposed:
      return "proposed";
    case ReviewState::kAccepted:
      return "accepted";
    case ReviewState::kCorrected:
      return "corrected";
    case ReviewState::kNone:
      break;
  }
  return "none";
}

bool AcceptProposal(Comment& comment) {
  if (ReviewOf(comment) != ReviewState::kProposed) return false;
  comment.UserComment = comment.AIComment;
  comment.Review = kReviewAccepted;
  return true;
}

void SetCorrection(Comment& comment, std::string_view text) {
  comment.UserComment = std::string(text);
  // A user comment without "accepted" reads as corrected: the key stays out, so a
  // correction is stored and answered exactly as before review states existed.
  comment.Review.clear();
}

}  // namespace qelva
