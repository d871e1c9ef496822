// Checks of answers every HTTP test of the service makes alike: the page at the root and
// the "not found" answer of the JSON endpoints.
#pragma once

#include <httplib.h>

#include <initializer_list>

#include <gtest/gtest.h>

#include "api/web_app.h"

namespace qelva::testing {

// GET / answers the page built into the binary, as HTML; HEAD / the same status without a
// body.
inline void ExpectServesThePage(httplib::Client& client) {
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, kWebIndexHtml);
  auto head = client.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

// Each of `paths` answers GET with 404 and the JSON endpoints' "not found" error.
inline void ExpectNotFound(httplib::Client& client, std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "{\"error\":\"未找到\"}\n") << path;
  }
}

}  // namespace qelva::testing
