// A SQL Server stand-in for tests: a real TDS 7.3/7.4 server on 127.0.0.1 that FreeTDS
// (the service's driver, and FreeTDS's own `tsql`) logs in to over a socket.
//
// It answers PRELOGIN without encryption, checks LOGIN7's user and password (a wrong one
// gets the login error a SQL Server sends), makes the login's database current (or
// "master"), and answers SQL batches and sp_executesql RPC calls with COLMETADATA, ROW,
// NBCROW and DONE tokens for the fixed query texts of the schema scanner: the database
// list, the table query, the key marker and foreign key queries, the column query (its
// one parameter bound as @p1) and the sample and count queries on a fixture database.
// Any other text gets an error token, so a query that drifts from the expected text
// fails the tests.
//
// As a SQL Server does, each session cuts (max), text, ntext and image values at 4 KB
// until the client sends SET TEXTSIZE (0 restores that default), and the catalogue
// queries join sys.extended_properties as written: the fixture holds properties of
// several classes (descriptions of tables, columns and indexes, other names, empty
// descriptions), so a join that does not pin the class matches an index's description to
// a column. sp_addextendedproperty, sp_updateextendedproperty and sp_dropextendedproperty
// change the properties of a table or column, refusing as a SQL Server refuses (a property
// that already exists, or does not).
//
// The fixture, database "qelva_shop" (beside "archive_2023", which has no tables, and the
// four system databases):
//   all_types    one column of every type the scanner reads, four rows (one all NULL)
//   customers    Chinese MS_Description comments on the table and its columns
//   empty_table  no rows
//   audit.events a table outside dbo
//   Order]Lines  a name holding "]" and a comment holding "<&>", a composite primary key
// and database "qelva_keys": primary, composite, unique, filtered unique and plain
// indexes, foreign keys of one and two columns, a self-reference, keys from dbo into the
// schema sales and back, and tables, schemas, columns and keys named with "]", quotes,
// dots, colons, blanks and Chinese; and database "qelva_values": a sql_variant column per
// base type and CLR columns (geography, geometry, hierarchyid, a user's type), each with a
// short value, a long or extreme one (up to 100 000 bytes) and NULL; database
// "qelva_texts": values of 10 000 bytes in every type cut at the text size, and a
// description of 6 000 bytes; database "qelva_props": described indexes on a heap (index
// 2) and a primary key (index 1), a property of another name, empty descriptions.
//
// Misbehaviour on request: never answer PRELOGIN (the client's login time-out ends the
// attempt), or make one table's sample query answer an error token or close the socket
// in the middle of a row, or a table's sample and count queries answer as for a dropped
// table. A batch of several statements is answered statement by statement.
//
// Every client message is recorded as decoded, so tests can see what crossed the wire.
//
// Thread-safe: every method may be called while connections are being served; each
// connection is served on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qelva::testing {

// One client message as the server decoded it.
struct TdsRequest {
  enum class Kind { kPrelogin, kLogin, kBatch, kRpc, kAttention };
  struct Param {
    std::string name;                  // as sent, with its "@"; empty when unnamed
    uint8_t type = 0;                  // the TDS type byte (0xE7 for nvarchar)
    std::optional<std::string> value;  // UTF-8 for character types; unset for NULL
  };

  Kind kind = Kind::kBatch;
  int connection = 0;  // 1 for the first connection accepted, and so on

  // kPrelogin: the client's encryption option (0 off, 1 on, 2 not supported, 3 required).
  int encryption = -1;
  // kLogin: the login's fields, the password decoded.
  std::string user;
  std::string password;
  std::string database;
  std::string app;
  uint32_t tds_version = 0;  // 0x74000004 for TDS 7.4
  // kBatch: the SQL text. kRpc: the procedure's name ("sp_executesql"), or "#<id>" when
  // the client named it by number.
  std::string text;
  std::vector<Param> params;  // kRpc
};

// What one table's sample query does instead of answering.
enum class TdsFault {
  kNone,
  kError,       // an error token (SELECT permission denied)
  kDropMidRow,  // the column metadata and a row and a half, then the socket is closed
  kGone,        // the table was dropped: its sample and count queries name no object, an
                // error that ends the rest of the batch
};

class TdsServer final {
 public:
  static constexpr const char* kUser = "qelva";
  static constexpr const char* kPassword = "Tds#Secret1";

  // Listens on 127.0.0.1 at a port the system picks (0) or the one given. Port() is 0
  // when the port could not be bound.
  explicit TdsServer(int port = 0);
  TdsServer(const TdsServer&) = delete;
  TdsServer& operator=(const TdsServer&) = delete;
  ~TdsServer();  // closes every connection and joins its threads

  int Port() const { return port_; }

  // While on, PRELOGIN messages are read and never answered.
  void SetSilentPrelogin(bool on);
  // The sample query ("SELECT TOP ...") of the table named `table` misbehaves as told
  // (kGone: its count query too).
  void SetSampleFault(const std::string& table, TdsFault fault);
  // Forgets faults and recorded requests.
  void Reset();

  std::vector<TdsRequest> Requests() const;
  // Connections accepted and not yet closed.
  int OpenConnections() const;
  // Waits until no connection is open; false when the time ran out first.
  bool WaitForNoConnections(std::chrono::milliseconds timeout) const;

 private:
  void Accept();
  void Serve(int fd, int connection);
  void Record(TdsRequest request);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  struct Catalogue;  // what clients may change

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable closed_;
  bool silent_prelogin_ = false;
  std::map<std::string, TdsFault> faults_;
  std::vector<TdsRequest> requests_;
  std::map<int, int> open_;  // connection number -> socket, while being served
  int accepted_ = 0;
  std::vector<std::thread> workers_;
  std::unique_ptr<Catalogue> catalogue_;
};

}  // namespace qelva::testing
