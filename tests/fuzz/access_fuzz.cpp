// The access token's parsers: Authorization and Cookie header values, token form and the
// comparison.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto token = qelva::BearerToken(input)) {
    // A piece of the input, never empty, without blanks at either end.
    if (token->empty() || token->data() < input.data() ||
        token->data() + token->size() > input.data() + input.size()) {
      std::abort();
    }
    if (token->front() == ' ' || token->back() == ' ' || token->front() == '\t' ||
        token->back() == '\t') {
      std::abort();
    }
  }

  // The first line names the cookie, the rest is the header value.
  const size_t newline = input.find('\n');
  const std::string_view name = input.substr(0, newline);
  const std::string_view header =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  for (const std::string_view value : qelva::CookieValues(header, name)) {
    if (value.data() < header.data() ||
        value.data() + value.size() > header.data() + header.size()) {
      std::abort();
    }
    if (value.find(';') != std::string_view::npos) std::abort();
  }

  if (qelva::IsWellFormedToken(input)) {
    // A well-formed token survives the header and the cookie unchanged.
    const std::string header_value = "Bearer " + std::string(input);
    const auto bearer = qelva::BearerToken(header_value);
    if (!bearer || *bearer != input) std::abort();
    const std::string cookie = "a=b; qelva_token_1=" + std::string(input) + "; c=d";
    const auto values = qelva::CookieValues(cookie, "qelva_token_1");
    if (values.size() != 1 || values[0] != input) std::abort();
  }

  const std::string_view half = input.substr(0, size / 2);
  const std::string_view rest = input.substr(size / 2);
  if (qelva::TokensEqual(half, rest) != (!rest.empty() && half == rest)) std::abort();
  if (qelva::TokensEqual(input, input) != !input.empty()) std::abort();
  return 0;
}
