// Reading a provider's Retry-After header: how long it asks the client to wait before the
// next request.
//
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qelva {

// The wait a Retry-After value asks for: delay-seconds ("120") or an HTTP date
// ("Wed, 21 Oct 2015 07:28:00 GMT", also the older RFC 850 and asctime forms), measured
// from `now`. A date in the past asks for no wait. Unset for anything else, so the caller
// falls back to its own backoff; surrounding blanks are allowed. Values beyond a day are
// read as a day.
[[nodiscard]] std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace qelva
