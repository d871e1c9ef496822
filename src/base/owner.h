// Owners for C handles: one deleter template for every library's free function, so a
// handle is released on every path by construction.
//
//   using CurlEasy = Owned<CURL, curl_easy_cleanup>;
//   CurlEasy handle(curl_easy_init());
//
// Thread-safe: as std::unique_ptr.
#pragma once

#include <memory>

namespace qelva {

// Calls `Free` on a non-null pointer.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A move-only owner of a `T*` released with `Free`.
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace qelva
