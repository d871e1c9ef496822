#include "api/scans.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "json/stream_reader.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

constexpr std::string_view kNoDatabaseName = "参数错误：请指定要扫描的数据库";

// How the store writes a schema text (compact, its database first): a text that begins
// so is sent as it is stored.
constexpr std::string_view kStoredSchemaStart = "{\"database\":\"";

constexpr std::tuple kSchemaPageAnswerFields{
    Field{"conn_id", &SchemaPageAnswer::conn_id},
    Field{"database", &SchemaPageAnswer::database},
    Field{"table_count", &SchemaPageAnswer::table_count},
    Field{"offset", &SchemaPageAnswer::offset},
    Field{"tables", &SchemaPageAnswer::tables},
};

constexpr std::tuple kSchemaAnswerFields{
    Field{"conn_id", &SchemaAnswer::conn_id},
    Field{"database", &SchemaAnswer::database, WhenEmpty::kOmit},
    Field{"tables", &SchemaAnswer::tables, WhenEmpty::kOmit},
};

// `encoded`, a JSON object, with `member` (a key and its value, as JSON text) added as its
// last member: a large value the store encoded already is not encoded a second time.
Result<std::string> WithLastMember(Result<std::string> encoded, std::string_view member) {
  if (!encoded) return encoded;
  encoded->pop_back();  // the closing brace, put back after the member
  if (encoded->size() > 1) *encoded += ',';
  encoded->reserve(encoded->size() + member.size() + 1);
  *encoded += member;
  *encoded += '}';
  return encoded;
}

int StatusOf(ScanFailureClass failure) {
  switch (failure) {
    case ScanFailureClass::kNotFound:
      return 404;
    case ScanFailureClass::kBadRequest:
      return 400;
    case ScanFailureClass::kCancelled:
      return 409;
    case ScanFailureClass::kInternal:
      break;
  }
  return 500;
}

// Up to `size` bytes from the start of `source`, fewer only at its end.
Result<std::string> ReadHead(json::ByteSource& source, size_t size) {
  std::string head(size, '\0');
  size_t filled = 0;
  while (filled < size) {
    auto n = source.Read(head.data() + filled, size - filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  head.resize(filled);
  return head;
}

// The rest of a stored schema text after what was read of it, sent piece by piece.
class SchemaSender final {
 public:
  SchemaSender(StoredScan scan, std::unique_ptr<json::ByteSource> source, std::string head)
      : scan_(std::move(scan)), source_(std::move(source)), head_(std::move(head)) {}

  // One piece: the head, then the text in pieces, then the closing line feed. A read
  // failure part way ends the answer where it stopped.
  bool send(httplib::DataSink& sink) {
    if (!head_.empty()) {
      const bool sent = sink.write(head_.data(), head_.size());
      head_.clear();
      return sent;
    }
    auto n = source_->Read(buf_.data(), buf_.size());
    if (!n) return false;
    if (*n == 0) {
      if (!sink.write("\n", 1)) return false;
      sink.done();
      return true;
    }
    return sink.write(buf_.data(), *n);
  }

 private:
  const StoredScan scan_;  // keeps the scan's file open
  const std::unique_ptr<json::ByteSource> source_;
  std::string head_;
  std::vector<char> buf_ = std::vector<char>(size_t{64} << 10);
};

// The page of a schema text in another form than the store's, decoded as the whole answer
// decodes it.
SchemaPageAnswer DecodedSchemaPage(int64_t conn_id, Schema schema,
                                   const SchemaPageRequest& request) {
  SchemaPageAnswer page;
  page.conn_id = conn_id;
  page.database = std::move(schema.Database);
  page.table_count = static_cast<int64_t>(schema.Tables.size());
  page.offset = request.offset;
  for (int64_t at = request.offset; at < page.table_count && at - request.offset < *request.limit;
       ++at) {
    page.tables.push_back(
        RawJson{json::Encode(schema.Tables[static_cast<size_t>(at)]).value_or("null")});
  }
  return page;
}

// The page of the stored schema that `request` asks for, read from `source` only as far as
// the page goes: the tables are passed on as stored. The schema's number of tables is the
// one its record keeps; the rest is counted only when the record counts no more than were
// seen.
Result<SchemaPageAnswer> SchemaPage(const StoredScan& scan, json::ByteSource& source,
                                    const SchemaPageRequest& request) {
  SchemaPageAnswer page;
  page.conn_id = scan.record.ConnID;
  page.offset = request.offset;
  json::StreamReader reader(source);
  if (Status s = reader.EnterObject(); !s) return std::unexpected(s.error());
  std::string key;
  for (;;) {
    Result<bool> more = reader.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (key == "database") {
      page.database.clear();
      if (Status s = reader.ReadString(page.database); !s) return std::unexpected(s.error());
      continue;
    }
    if (key != "tables") {
      if (Status s = reader.SkipValue(); !s) return std::unexpected(s.error());
      continue;
    }
    if (Status s = reader.EnterArray(); !s) return std::unexpected(s.error());
    // Whether table `at` comes after the page (spelled so that no sum can overflow).
    const auto past = [&](int64_t at) {
      return at >= request.offset && at - request.offset >= *request.limit;
    };
    int64_t at = 0;
    Result<bool> next;
    while ((next = reader.NextElement()) && *next) {
      // Table `at` is there: a record that counts more knows the rest.
      if (past(at) && scan.record.TableCount > at) {
        page.table_count = scan.record.TableCount;
        return page;
      }
      std::string raw;
      const bool wanted = at >= request.offset && !past(at);
      if (Status s = reader.SkipValue(wanted ? &raw : nullptr); !s) {
        return std::unexpected(s.error());
      }
      if (wanted) page.tables.push_back(RawJson{std::move(raw)});
      page.table_count = ++at;
    }
    if (!next) return std::unexpected(next.error());
  }
  return page;
}

}  // namespace

void Write(json::Writer& w, const SchemaPageAnswer& value) {
  WriteFields(w, value, kSchemaPageAnswerFields);
}
void Write(json::Writer& w, const ScanAnswer& value) { WriteFields(w, value, kScanAnswerFields); }
void Write(json::Writer& w, const SchemaAnswer& value) {
  WriteFields(w, value, kSchemaAnswerFields);
}
void Write(json::Writer& w, const ReaskAnswer& value) { WriteFields(w, value, kReaskAnswerFields); }
void Write(json::Writer& w, const CancelledAnswer& value) {
  WriteFields(w, value, kCancelledAnswerFields);
}

// Refused before anything is opened: without a database name each dialect reads something
// else (the login's default database, no schema at all) or fails late. A SQLite file
// outside the allowed folder is refused before the scan opens it.
void ScanEndpoints::scan(const httplib::Request& req, httplib::Response& res) {
  ScanRequest request;
  ReadParams(req, ParamSource::kForm, request, kScanRequestFields);
  if (const auto stored = services_.store.GetConn(request.conn_id)) {
    if (request.database.empty()) {
      WriteError(res, 400, kNoDatabaseName);
      return;
    }
    if (auto openable = services_.openable(*stored); !openable) {
      WriteError(res, 400, openable.error().message);
      return;
    }
  }
  const auto progress = startJob(request.job_id, res, "scan", request.conn_id, request.database);
  if (!progress) return;
  JobProgress& job_progress = *progress;
  const auto outcome = makeScanJob(job_progress).Run(request.conn_id, request.database);
  if (!outcome) {
    finishFailedJob(job_progress, outcome.error(), StatusOf(outcome.error().failure_class), res);
    return;
  }
  job_progress.Finish(JobState::kDone);
  ScanAnswer answer;
  if (outcome->meanings) {
    answer.ai = &*outcome->meanings;
  } else {
    answer.ai_error = outcome->meanings.error().message;
  }
  const int status = outcome->meanings ? 200 : 206;
  if (outcome->schema_json.empty()) {
    answer.schema = &outcome->schema;
    writeJSON(res, status, answer);
    return;
  }
  // The schema as the store encoded it, without encoding a large schema a second time.
  WriteEncodedJSON(res, status,
                   WithLastMember(json::Encode(answer), "\"schema\":" + outcome->schema_json));
}

// The light list comes from the store's index, at a cost that does not grow with the
// schemas. The full list is sent as it is read, one scan at a time, so that the answer's
// memory does not grow with the history.
void ScanEndpoints::listScans(const httplib::Request& req, httplib::Response& res) {
  ScanListRequest request;
  ReadParams(req, ParamSource::kQuery, request, kScanListRequestFields);
  if (request.light) {
    writeJSON(res, 200, ScanSummaries{services_.store.ListScanSummaries(request.conn_id)});
    return;
  }
  auto listing = std::make_shared<ScanListing>(services_.store, request.conn_id);
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json", [listing](size_t /*offset*/, httplib::DataSink& sink) {
        auto piece = listing->Next();
        if (!piece) return false;  // a record that cannot be encoded cuts the answer short
        if (!*piece) {
          if (!sink.write("\n", 1)) return false;
          sink.done();
          return true;
        }
        return sink.write((*piece)->data(), (*piece)->size());
      });
}

void ScanEndpoints::deleteScan(const httplib::Request& req, httplib::Response& res) {
  IdRequest request;
  ReadParams(req, ParamSource::kForm, request, kIdRequestFields);
  if (auto s = services_.store.DeleteScan(request.id); !s) {
    if (s.error().kind == ErrorKind::kNotFound) {
      WriteError(res, 404, "未找到");
    } else {
      WriteError(res, 500, s.error().message);
    }
    return;
  }
  std::error_code ignored;  // an export folder that cannot be removed is only a leftover
  std::filesystem::remove_all(services_.exportDir(request.id), ignored);
  WriteOk(res, "deleted");
}

// The store writes the schema text compact, its members "database" then "tables": the
// answer's own keys after "conn_id". Such a text is streamed from the scan's file as it
// is, never decoded nor held whole. A text in any other form (one written by hand, or none
// at all) is decoded as far as it reads and encoded anew, as every stored text once was.
void ScanEndpoints::getSchema(const httplib::Request& req, httplib::Response& res) {
  SchemaPageRequest request;
  ReadParams(req, ParamSource::kQuery, request, kSchemaPageRequestFields);
  if (request.offset < 0 || request.limit.value_or(0) < 0) {
    WriteError(res, 400, "参数错误：offset 和 limit 不能为负数");
    return;
  }
  auto scan = services_.store.OpenScan(request.scan_id);
  if (!Found(scan, res)) return;
  std::unique_ptr<json::ByteSource> source = scan->OpenSchema();
  // The scan's file was read whole when it was opened: only a failing disk fails here.
  Result<std::string> head = ReadHead(*source, kStoredSchemaStart.size());
  Result<std::string> rest = std::string();
  if (head && *head != kStoredSchemaStart) rest = json::ReadAll(*source);
  if (!head || !rest) {
    WriteError(res, 404, "未找到");
    return;
  }
  const int64_t conn_id = scan->record.ConnID;
  if (*head != kStoredSchemaStart) {
    Schema schema;
    (void)json::DecodeTaken(*head + *rest, schema);  // what could be read is used
    if (request.limit) {
      writeJSON(res, 200, DecodedSchemaPage(conn_id, std::move(schema), request));
    } else {
      writeJSON(res, 200, SchemaAnswer{conn_id, schema.Database, &schema.Tables});
    }
    return;
  }
  if (request.limit) {
    auto page = SchemaPage(*scan, *scan->OpenSchema(), request);
    if (!page) {
      WriteError(res, 500, page.error().message);
      return;
    }
    writeJSON(res, 200, *page);
    return;
  }
  SchemaAnswer spliced;
  spliced.conn_id = conn_id;
  auto answer_head = WithLastMember(json::Encode(spliced), head->substr(1));
  if (!answer_head) {
    WriteEncodedJSON(res, 200, std::move(answer_head));
    return;
  }
  answer_head->pop_back();  // the rest of the text closes the object
  auto sender =
      std::make_shared<SchemaSender>(std::move(*scan), std::move(source), std::move(*answer_head));
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json",
      [sender](size_t /*offset*/, httplib::DataSink& sink) { return sender->send(sink); });
}

std::shared_ptr<JobProgress> ScanEndpoints::startJob(const std::string& job_id,
                                                     httplib::Response& res, std::string kind,
                                                     int64_t conn_id, std::string database,
                                                     int64_t scan_id) {
  auto progress =
      services_.jobs.Start(job_id, std::move(kind), conn_id, std::move(database), scan_id);
  if (!progress) {
    WriteError(res, 409, progress.error().message);
    return nullptr;
  }
  SetHeader(res, "X-Qelva-Job", (*progress)->JobId());
  return std::move(*progress);
}

ScanJob ScanEndpoints::makeScanJob(JobProgress& progress) {
  Settings& settings = services_.settings;
  return ScanJob(
      services_.store, settings.client(), [&settings] { return settings.model(); },
      ParseSampleMasking(settings.snapshot().SampleMaskLevel), &progress);
}

void ScanEndpoints::finishFailedJob(JobProgress& progress, const ScanFailure& failure, int status,
                                    httplib::Response& res) {
  const bool cancelled = failure.failure_class == ScanFailureClass::kCancelled;
  progress.Finish(cancelled ? JobState::kCancelled : JobState::kFailed, failure.message);
  if (cancelled) {
    writeJSON(res, 409, CancelledAnswer{true, kStructureCancelled});
  } else {
    WriteError(res, status, failure.message);
  }
}

void ScanEndpoints::reaskScan(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    WriteError(res, 405, "请使用 POST");
    return;
  }
  ReaskRequest request;
  ReadParams(req, ParamSource::kForm, request, kReaskRequestFields);
  auto stored = services_.store.ListScanSummaries(0);
  auto it = std::ranges::find_if(
      stored, [&request](const ScanRecord& s) { return s.ID == request.scan_id; });
  if (it == stored.end()) {
    WriteError(res, 404, "未找到");
    return;
  }
  const auto progress =
      startJob(request.job_id, res, "reask", it->ConnID, it->Database, request.scan_id);
  if (!progress) return;
  JobProgress& job_progress = *progress;
  const auto outcome = makeScanJob(job_progress).Reask(request.scan_id);
  if (!outcome) {
    const ScanFailure& failure = outcome.error();
    finishFailedJob(job_progress, failure,
                    failure.failure_class == ScanFailureClass::kNotFound ? 404 : 500, res);
    return;
  }
  job_progress.Finish(JobState::kDone);
  ReaskAnswer answer;
  if (outcome->meanings) {
    answer.ai = &*outcome->meanings;
  } else {
    answer.ai_error = outcome->meanings.error().message;
  }
  answer.asked = static_cast<int64_t>(outcome->schema.Tables.size());
  answer.scan_id = request.scan_id;
  writeJSON(res, outcome->meanings ? 200 : 206, answer);
}

}  // namespace qelva
