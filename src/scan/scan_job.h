// A scan of one database of a saved connection, run as one unit in phases that follow
// each other: the connection is looked up and a handle on its server prepared, the
// structure is read, the AI client is asked for the meanings of the columns, and the
// scan and the AI comments are stored. The result is what the caller answers with: the
// schema and the meanings (or why inference did not run), or the phase that failed and
// the class of its failure.
//
// Thread-safe: a job runs on its caller's thread. The store and the AI client are safe
// to share, so several jobs may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "scan/ai_client.h"
#include "scan/masking.h"
#include "scan/scan_progress.h"
#include "store/records.h"
#include "store/store.h"

namespace qelva {

// Sample rows read per table.
inline constexpr int kScanSampleRows = 3;

// Whose fault a failed scan is.
enum class ScanFailureClass {
  kNotFound,    // no saved connection has the id
  kBadRequest,  // the saved connection's parameters cannot be used
  kInternal,    // the server could not be read, or the store could not keep the scan
  kCancelled,   // the job was cancelled before it stored anything
};

struct ScanFailure {
  ScanPhase phase;
  ScanFailureClass failure_class;
  std::string message;  // the driver's, the store's or the JSON writer's own text
};

// A scan that has been stored.
struct ScanOutcome {
  Schema schema;
  // The meanings of every table's columns (a table whose request failed holds only
  // "_error"), or why inference did not run at all.
  Result<TableMeanings> meanings;
  // The schema as the scan record keeps it (compact JSON), so that an answer can carry it
  // without encoding it again; empty when no scan was stored (re-asking).
  std::string schema_json = {};
};

class ScanJob final {
 public:
  // `client` answers the inference whatever the settings become meanwhile; `model_name`
  // is asked when the scan is stored, and the record names the model configured then.
  // `masking` decides what of the sample rows is stored and sent to the AI. With
  // `progress`, the job reports its phases and counts there and stops, storing nothing,
  // once it is cancelled there.
  ScanJob(Store& store, std::shared_ptr<const aiClient> client,
          std::function<std::string()> model_name, SampleMasking masking = SampleMasking::kOff,
          JobProgress* progress = nullptr);

  // Scans `database` of connection `conn_id`. Fails, having stored nothing, when there is
  // no such connection (kNotFound), when its parameters cannot be used (kBadRequest) or
  // when the structure cannot be read (kInternal). Inference that does not run is no
  // failure. A store that cannot keep the scan or its AI comments fails the whole scan
  // (kInternal), though the part that could be stored stays stored. A cancel before
  // storing began fails with kCancelled, the database connection closed and nothing
  // stored.
  [[nodiscard]] std::expected<ScanOutcome, ScanFailure> Run(int64_t conn_id,
                                                            const std::string& database);

  // Asks the AI again for the tables of stored scan `scan_id` whose columns lack an AI
  // comment (their request failed, or the answer left them out), and stores the new AI
  // comments; user comments stay as they are. The outcome holds the stored schema and the
  // meanings of the tables asked. Fails with kNotFound when there is no such scan, and
  // with kCancelled, storing nothing, when cancelled first.
  [[nodiscard]] std::expected<ScanOutcome, ScanFailure> Reask(int64_t scan_id);

 private:
  [[nodiscard]] std::expected<Schema, ScanFailure> ReadStructure(int64_t conn_id,
                                                                 const std::string& database);
  [[nodiscard]] Result<TableMeanings> InferMeanings(const Schema& schema) const;
  [[nodiscard]] std::expected<void, ScanFailure> StoreScan(int64_t conn_id,
                                                           const std::string& database,
                                                           ScanOutcome& outcome);

  Store& store_;
  const std::shared_ptr<const aiClient> client_;
  const std::function<std::string()> model_name_;
  const SampleMasking masking_;
  JobProgress* const progress_;  // may be null
};

}  // namespace qelva
