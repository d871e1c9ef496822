#include "http/answers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "json/fields.h"

namespace qelva {
namespace {

constexpr std::string_view kNotFoundText = "404 page not found\n";
constexpr std::string_view kMarkdownType = "text/markdown; charset=utf-8";

// Bytes outside ASCII as %xx, the form a Location header carries.
std::string HexEscapeNonAscii(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      AppendHexByte(out, c);
    }
  }
  return out;
}

// An open file read by offset; closed when the last copy of the provider goes, whether
// the answer was sent whole, cut short, or never sent.
class FileSender final {
 public:
  explicit FileSender(UniqueFd fd) : fd_(std::move(fd)) {}

  // Sends up to `length` bytes from `offset`; false ends the answer (read failure, a
  // file that shrank, a client that went away).
  bool Send(size_t offset, size_t length, httplib::DataSink& sink) {
    const size_t want = std::min(length, buf_.size());
    ssize_t n;
    do {
      n = ::pread(fd_.get(), buf_.data(), want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return sink.write(buf_.data(), static_cast<size_t>(n));
  }

 private:
  const UniqueFd fd_;
  std::vector<char> buf_ = std::vector<char>(size_t{64} << 10);
};

}  // namespace

// Replaces every value of header `key` with `value`.
void SetHeader(httplib::Response& res, const std::string& key, std::string_view value) {
  res.headers.erase(key);
  res.headers.emplace(key, std::string(value));
}

// The query string of the request target, as it came (after the first "?").
std::string_view RawQuery(const httplib::Request& req) {
  const std::string_view target = req.target;
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  SetHeader(res, "Content-Type", "text/plain; charset=utf-8");
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  res.body = kNotFoundText;
}

// A permanent redirect to `url` (an absolute path with its query), with the short
// link body that GET answers carry.
void Redirect(const httplib::Request& req, httplib::Response& res, const std::string& url) {
  res.status = 301;
  SetHeader(res, "Location", HexEscapeNonAscii(url));
  if (req.method == "GET" || req.method == "HEAD") {
    SetHeader(res, "Content-Type", kHtmlType);
  }
  if (req.method == "GET") {
    res.body = "<a href=\"" + HtmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
}

// A redirect relative to the request path, sent as it stands.
void LocalRedirect(const httplib::Request& req, httplib::Response& res, std::string target) {
  const auto query = RawQuery(req);
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  res.status = 301;
  SetHeader(res, "Location", target);
}

void WriteEncodedJSON(httplib::Response& res, int status, Result<std::string> encoded) {
  res.status = status;
  SetHeader(res, "Content-Type", "application/json");
  if (encoded) {
    // Taken, not copied: a long answer (every stored scan) is held once.
    res.body = std::move(*encoded);
    res.body += '\n';
  } else {
    res.body.clear();
  }
}

namespace {

// {"error": text} and {"ok": text}.
struct ErrorAnswer {
  std::string_view error;
};
struct OkAnswer {
  std::string_view ok;
};
constexpr std::tuple kErrorAnswerFields{Field{"error", &ErrorAnswer::error}};
constexpr std::tuple kOkAnswerFields{Field{"ok", &OkAnswer::ok}};

void Write(json::Writer& w, const ErrorAnswer& value) { WriteFields(w, value, kErrorAnswerFields); }
void Write(json::Writer& w, const OkAnswer& value) { WriteFields(w, value, kOkAnswerFields); }

}  // namespace

void WriteError(httplib::Response& res, int status, std::string_view text) {
  writeJSON(res, status, ErrorAnswer{text});
}

void WriteOk(httplib::Response& res, std::string_view text) { writeJSON(res, 200, OkAnswer{text}); }

std::string_view FileContentType(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      return EqualFoldAscii(path.substr(i - 1), ".md") ? kMarkdownType : kHtmlType;
    }
  }
  return kHtmlType;
}

void serveFile(httplib::Response& res, const std::string& path) {
  const std::string_view type = FileContentType(path);
  SetHeader(res, "Content-Type", type);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    WriteError(res, 500, "open " + path + ": " + SystemErrorText(err));
    return;
  }
  res.status = 200;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not a file to copy (a directory, say): the copy ends before its first byte.
    return;
  }
  auto source = std::make_shared<FileSender>(std::move(fd));
  res.set_content_provider(static_cast<size_t>(st.st_size), std::string(type),
                           [source](size_t offset, size_t length, httplib::DataSink& sink) {
                             return source->Send(offset, length, sink);
                           });
  SetHeader(res, "Content-Type", type);
}

void health(const httplib::Request&, httplib::Response& res) {
  writeJSON(res, 200, std::map<std::string, std::string>{{"status", "ok"}});
}

}  // namespace qelva
