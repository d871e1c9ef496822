#include "scan/sql/sqlserver.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/owner.h"
#include "scan/sql/row_builder.h"
#include "scan/sql/values.h"

#if __has_include(<sybdb.h>)
#include <sybdb.h>
#include <sybfront.h>
#define QELVA_HAVE_FREETDS 1
#endif

namespace qelva::sql::detail {

Result<std::string> NameParameters(std::string_view sql, std::span<const std::string> params) {
  std::string out;
  out.reserve(sql.size() + 8 * params.size());
  size_t markers = 0;
  size_t i = 0;
  // Copies from `i` through the first `close` (or to the end) and moves past it.
  auto copy_through = [&](std::string_view close) {
    const size_t end = sql.find(close, i);
    const size_t stop = end == std::string_view::npos ? sql.size() : end + close.size();
    out.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '[') {
      // A doubled closing character stays inside the literal or name.
      const char close = c == '[' ? ']' : c;
      out += c;
      ++i;
      for (;;) {
        copy_through(std::string_view(&close, 1));
        if (i >= sql.size() || sql[i] != close) break;
        out += close;
        ++i;
      }
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copy_through("\n");
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      out += "/*";
      i += 2;
      copy_through("*/");
    } else if (c == '?') {
      if (markers < params.size()) {
        out += params[markers].empty() ? "N''" : "@p" + std::to_string(markers + 1);
      }
      ++markers;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  if (markers != params.size()) {
    return Fail("sqlserver: the statement has " + std::to_string(markers) +
                " parameter markers but " + std::to_string(params.size()) + " values were given");
  }
  return out;
}

#ifdef QELVA_HAVE_FREETDS

namespace {

constexpr int kLoginTimeoutSeconds = 10;
// The largest text size the server takes: values arrive whole.
constexpr const char* kWholeValues = "SET TEXTSIZE 2147483647";

// Type codes that sybdb.h leaves out.
constexpr int kSybUnique = 36;  // uniqueidentifier
constexpr int kXSybVarBinary = 165;
constexpr int kXSybVarChar = 167;
constexpr int kXSybBinary = 173;
constexpr int kXSybChar = 175;
constexpr int kXSybNVarChar = 231;
constexpr int kXSybNChar = 239;
constexpr int kSybVariant = 98;  // sql_variant
constexpr int kSybMsUdt = 240;   // CLR types: geography, geometry, hierarchyid, a user's own
constexpr int kSybMsXml = 241;

// The first diagnostics that db-lib reports while one call of a session runs on this
// thread: a server error (severity above 10) and a library error.
struct Diagnostics {
  std::string server;
  std::string library;
};
thread_local Diagnostics* current_diagnostics = nullptr;

// Collects the diagnostics of one session call; the error of a failed call is the
// server's message when there is one, else the library's.
class Capture final {
 public:
  Capture() : outer_(current_diagnostics) { current_diagnostics = &mine_; }
  ~Capture() { current_diagnostics = outer_; }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool HasServerError() const { return !mine_.server.empty(); }
  Error Take(std::string_view fallback) {
    std::string text = !mine_.server.empty()    ? std::move(mine_.server)
                       : !mine_.library.empty() ? std::move(mine_.library)
                                                : std::string(fallback);
    mine_ = {};
    return Error{std::move(text)};
  }

 private:
  Diagnostics* outer_;
  Diagnostics mine_;
};

int OnLibraryError(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  // SYBESMSG only points at the server messages, which arrive on their own.
  if (current_diagnostics != nullptr && dberr != SYBESMSG && current_diagnostics->library.empty() &&
      dberrstr != nullptr) {
    std::string text = dberrstr;
    // A time-out carries a stale system error ("Operation now in progress").
    if (dberr != SYBETIME && oserr != DBNOERR && oserr != 0 && oserrstr != nullptr &&
        *oserrstr != '\0') {
      text += " (";
      text += oserrstr;
      text += ")";
    }
    current_diagnostics->library = std::move(text);
  }
  // Never INT_EXIT: the library would end the process. Cancelling also ends a login
  // that has run out of time.
  return INT_CANCEL;
}

int OnServerMessage(DBPROCESS*, DBINT, int, int severity, char* text, char*, char*, int) {
  // Severity 10 and below are informational ("Changed database context to ...").
  if (current_diagnostics != nullptr && severity > 10 && current_diagnostics->server.empty() &&
      text != nullptr) {
    current_diagnostics->server = text;
  }
  return 0;
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(OnLibraryError);
    dbmsghandle(OnServerMessage);
    // Process-wide in db-lib; every SQL Server connection uses the same time-out.
    dbsetlogintime(kLoginTimeoutSeconds);
  });
}

using Login = Owned<LOGINREC, dbloginfree>;

// Seconds and nanoseconds since 1970 of a day count since 1900-01-01 plus a time of day.
Timestamp FromDays1900(int64_t days, int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  const int64_t unix_days = DaysFromCivil(1900, 1, 1) + days;
  return Timestamp{unix_days * 86400 + seconds, nanos, offset_seconds};
}

// "-123.4567": money is an integer count of ten-thousandths.
std::string MoneyText(int64_t units) {
  const bool negative = units < 0;
  const uint64_t magnitude =
      negative ? ~static_cast<uint64_t>(units) + 1 : static_cast<uint64_t>(units);
  std::string fraction = std::to_string(magnitude % 10000);
  fraction.insert(0, 4 - fraction.size(), '0');
  return (negative ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction;
}

// The value's text as db-lib writes it, converted into a buffer sized from the value and
// never written past; nothing when it does not convert or would not fit.
std::optional<std::string> ConvertedText(DBPROCESS* proc, int type, const BYTE* data,
                                         DBINT length) {
  if (length < 0) return std::nullopt;
  // The longest text form of a value of `length` bytes: binary bytes double in hex, and
  // numbers, money and dates stay well within the margin.
  const size_t room = 2 * static_cast<size_t>(length) + 64;
  if (room > static_cast<size_t>(std::numeric_limits<DBINT>::max())) return std::nullopt;
  std::string text(room, '\0');
  // Given a length, db-lib fails rather than write past it, and pads the rest with blanks.
  const DBINT n = dbconvert(proc, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(text.data()),
                            static_cast<DBINT>(room));
  if (n < 0 || static_cast<size_t>(n) > room) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// The value's own bytes.
Bytes RawBytes(const BYTE* data, DBINT length) {
  return Bytes{std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))};
}

// ---- Decoding a value -------------------------------------------------------------------
// Every read is bounded by the length db-lib gives for the value: a fixed-size type whose
// value has another length, or a text form that does not convert, gives the value's own
// bytes.

// One column value of the current row as db-lib holds it.
struct RawValue {
  DBPROCESS* proc;
  int type;
  const BYTE* data;
  DBINT length;  // at least 0
};

// The value's own bytes.
SampleValue OwnBytes(const RawValue& v) { return RawBytes(v.data, v.length); }

// The value as a T when it is exactly one.
template <class T>
std::optional<T> Fixed(const RawValue& v) {
  if (static_cast<size_t>(v.length) != sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, v.data, sizeof out);
  return out;
}

// One decoder per byte layout, each named after the layout it reads.

template <class T>
SampleValue Integer(const RawValue& v) {
  if (auto n = Fixed<T>(v)) return int64_t{*n};
  return OwnBytes(v);
}

// A nullable integer column: its width is the value's length.
SampleValue IntegerN(const RawValue& v) {
  switch (v.length) {
    case 1:
      return Integer<DBTINYINT>(v);
    case 2:
      return Integer<DBSMALLINT>(v);
    case 4:
      return Integer<DBINT>(v);
    default:
      return Integer<DBBIGINT>(v);
  }
}

SampleValue Bit(const RawValue& v) {
  if (v.length != 1) return OwnBytes(v);
  return *v.data != 0;
}

template <class T>
SampleValue Real(const RawValue& v) {
  if (auto x = Fixed<T>(v)) return *x;
  return OwnBytes(v);
}

SampleValue RealN(const RawValue& v) { return v.length == 4 ? Real<DBREAL>(v) : Real<DBFLT8>(v); }

// smallmoney: a 32-bit count of ten-thousandths, as the bytes of its decimal text.
SampleValue Money4(const RawValue& v) {
  if (auto m = Fixed<DBMONEY4>(v)) return Bytes{MoneyText(m->mny4)};
  return OwnBytes(v);
}

// money: a 64-bit count of ten-thousandths in two halves, high first.
SampleValue Money8(const RawValue& v) {
  const auto m = Fixed<DBMONEY>(v);
  if (!m) return OwnBytes(v);
  return Bytes{MoneyText(static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(m->mnyhigh)) << 32) | m->mnylow))};
}

SampleValue MoneyN(const RawValue& v) { return v.length == 4 ? Money4(v) : Money8(v); }

// smalldatetime: days since 1900 and minutes of the day.
SampleValue DateTime4(const RawValue& v) {
  if (auto t = Fixed<DBDATETIME4>(v)) return FromDays1900(t->days, int64_t{t->minutes} * 60, 0, 0);
  return OwnBytes(v);
}

// datetime: days since 1900 and the time of day in 1/300 seconds.
SampleValue DateTime8(const RawValue& v) {
  const auto t = Fixed<DBDATETIME>(v);
  if (!t) return OwnBytes(v);
  return FromDays1900(t->dtdays, t->dttime / 300,
                      static_cast<int32_t>(int64_t{t->dttime % 300} * 1'000'000'000 / 300), 0);
}

SampleValue DateTimeN(const RawValue& v) { return v.length == 4 ? DateTime4(v) : DateTime8(v); }

// date, time, datetime2 and datetimeoffset, which db-lib gives in one layout: a day
// count, 100-nanosecond ticks since midnight and an offset in minutes, each where the
// type has it. A datetimeoffset's date and time are in UTC; the offset only shows them.
SampleValue DateTimeAll(const RawValue& v) {
  const auto t = Fixed<DBDATETIMEALL>(v);
  if (!t) return OwnBytes(v);
  // A time of day alone falls on 0001-01-01.
  const int64_t days = t->has_date ? t->date : DaysFromCivil(1, 1, 1) - DaysFromCivil(1900, 1, 1);
  const auto ticks = static_cast<int64_t>(t->time);
  const int32_t offset = t->has_offset ? int32_t{t->offset} * 60 : 0;
  return FromDays1900(days, ticks / 10'000'000, static_cast<int32_t>(ticks % 10'000'000) * 100,
                      offset);
}

SampleValue Text(const RawValue& v) {
  return std::string(reinterpret_cast<const char*>(v.data), static_cast<size_t>(v.length));
}

// The bytes of the text db-lib writes for the value (decimal and numeric, whose length
// db-lib reports wrongly, and every type without a decoder of its own).
SampleValue ConvertedBytes(const RawValue& v) {
  if (auto text = ConvertedText(v.proc, v.type, v.data, v.length)) return Bytes{std::move(*text)};
  return OwnBytes(v);
}

using Decoder = SampleValue (*)(const RawValue&);

// The decoder of each type code: integers, bit, floats, the character types and xml as
// themselves; date and time types as points in time (datetimeoffset keeping its offset,
// the others as UTC wall clocks); decimal, numeric and money types as the bytes of their
// decimal text; binary types, uniqueidentifier and CLR types (geography, geometry,
// hierarchyid, a user's own) as their bytes; sql_variant as the bytes of the value it
// holds (db-lib tells not which type that is).
constexpr std::pair<int, Decoder> kDecoders[] = {
    {SYBINT1, Integer<DBTINYINT>},
    {SYBINT2, Integer<DBSMALLINT>},
    {SYBINT4, Integer<DBINT>},
    {SYBINT8, Integer<DBBIGINT>},
    {SYBINTN, IntegerN},
    {SYBBIT, Bit},
    {SYBBITN, Bit},
    {SYBREAL, Real<DBREAL>},
    {SYBFLT8, Real<DBFLT8>},
    {SYBFLTN, RealN},
    {SYBMONEY4, Money4},
    {SYBMONEY, MoneyN},
    {SYBMONEYN, MoneyN},
    {SYBDECIMAL, ConvertedBytes},
    {SYBNUMERIC, ConvertedBytes},
    {SYBCHAR, Text},
    {SYBVARCHAR, Text},
    {SYBTEXT, Text},
    {SYBNTEXT, Text},
    {SYBNVARCHAR, Text},
    {kXSybChar, Text},
    {kXSybVarChar, Text},
    {kXSybNChar, Text},
    {kXSybNVarChar, Text},
    {kSybMsXml, Text},
    {SYBBINARY, OwnBytes},
    {SYBVARBINARY, OwnBytes},
    {SYBIMAGE, OwnBytes},
    {kXSybBinary, OwnBytes},
    {kXSybVarBinary, OwnBytes},
    {kSybUnique, OwnBytes},
    {kSybMsUdt, OwnBytes},
    {kSybVariant, OwnBytes},
    {SYBDATETIME4, DateTime4},
    {SYBDATETIME, DateTimeN},
    {SYBDATETIMN, DateTimeN},
    {SYBMSDATE, DateTimeAll},
    {SYBMSTIME, DateTimeAll},
    {SYBMSDATETIME2, DateTimeAll},
    {SYBMSDATETIMEOFFSET, DateTimeAll},
};

// kDecoders indexed by type code (db-lib's codes are below 256); the other codes convert.
constexpr auto kDecoderOf = [] {
  std::array<Decoder, 256> by_code{};
  by_code.fill(ConvertedBytes);
  for (const auto& [code, decoder] : kDecoders) by_code[static_cast<size_t>(code)] = decoder;
  return by_code;
}();

// One column value of the current row, as the kind its type calls for (see kDecoders).
SampleValue ReadValue(DBPROCESS* proc, int column) {
  const BYTE* data = dbdata(proc, column);
  const DBINT length = dbdatlen(proc, column);
  if (data == nullptr || length < 0) return std::monostate{};
  const int type = dbcoltype(proc, column);
  const Decoder decode = type >= 0 && static_cast<size_t>(type) < kDecoderOf.size()
                             ? kDecoderOf[static_cast<size_t>(type)]
                             : ConvertedBytes;
  return decode(RawValue{proc, type, data, length});
}

// The rows of the current result set. A row the library cannot deliver ends the rows;
// the rows before it are kept.
Rows ReadRows(DBPROCESS* proc) {
  const int ncols = dbnumcols(proc);
  std::vector<ColumnInfo> columns;
  columns.reserve(static_cast<size_t>(ncols));
  for (int c = 1; c <= ncols; ++c) {
    const char* name = dbcolname(proc, c);
    columns.push_back(
        ColumnInfo{name != nullptr ? name : "", static_cast<uint32_t>(dbcoltype(proc, c))});
  }
  RowBuilder rows(std::move(columns), 0);
  const auto value = [proc](size_t i) -> std::optional<SampleValue> {
    return ReadValue(proc, static_cast<int>(i) + 1);
  };
  for (;;) {
    const STATUS status = dbnextrow(proc);
    if (status == NO_MORE_ROWS) break;
    if (status == FAIL || status == BUF_FULL) {
      if (!dbdead(proc)) dbcancel(proc);
      break;
    }
    if (status != REG_ROW) continue;  // a compute row
    if (!rows.AddRow(value)) break;
  }
  return std::move(rows).Finish();
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

void CloseProc(tds_dblib_dbprocess* proc) { dbclose(proc); }

Result<SqlServerSession> SqlServerSession::Create(ConnectParams params) {
  if (!params.port.empty()) {
    unsigned port = 0;
    const char* end = params.port.data() + params.port.size();
    auto [ptr, ec] = std::from_chars(params.port.data(), end, port);
    if (ec != std::errc() || ptr != end || port == 0 || port > 65535) {
      return Fail("invalid port \"" + params.port + "\": not a number from 1 to 65535");
    }
  }
  return SqlServerSession(std::move(params));
}

Status SqlServerSession::Connect() {
  if (proc_ && !dbdead(proc_.get())) return {};
  proc_.reset();
  InitLibraryOnce();
  Capture capture;
  Login login(dblogin());
  if (!login) return Fail("sqlserver: out of memory");
  // Each value goes to the login record as it is; nothing is composed into a string the
  // library would parse, except the server address below.
  if (DBSETLUSER(login.get(), params_.user.c_str()) == FAIL ||
      DBSETLPWD(login.get(), params_.password.c_str()) == FAIL ||
      DBSETLAPP(login.get(), "qelva") == FAIL || DBSETLCHARSET(login.get(), "UTF-8") == FAIL ||
      // 7.3 and later deliver the date and time types as such rather than as text.
      DBSETLVERSION(login.get(), DBVERSION_74) == FAIL ||
      (!params_.database.empty() && DBSETLDBNAME(login.get(), params_.database.c_str()) == FAIL)) {
    return std::unexpected(capture.Take("sqlserver: a login value is too long"));
  }
  // "host:port", an IPv6 address in brackets; without a port the library's default.
  std::string server =
      params_.host.find(':') != std::string::npos ? "[" + params_.host + "]" : params_.host;
  if (!params_.port.empty()) server += ":" + params_.port;
  DBPROCESS* proc = dbopen(login.get(), server.c_str());
  if (proc == nullptr) {
    return std::unexpected(capture.Take("sqlserver: cannot connect to " + server));
  }
  proc_.reset(proc);
  // Until told otherwise the server cuts (max), text, ntext and image values at its
  // default text size (4 KB), and db-lib asks for nothing. Every new connection, also one
  // made afresh after a loss, asks for whole values before its first statement.
  auto unset = [&] {
    Error error = capture.Take("sqlserver: the text size could not be set");
    proc_.reset();
    return std::unexpected(std::move(error));
  };
  if (dbcmd(proc, kWholeValues) == FAIL || dbsqlexec(proc) == FAIL) return unset();
  for (RETCODE result; (result = dbresults(proc)) != NO_MORE_RESULTS;) {
    if (result == FAIL || dbdead(proc)) return unset();
    dbcanquery(proc);
  }
  return {};
}

void SqlServerSession::Close() { proc_.reset(); }

Status SqlServerSession::Ping() {
  auto rows = Query("SELECT 1", {});
  if (!rows) return std::unexpected(rows.error());
  return {};
}

Result<Rows> SqlServerSession::Query(std::string_view sql, std::span<const std::string> params) {
  if (HoldsNul(sql)) return Fail("sqlserver: the statement holds a NUL character");
  for (const auto& p : params) {
    if (HoldsNul(p)) return Fail("sqlserver: a parameter holds a NUL character");
  }
  auto text = NameParameters(sql, params);
  if (!text) return std::unexpected(text.error());
  if (auto s = Connect(); !s) return std::unexpected(s.error());

  Capture capture;
  DBPROCESS* proc = proc_.get();
  // The declaration and values of the parameters that travel (empty ones are literals).
  std::string declaration;
  std::vector<std::pair<std::string, const std::string*>> bound;
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].empty()) continue;
    std::string name = "@p" + std::to_string(i + 1);
    declaration += (declaration.empty() ? "" : ",") + name + " nvarchar(max)";
    bound.emplace_back(std::move(name), &params[i]);
  }
  auto as_bytes = [](const std::string& s) {
    return reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  };
  auto as_length = [](const std::string& s) { return static_cast<DBINT>(s.size()); };
  RETCODE sent = FAIL;
  if (bound.empty()) {
    if (dbcmd(proc, text->c_str()) == SUCCEED) sent = dbsqlexec(proc);
  } else if (dbrpcinit(proc, "sp_executesql", 0) == SUCCEED) {
    // Character values go out as nvarchar over TDS 7, converted from UTF-8.
    bool ok = dbrpcparam(proc, "@stmt", 0, SYBVARCHAR, -1, as_length(*text), as_bytes(*text)) ==
                  SUCCEED &&
              dbrpcparam(proc, "@params", 0, SYBVARCHAR, -1, as_length(declaration),
                         as_bytes(declaration)) == SUCCEED;
    for (const auto& [name, value] : bound) {
      ok = ok && dbrpcparam(proc, name.c_str(), 0, SYBVARCHAR, -1, as_length(*value),
                            as_bytes(*value)) == SUCCEED;
    }
    if (ok && dbrpcsend(proc) == SUCCEED) {
      sent = dbsqlok(proc);
    } else {
      dbrpcinit(proc, "", DBRPCRESET);
    }
  }
  if (sent == FAIL) {
    Error error = capture.Take("sqlserver: the statement could not be sent");
    if (dbdead(proc)) {
      Close();
    } else {
      dbcancel(proc);
    }
    return std::unexpected(std::move(error));
  }

  // The first result set with columns is the answer; every result is read to its end so
  // the connection is free for the next statement.
  std::optional<Rows> answer;
  bool failed = false;
  for (;;) {
    const RETCODE result = dbresults(proc);
    if (result == NO_MORE_RESULTS) break;
    if (result == FAIL) {
      if (!answer) failed = true;
      if (dbdead(proc)) break;
      continue;
    }
    if (!answer && dbnumcols(proc) > 0) {
      answer = ReadRows(proc);
    } else {
      dbcanquery(proc);
    }
    if (dbdead(proc)) break;
  }
  if (dbdead(proc)) Close();
  if (failed || (!answer && capture.HasServerError())) {
    return std::unexpected(capture.Take("sqlserver: the statement failed"));
  }
  return answer ? std::move(*answer) : Rows();
}

// The statements go out as batches of a bounded size, each statement on a line of its
// own ending in ";", and every result is read in turn: one per statement. A statement's
// error ends only that statement, except errors that end the batch (an invalid object
// name): the batch is then sent again from the statement after the failed one. A
// connection lost in a batch is made afresh for the statements not yet answered.
std::vector<Result<Rows>> SqlServerSession::QueryEach(std::span<const std::string> statements) {
  constexpr size_t kChunkBytes = 64 * 1024;
  std::vector<Result<Rows>> answers(statements.size());
  size_t done = 0;  // statements answered
  while (done < statements.size()) {
    if (HoldsNul(statements[done])) {
      answers[done++] = Fail("sqlserver: the statement holds a NUL character");
      continue;
    }
    if (auto s = Connect(); !s) {
      for (; done < statements.size(); ++done) answers[done] = std::unexpected(s.error());
      break;
    }
    std::string batch;
    size_t end = done;
    while (end < statements.size() && !HoldsNul(statements[end]) &&
           (end == done || batch.size() < kChunkBytes)) {
      batch += statements[end++];
      batch += ";\n";
    }

    Capture capture;
    DBPROCESS* proc = proc_.get();
    if (dbcmd(proc, batch.c_str()) != SUCCEED || dbsqlexec(proc) == FAIL) {
      // The first statement failed, or the batch could not be sent: the first fails alone
      // and the others go again.
      answers[done++] = std::unexpected(capture.Take("sqlserver: the statement failed"));
      if (dbdead(proc)) {
        Close();
      } else {
        dbcancel(proc);
      }
      continue;
    }
    size_t next = done;
    for (;;) {
      const RETCODE result = dbresults(proc);
      if (result == NO_MORE_RESULTS) break;
      if (result == FAIL) {
        if (next < end) {
          answers[next++] = std::unexpected(capture.Take("sqlserver: the statement failed"));
        }
        if (dbdead(proc)) break;
        continue;
      }
      if (next < end) {
        answers[next++] = dbnumcols(proc) > 0 ? ReadRows(proc) : Rows();
      } else {
        dbcanquery(proc);
      }
      if (dbdead(proc)) break;
    }
    if (dbdead(proc)) Close();
    if (next == done) {
      answers[next++] = std::unexpected(capture.Take("sqlserver: the statement had no answer"));
    }
    done = next;
  }
  return answers;
}

#else  // without FreeTDS

void CloseProc(tds_dblib_dbprocess*) {}

Result<SqlServerSession> SqlServerSession::Create(ConnectParams) {
  return Fail("SQL Server driver not available");
}
Status SqlServerSession::Connect() { return Fail("SQL Server driver not available"); }
Status SqlServerSession::Ping() { return Connect(); }
Result<Rows> SqlServerSession::Query(std::string_view, std::span<const std::string>) {
  return std::unexpected(Connect().error());
}
void SqlServerSession::Close() {}
std::vector<Result<Rows>> SqlServerSession::QueryEach(std::span<const std::string> statements) {
  std::vector<Result<Rows>> answers;
  for (size_t i = 0; i < statements.size(); ++i)
    answers.push_back(std::unexpected(Connect().error()));
  return answers;
}

#endif

}  // namespace qelva::sql::detail
