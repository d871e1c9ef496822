#include "scan/scan_job.h"

#include <utility>

#include "json/json.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

std::unexpected<ScanFailure> Failed(ScanPhase phase, ScanFailureClass failure_class,
                                    std::string message) {
  return std::unexpected(ScanFailure{phase, failure_class, std::move(message)});
}

}  // namespace

ScanJob::ScanJob(Store& store, std::shared_ptr<const aiClient> client,
                 std::function<std::string()> model_name, SampleMasking masking)
    : store_(store),
      client_(std::move(client)),
      model_name_(std::move(model_name)),
      masking_(masking) {}

std::expected<ScanOutcome, ScanFailure> ScanJob::Run(int64_t conn_id, const std::string& database) {
  auto schema = ReadStructure(conn_id, database);
  if (!schema) return std::unexpected(std::move(schema.error()));
  ScanOutcome outcome{std::move(*schema), {}};
  outcome.meanings = InferMeanings(outcome.schema);
  if (auto stored = StoreScan(conn_id, database, outcome); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return outcome;
}

std::expected<Schema, ScanFailure> ScanJob::ReadStructure(int64_t conn_id,
                                                          const std::string& database) {
  const auto conn = store_.GetConn(conn_id);
  if (!conn) return Failed(ScanPhase::kConnect, ScanFailureClass::kNotFound, "连接不存在");
  auto db = openDB(conn->DBType, ConnectParamsOf(*conn, database));
  if (!db) {
    return Failed(ScanPhase::kConnect, ScanFailureClass::kBadRequest, db.error().message);
  }
  auto schema = ScanSchema(*db, conn->DBType, database, kScanSampleRows);
  db->Close();  // the server is not needed any more while the AI answers
  if (!schema) {
    return Failed(ScanPhase::kStructure, ScanFailureClass::kInternal, schema.error().message);
  }
  // What is stored is what the AI may see: masked before either.
  MaskSchemaSamples(*schema, masking_);
  return std::move(*schema);
}

Result<TableMeanings> ScanJob::InferMeanings(const Schema& schema) const {
  if (masking_ == SampleMasking::kNoSamples) {
    return client_->InferComments(SchemaForAI(schema, masking_));
  }
  return client_->InferComments(schema);
}

std::expected<void, ScanFailure> ScanJob::StoreScan(int64_t conn_id, const std::string& database,
                                                    const ScanOutcome& outcome) {
  // Structure read means the scan is stored, whether inference ran or not. A store that
  // cannot keep the scan (or its AI comments) is reported instead of a result that looks
  // kept but is not.
  Status comments_saved;
  if (outcome.meanings) {
    comments_saved = store_.SaveAIComments(conn_id, database, *outcome.meanings);
  }
  ScanRecord record;
  record.ConnID = conn_id;
  record.Database = database;
  record.TableCount = static_cast<int64_t>(outcome.schema.Tables.size());
  record.AIModel = model_name_();
  auto schema_text = json::Encode(outcome.schema);
  if (!schema_text) {
    return Failed(ScanPhase::kStorage, ScanFailureClass::kInternal, schema_text.error().message);
  }
  record.SchemaJSON = std::move(*schema_text);
  const Status scan_saved = store_.SaveScan(record);
  if (!scan_saved || !comments_saved) {
    return Failed(ScanPhase::kStorage, ScanFailureClass::kInternal,
                  (!scan_saved ? scan_saved : comments_saved).error().message);
  }
  return {};
}

}  // namespace qelva
