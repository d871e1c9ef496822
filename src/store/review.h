// The review state of a column's comment: whether a person has looked at the AI's
// proposal. Kept in the comment record's "review" key; records written before that key
// existed read as they always meant: a user comment is a correction, an AI comment alone
// a proposal nobody has reviewed.
//
// Accepting copies the proposal into the user comment, so the accepted text is the
// person's from then on: a later AI proposal changes only the AI comment and never what
// a person accepted or typed.
//
// Thread-safe: pure functions over plain values.
#pragma once

#include <string_view>

#include "store/records.h"

namespace qelva {

enum class ReviewState { kNone, kProposed, kAccepted, kCorrected };

// The stored "review" values. Only acceptance is written; "corrected" is read as well.
inline constexpr std::string_view kReviewAccepted = "accepted";
inline constexpr std::string_view kReviewCorrected = "corrected";

ReviewState ReviewOf(const Comment& comment);
// "none", "proposed", "accepted", "corrected": the state's name in answers and exports.
std::string_view ReviewName(ReviewState state);
// Accepted and corrected comments are reviewed.
inline bool IsReviewed(ReviewState state) {
  return state == ReviewState::kAccepted || state == ReviewState::kCorrected;
}

// Accepts the AI proposal of a comment not yet reviewed; returns whether it changed. A
// reviewed comment, or one without a proposal, stays as it is.
bool AcceptProposal(Comment& comment);
// Sets the person's correction: corrected with a text; the empty text clears the user
// comment and the review, leaving the AI proposal unreviewed.
void SetCorrection(Comment& comment, std::string_view text);

}  // namespace qelva
