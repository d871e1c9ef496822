#include "scan/sql/postgres.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <libpq-fe.h>

#include "base/owner.h"
#include "scan/sql/row_builder.h"
#include "scan/sql/values.h"

namespace qelva::sql::detail {

namespace {

// Type OIDs of the built-in types (pg_type.dat).
constexpr uint32_t kBoolOid = 16;
constexpr uint32_t kByteaOid = 17;
constexpr uint32_t kCharOid = 18;  // the internal single-byte "char"
constexpr uint32_t kInt8Oid = 20;
constexpr uint32_t kInt2Oid = 21;
constexpr uint32_t kInt4Oid = 23;
constexpr uint32_t kTextOid = 25;
constexpr uint32_t kFloat4Oid = 700;
constexpr uint32_t kFloat8Oid = 701;
constexpr uint32_t kBpcharOid = 1042;
constexpr uint32_t kVarcharOid = 1043;
constexpr uint32_t kDateOid = 1082;
constexpr uint32_t kTimeOid = 1083;
constexpr uint32_t kTimestampOid = 1114;
constexpr uint32_t kTimestampTzOid = 1184;
constexpr uint32_t kTimeTzOid = 1266;

using ResultPtr = Owned<PGresult, PQclear>;
using PgBytes = Owned<unsigned char, PQfreemem>;

std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// A failed result's message: the server's primary message when it sent one.
Error ResultError(const PGresult* result, PGconn* conn) {
  if (result != nullptr) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
      return Error{primary};
    }
    std::string message = TrimEnd(PQresultErrorMessage(result));
    if (!message.empty()) return Error{std::move(message)};
  }
  return Error{TrimEnd(PQerrorMessage(conn))};
}

// A value in text form as the kind its type calls for: booleans, integers, floats and
// the character types as themselves; date and time types as points in time (a text
// such as "infinity" that is none stays bytes); bytea as its decoded bytes; every other
// type as the bytes of its text form. Nothing when the text does not fit its type.
std::optional<SampleValue> FromText(uint32_t oid, std::string_view text) {
  auto as_time = [&text](PgTimeKind kind) -> SampleValue {
    if (auto t = ParsePgTime(text, kind)) return *t;
    return Bytes{std::string(text)};
  };
  switch (oid) {
    case kBoolOid:
      if (text == "t") return SampleValue(true);
      if (text == "f") return SampleValue(false);
      return std::nullopt;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      return ValueOf(ParseInt64(text));
    case kFloat4Oid:
      return ValueOf(ParseFloat32(text));
    case kFloat8Oid:
      return ValueOf(ParseFloat64(text));
    case kCharOid:
    case kTextOid:
    case kBpcharOid:
    case kVarcharOid:
      return SampleValue(std::string(text));
    case kDateOid:
      return as_time(PgTimeKind::kDate);
    case kTimeOid:
      return as_time(PgTimeKind::kTime);
    case kTimeTzOid:
      return as_time(PgTimeKind::kTimeTz);
    case kTimestampOid:
      return as_time(PgTimeKind::kTimestamp);
    case kTimestampTzOid:
      return as_time(PgTimeKind::kTimestampTz);
    case kByteaOid: {
      size_t length = 0;
      PgBytes raw(PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(text).c_str()),
                                  &length));
      if (!raw) return std::nullopt;
      return SampleValue(Bytes{std::string(reinterpret_cast<const char*>(raw.get()), length)});
    }
    default:
      return SampleValue(Bytes{std::string(text)});
  }
}

Rows RowsOf(const PGresult* result) {
  const int ncols = PQnfields(result);
  const int nrows = PQntuples(result);
  std::vector<ColumnInfo> columns;
  columns.reserve(static_cast<size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    columns.push_back(ColumnInfo{PQfname(result, c), static_cast<uint32_t>(PQftype(result, c))});
  }
  RowBuilder rows(std::move(columns), static_cast<size_t>(nrows));
  for (int r = 0; r < nrows; ++r) {
    const auto value = [&](size_t i) -> std::optional<SampleValue> {
      const int c = static_cast<int>(i);
      if (PQgetisnull(result, r, c)) return std::monostate{};
      return FromText(rows.Columns()[i].type,
                      std::string_view(PQgetvalue(result, r, c),
                                       static_cast<size_t>(PQgetlength(result, r, c))));
    };
    if (!rows.AddRow(value)) break;
  }
  return std::move(rows).Finish();
}

}  // namespace

void ClosePg(pg_conn* conn) { PQfinish(conn); }

Result<PgSession> PgSession::Create(ConnectParams params) { return PgSession(std::move(params)); }

Status PgSession::Connect() {
  if (conn_) return {};
  // Each value goes to libpq as it is; the database name is never read as a connection
  // string (expand_dbname 0). TLS when the server offers it, without certificate checks.
  std::vector<const char*> keys = {
      "host", "port", "user", "password", "sslmode", "connect_timeout", "client_encoding"};
  std::vector<const char*> values = {params_.host.c_str(),
                                     params_.port.c_str(),
                                     params_.user.c_str(),
                                     params_.password.c_str(),
                                     "prefer",
                                     "10",
                                     "UTF8"};
  if (!params_.database.empty()) {
    keys.push_back("dbname");
    values.push_back(params_.database.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Connection conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn) return Fail("postgres: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) return Fail(TrimEnd(PQerrorMessage(conn.get())));
  // Dates and times are read in ISO style.
  const char* style = PQparameterStatus(conn.get(), "DateStyle");
  if (style == nullptr || std::string_view(style).substr(0, 3) != "ISO") {
    ResultPtr set(PQexec(conn.get(), "SET DateStyle TO ISO"));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
      return std::unexpected(ResultError(set.get(), conn.get()));
    }
  }
  conn_ = std::move(conn);
  prepared_.clear();
  return {};
}

void PgSession::Close() {
  conn_.reset();
  prepared_.clear();
}

void PgSession::DropIfBroken() {
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_BAD) Close();
}

Status PgSession::Ping() {
  if (auto s = Connect(); !s) return s;
  ResultPtr result(PQexec(conn_.get(), ""));
  if (PQresultStatus(result.get()) != PGRES_EMPTY_QUERY) {
    Error error = ResultError(result.get(), conn_.get());
    DropIfBroken();
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Rows> PgSession::Query(std::string_view sql, std::span<const std::string> params) {
  if (auto s = Connect(); !s) return std::unexpected(s.error());
  for (const auto& p : params) {
    if (p.find('\0') != std::string::npos) {
      return Fail("postgres: a parameter holds a NUL character");
    }
  }
  ResultPtr result;
  if (params.empty()) {
    // The extended protocol: one statement only.
    result.reset(PQexecParams(conn_.get(), std::string(sql).c_str(), 0, nullptr, nullptr, nullptr,
                              nullptr, 0));
  } else {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
      std::string name = "qelva_" + std::to_string(prepared_.size() + 1);
      ResultPtr prepared(PQprepare(conn_.get(), name.c_str(), std::string(sql).c_str(),
                                   static_cast<int>(params.size()), nullptr));
      if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        Error error = ResultError(prepared.get(), conn_.get());
        DropIfBroken();
        return std::unexpected(std::move(error));
      }
      found = prepared_.emplace(std::string(sql), std::move(name)).first;
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    result.reset(PQexecPrepared(conn_.get(), found->second.c_str(), static_cast<int>(params.size()),
                                values.data(), nullptr, nullptr, 0));
  }
  switch (PQresultStatus(result.get())) {
    case PGRES_TUPLES_OK:
      return RowsOf(result.get());
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return Rows();
    default: {
      Error error = ResultError(result.get(), conn_.get());
      DropIfBroken();
      return std::unexpected(std::move(error));
    }
  }
}

// The statements go out in a pipeline, a sync after each, so that a failing one aborts
// only itself. They are sent a chunk at a time and the chunk's answers read before the
// next: what a chunk sends stays well within the socket buffers, so the server is never
// blocked writing answers while the client is blocked sending.
std::vector<Result<Rows>> PgSession::QueryEach(std::span<const std::string> statements) {
  constexpr size_t kChunk = 256;
  std::vector<Result<Rows>> answers(statements.size());
  size_t done = 0;  // statements answered
  auto fail_rest = [&](const Error& error) {
    for (; done < statements.size(); ++done) answers[done] = std::unexpected(error);
    return std::move(answers);
  };
  if (auto s = Connect(); !s) return fail_rest(s.error());

  while (done < statements.size()) {
    PGconn* conn = conn_.get();
    if (PQenterPipelineMode(conn) != 1) {
      Error error{TrimEnd(PQerrorMessage(conn))};
      Close();
      return fail_rest(error);
    }
    const size_t end = std::min(statements.size(), done + kChunk);
    // Which statements of the chunk went out; one holding a NUL character fails alone.
    std::vector<size_t> sent;
    for (size_t i = done; i < end; ++i) {
      const std::string& sql = statements[i];
      if (sql.find('\0') != std::string::npos) {
        answers[i] = std::unexpected(Error{"postgres: the statement holds a NUL character"});
        continue;
      }
      if (PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
          PQpipelineSync(conn) != 1) {
        Error error{TrimEnd(PQerrorMessage(conn))};
        Close();
        done = sent.empty() ? done : sent.front();
        return fail_rest(error);
      }
      sent.push_back(i);
    }
    // Each statement answers with its result (or its error), the end of its results and
    // its sync.
    for (size_t i : sent) {
      std::optional<Result<Rows>> answer;
      for (;;) {
        ResultPtr result(PQgetResult(conn));
        if (!result) {
          if (PQstatus(conn) == CONNECTION_BAD) break;
          continue;  // the end of the statement's results
        }
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_SYNC) break;
        if (answer) continue;
        if (status == PGRES_TUPLES_OK) {
          answer = RowsOf(result.get());
        } else if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
          answer = Rows();
        } else {
          answer = std::unexpected(ResultError(result.get(), conn));
        }
      }
      if (PQstatus(conn) == CONNECTION_BAD) {
        Error error{TrimEnd(PQerrorMessage(conn))};
        Close();
        done = i;
        return fail_rest(error);
      }
      answers[i] = answer ? std::move(*answer) : Rows();
    }
    done = end;
    if (PQexitPipelineMode(conn) != 1) {
      Error error{TrimEnd(PQerrorMessage(conn))};
      Close();
      return fail_rest(error);
    }
  }
  return answers;
}

}  // namespace qelva::sql::detail
