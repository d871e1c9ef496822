#include "scan/sql/mysql.h"

#include <errmsg.h>
#include <mysql.h>

#include <mutex>
#include <vector>

#include "base/owner.h"
#include "scan/sql/row_builder.h"
#include "scan/sql/values.h"

namespace qelva::sql::detail {

namespace {

constexpr unsigned kConnectTimeoutSeconds = 10;

void InitLibraryOnce() {
  // mysql_init would do this itself, but not safely on several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

using ResultPtr = Owned<MYSQL_RES, mysql_free_result>;
// A statement's buffered rows (not the statement itself), freed on every path out of a
// query.
using StmtRows = Owned<MYSQL_STMT, mysql_stmt_free_result>;

// A value in the text form the server sends, as the kind its column type calls for:
// integer and floating-point types as numbers, DATE, DATETIME and TIMESTAMP as local
// times, every other type as bytes. Nothing when the text does not fit its type.
std::optional<SampleValue> FromText(const MYSQL_FIELD& field, std::string_view text) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      return ValueOf(ParseInt64(text));
    case MYSQL_TYPE_LONGLONG:
      if (field.flags & UNSIGNED_FLAG) return ValueOf(ParseUint64(text));
      return ValueOf(ParseInt64(text));
    case MYSQL_TYPE_FLOAT:
      return ValueOf(ParseFloat32(text));
    case MYSQL_TYPE_DOUBLE:
      return ValueOf(ParseFloat64(text));
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ValueOf(ParseMySqlDateTime(text));
    default:
      return SampleValue(Bytes{std::string(text)});
  }
}

// One cell: SQL NULL, or the text the server sent as the kind its column calls for.
std::optional<SampleValue> CellValue(const MYSQL_FIELD& field, bool null, const char* data,
                                     unsigned long length) {
  if (null) return std::monostate{};
  return FromText(field, std::string_view(data, length));
}

// The result columns of a prepared statement, each bound in its text form to a buffer
// that grows when a value is longer than it.
class TextBuffers final {
 public:
  explicit TextBuffers(unsigned ncols)
      : buffers_(ncols, std::string(64, '\0')),
        lengths_(ncols),
        nulls_(ncols),
        truncated_(ncols),
        binds_(ncols) {
    for (unsigned i = 0; i < ncols; ++i) Bind(i);
  }

  MYSQL_BIND* Binds() { return binds_.data(); }
  bool IsNull(size_t i) const { return nulls_[i] != 0; }
  const char* Data(size_t i) const { return buffers_[i].data(); }
  unsigned long Length(size_t i) const { return lengths_[i]; }

  // After a fetch that cut values short: grows their buffers and fetches them again
  // whole. False when the driver refuses (its error is on the statement).
  [[nodiscard]] bool FetchTruncated(MYSQL_STMT* stmt) {
    bool rebind = false;
    for (unsigned i = 0; i < buffers_.size(); ++i) {
      if (nulls_[i] || lengths_[i] <= buffers_[i].size()) continue;
      buffers_[i].resize(lengths_[i]);
      Bind(i);
      rebind = true;
      if (mysql_stmt_fetch_column(stmt, &binds_[i], i, 0) != 0) return false;
    }
    return !rebind || mysql_stmt_bind_result(stmt, binds_.data()) == 0;
  }

 private:
  void Bind(unsigned i) {
    binds_[i] = MYSQL_BIND{};
    binds_[i].buffer_type = MYSQL_TYPE_STRING;
    binds_[i].buffer = buffers_[i].data();
    binds_[i].buffer_length = buffers_[i].size();
    binds_[i].length = &lengths_[i];
    binds_[i].is_null = &nulls_[i];
    binds_[i].error = &truncated_[i];
  }

  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_, truncated_;
  std::vector<MYSQL_BIND> binds_;
};

std::vector<ColumnInfo> ColumnsOf(const MYSQL_FIELD* fields, unsigned count) {
  std::vector<ColumnInfo> columns;
  columns.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    columns.push_back(ColumnInfo{std::string(fields[i].name, fields[i].name_length),
                                 static_cast<uint32_t>(fields[i].type)});
  }
  return columns;
}

bool IsConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED;
}

}  // namespace

void CloseMysql(st_mysql* mysql) { mysql_close(mysql); }
void CloseStatement(st_mysql_stmt* stmt) { mysql_stmt_close(stmt); }

Result<MySqlSession> MySqlSession::Create(ConnectParams params) {
  unsigned port = 0;
  if (!params.port.empty()) {
    auto parsed = ParseUint64(params.port);
    if (!parsed || *parsed > 65535) {
      return Fail("invalid port \"" + params.port + "\": not a number from 0 to 65535");
    }
    port = static_cast<unsigned>(*parsed);
  }
  return MySqlSession(std::move(params), port);
}

Status MySqlSession::Connect() {
  if (mysql_ && !lost_) return {};
  Close();
  InitLibraryOnce();
  Connection mysql(mysql_init(nullptr));
  if (!mysql) return Fail("mysql: out of memory");
  MYSQL* m = mysql.get();

  const unsigned timeout = kConnectTimeoutSeconds;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;  // never the local socket, even for localhost
  const unsigned no = 0;
  const my_bool off = 0;
  // TLS whenever the server offers it, without certificate checks, so self-signed servers
  // connect; a server without TLS is used over plain TCP.
  const my_bool use_tls = 1;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &use_tls);

  const std::string& db = params_.database;
  if (mysql_real_connect(m, params_.host.c_str(), params_.user.c_str(), params_.password.c_str(),
                         db.empty() ? nullptr : db.c_str(), port_, nullptr, 0) == nullptr) {
    return Fail(mysql_error(m));
  }
  mysql_ = std::move(mysql);
  return {};
}

void MySqlSession::Close() {
  statements_.clear();
  mysql_.reset();
  lost_ = false;
}

Error MySqlSession::TakeError() {
  if (IsConnectionLost(mysql_errno(mysql_.get()))) lost_ = true;
  return Error{mysql_error(mysql_.get())};
}

Error MySqlSession::TakeError(st_mysql_stmt* stmt) {
  if (IsConnectionLost(mysql_stmt_errno(stmt))) lost_ = true;
  return Error{mysql_stmt_error(stmt)};
}

Status MySqlSession::Ping() {
  if (auto s = Connect(); !s) return s;
  if (mysql_ping(mysql_.get()) != 0) return std::unexpected(TakeError());
  return {};
}

Result<Rows> MySqlSession::Query(std::string_view sql, std::span<const std::string> params) {
  if (auto s = Connect(); !s) return std::unexpected(s.error());
  if (params.empty()) return QueryText(sql);
  return QueryPrepared(sql, params);
}

Result<Rows> MySqlSession::QueryText(std::string_view sql) {
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
    return std::unexpected(TakeError());
  }
  return StoredRows();
}

Result<Rows> MySqlSession::StoredRows() {
  MYSQL* m = mysql_.get();
  ResultPtr result(mysql_store_result(m));
  if (!result) {
    if (mysql_field_count(m) == 0) return Rows();  // a statement without a result set
    return std::unexpected(TakeError());
  }
  const unsigned ncols = mysql_num_fields(result.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  RowBuilder rows(ColumnsOf(fields, ncols), mysql_num_rows(result.get()));
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    const auto value = [&](size_t i) {
      return CellValue(fields[i], row[i] == nullptr, row[i], lengths[i]);
    };
    if (!rows.AddRow(value)) break;
  }
  return std::move(rows).Finish();
}

Result<Rows> MySqlSession::QueryPrepared(std::string_view sql,
                                         std::span<const std::string> params) {
  auto stmt = PreparedStatement(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto executed = Execute(sql, *stmt, params); !executed) {
    return std::unexpected(executed.error());
  }
  const StmtRows stored_rows(*stmt);
  return FetchedRows(*stmt);
}

Result<MYSQL_STMT*> MySqlSession::PreparedStatement(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    Statement stmt(mysql_stmt_init(mysql_.get()));
    if (!stmt) return std::unexpected(TakeError());
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
      return std::unexpected(TakeError(stmt.get()));
    }
    found = statements_.emplace(std::string(sql), std::move(stmt)).first;
  }
  return found->second.get();
}

Status MySqlSession::Execute(std::string_view sql, MYSQL_STMT* stmt,
                             std::span<const std::string> params) {
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return Fail("mysql: the statement takes " + std::to_string(mysql_stmt_param_count(stmt)) +
                " parameters, " + std::to_string(params.size()) + " given");
  }
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> in_lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    in_lengths[i] = params[i].size();
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(params[i].data());
    in[i].buffer_length = params[i].size();
    in[i].length = &in_lengths[i];
  }
  if (mysql_stmt_bind_param(stmt, in.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
    Error error = TakeError(stmt);
    statements_.erase(statements_.find(sql));  // prepared anew next time
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Rows> MySqlSession::FetchedRows(MYSQL_STMT* stmt) {
  ResultPtr meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return Rows();  // a statement without a result set
  const unsigned ncols = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  if (mysql_stmt_store_result(stmt) != 0) return std::unexpected(TakeError(stmt));

  TextBuffers buffers(ncols);
  if (ncols > 0 && mysql_stmt_bind_result(stmt, buffers.Binds()) != 0) {
    return std::unexpected(TakeError(stmt));
  }
  RowBuilder rows(ColumnsOf(fields, ncols), mysql_stmt_num_rows(stmt));
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA || rc == 1) break;  // an error ends the rows like their end
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (auto grown = buffers.FetchTruncated(stmt); !grown) {
        return std::unexpected(TakeError(stmt));
      }
    }
    const auto value = [&](size_t i) {
      return CellValue(fields[i], buffers.IsNull(i), buffers.Data(i), buffers.Length(i));
    };
    if (!rows.AddRow(value)) break;
  }
  return std::move(rows).Finish();
}

// The statements go out as multi-statement batches of a bounded size, with multiple
// statements allowed only for as long as they run. The server stops a batch at its first
// failing statement: that one fails alone and the batch is sent again from the next.
std::vector<Result<Rows>> MySqlSession::QueryEach(std::span<const std::string> statements) {
  constexpr size_t kChunkBytes = 256 * 1024;
  std::vector<Result<Rows>> answers(statements.size());
  size_t done = 0;  // statements answered
  auto fail_rest = [&](const Error& error) {
    for (; done < statements.size(); ++done) answers[done] = std::unexpected(error);
    return std::move(answers);
  };
  if (statements.empty()) return answers;
  if (auto s = Connect(); !s) return fail_rest(s.error());
  MYSQL* m = mysql_.get();
  if (mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
    return fail_rest(TakeError());
  }

  while (done < statements.size()) {
    std::string batch;
    size_t end = done;
    while (end < statements.size() && (end == done || batch.size() < kChunkBytes)) {
      if (end > done) batch += ";\n";
      batch += statements[end++];
    }
    // Answers in order: the first from the query, the others from each next result.
    bool failed = mysql_real_query(m, batch.data(), batch.size()) != 0;
    while (!failed) {
      answers[done++] = StoredRows();
      const int next = mysql_next_result(m);
      if (next < 0) break;  // the batch's last answer
      failed = next > 0;
    }
    if (failed) {
      answers[done] = std::unexpected(TakeError());
      if (lost_) return fail_rest(answers[done].error());
      ++done;
    } else if (done != end) {
      return fail_rest(Error{"mysql: the batch ended after " + std::to_string(done) + " of " +
                             std::to_string(end) + " statements"});
    }
  }
  if (mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
    Close();  // the answers stand; the connection is not trusted further
  }
  return answers;
}

}  // namespace qelva::sql::detail
