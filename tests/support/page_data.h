// The data of an exported page read back the plain way: each packed element (gzip, then
// base64) unpacked with zlib, the table entries put together again as the object of
// entries by name that the page's script reads, and the sidebar's order as a list of names.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.h"

namespace qelva::testing {

// The text of the page's element `id` as it stands in the page.
inline std::string PackedElementOf(const std::string& page, const std::string& id) {
  const std::string start = "id=\"" + id + "\"";
  const auto at = page.find(start);
  EXPECT_NE(at, std::string::npos) << id;
  if (at == std::string::npos) return {};
  const auto from = page.find('>', at) + 1;
  const auto to = page.find("</script>", from);
  return page.substr(from, to - from);
}

inline std::string FromBase64(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int d = digit(c);
    if (d < 0) {
      EXPECT_EQ(c, '=') << "not base64";
      continue;
    }
    bits = (bits << 6) | static_cast<uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// One gzip stream unpacked; empty (and a failed expectation) when it is not one.
inline std::string Gunzip(std::string_view packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t old = out.size();
    out.resize(old + 65536);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(old + 65536 - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

// The unpacked text of the page's packed element `id`.
inline std::string UnpackedElementOf(const std::string& page, const std::string& id) {
  return Gunzip(FromBase64(PackedElementOf(page, id)));
}

// The page's data: each table's entry by name, in the data's order, as one JSON object.
inline std::string PageDataOf(const std::string& page) {
  const std::string data = UnpackedElementOf(page, "data");
  auto index = json::Document::Parse(UnpackedElementOf(page, "index"));
  EXPECT_TRUE(index) << index.error().message;
  if (!index) return {};
  simdjson::dom::array tables = index->Root()["tables"].get_array().value();
  simdjson::dom::array offsets = index->Root()["offsets"].get_array().value();
  EXPECT_EQ(offsets.size(), tables.size() + 1);
  EXPECT_EQ(offsets.at(tables.size()).get_uint64().value(), data.size());
  std::string out = "{";
  size_t i = 0;
  for (simdjson::dom::element row : tables) {
    if (i > 0) out += ',';
    out += '"';
    json::AppendEscaped(out, row.at(0).get_string().value());
    out += "\":";
    const size_t from = offsets.at(i).get_uint64().value();
    const size_t to = offsets.at(i + 1).get_uint64().value();
    out += data.substr(from, to - from);
    ++i;
  }
  return out + "}";
}

// The sidebar's list: the table names in the schema's order, as a JSON array.
inline std::string PageOrderOf(const std::string& page) {
  auto index = json::Document::Parse(UnpackedElementOf(page, "index"));
  EXPECT_TRUE(index) << index.error().message;
  if (!index) return {};
  simdjson::dom::array tables = index->Root()["tables"].get_array().value();
  std::string out = "[";
  for (simdjson::dom::element at : index->Root()["order"].get_array()) {
    if (out.size() > 1) out += ',';
    out += '"';
    json::AppendEscaped(out, tables.at(at.get_uint64().value()).at(0).get_string().value());
    out += '"';
  }
  return out + "]";
}

}  // namespace qelva::testing
