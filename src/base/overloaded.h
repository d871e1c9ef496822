// Combines lambdas into one visitor for std::visit:
//
//   std::visit(Overloaded{[](int64_t v) { ... }, [](const std::string& s) { ... }}, value);
#pragma once

namespace qelva {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace qelva
