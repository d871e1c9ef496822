#include "doc/packed_text.h"

#include <zlib.h>

#include <algorithm>

namespace qelva {

// zlib's stream; deflateEnd on every path.
struct PackedText::Stream {
  z_stream z{};
  bool ready = false;
  ~Stream() {
    if (ready) deflateEnd(&z);
  }
};

namespace {

// Speed over size: a 10,000-table page packs about 50 MB of entries, and every export
// pays for the compression (the fastest level packs them to about 8.7 MB).
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, gzip's header and trailer
constexpr size_t kChunk = 64 * 1024;

// Runs deflate over what is in `z` until it needs more input (or, with Z_FINISH, until the
// stream ends), appending the output to `out`.
Status Drain(z_stream& z, int flush, std::string& out) {
  for (;;) {
    const size_t old = out.size();
    out.resize(old + kChunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = static_cast<uInt>(kChunk);
    const int rc = deflate(&z, flush);
    out.resize(old + kChunk - z.avail_out);
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(std::string("compressing the page's data failed: ") +
                  (z.msg != nullptr ? z.msg : "zlib error " + std::to_string(rc)));
    }
    if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out != 0) return {};
  }
}

}  // namespace

PackedText::PackedText() : stream_(std::make_unique<Stream>()) {
  stream_->ready =
      deflateInit2(&stream_->z, kLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

PackedText::~PackedText() = default;

Status PackedText::Add(std::string_view text) {
  if (!stream_->ready) return Fail("compressing the page's data failed: out of memory");
  added_ += text.size();
  z_stream& z = stream_->z;
  // avail_in is 32 bits wide: a larger text goes in pieces.
  while (!text.empty()) {
    const size_t n = std::min<size_t>(text.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(n);
    if (auto s = Drain(z, Z_NO_FLUSH, compressed_); !s) return s;
    text.remove_prefix(n);
  }
  return {};
}

Result<std::string> PackedText::Finish() && {
  if (!stream_->ready) return Fail("compressing the page's data failed: out of memory");
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  if (auto s = Drain(stream_->z, Z_FINISH, compressed_); !s) return std::unexpected(s.error());
  return Base64(compressed_);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = at(i) << 16;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace qelva
