/*
 * Runs one scan or one re-ask as a chain of phases; each phase reports to the optional JobProgress
 * and turns a failure into a ScanFailure tagged with its phase and class. Run reads the structure
 * (closing the connection right after), infers meanings, checks for a cancel, then stores the
 * scan. Reask rebuilds the schema from a stored scan, keeps only the tables that lack AI comments,
 * and stores just the new comments. Sample masking is applied when the structure is read and again
 * to whatever is sent to the AI.
 */
#include "scan/scan_job.h"

#include <algorithm>
#include <utility>

#include "json/json.h"
#include "scan/scanner.h"

namespace qelva {
namespace {

// Builds the error side of the expected results, moving the message into the failure.
std::unexpected<ScanFailure> Failed(ScanPhase phase, ScanFailureClass failure_class,
                                    std::string message) {
  return std::unexpected(ScanFailure{phase, failure_class, std::move(message)});
}

}  // namespace

ScanJob::ScanJob(Store& store, std::shared_ptr<const aiClient> client,
                 std::function<std::string()> model_name, SampleMasking masking,
                 JobProgress* progress)
    : store_(store),
      client_(std::move(client)),
      model_name_(std::move(model_name)),
      masking_(masking),
      progress_(progress) {}

std::expected<ScanOutcome, ScanFailure> ScanJob::Run(int64_t conn_id, const std::string& database) {
  auto schema = ReadStructure(conn_id, database);
  if (!schema) return std::unexpected(std::move(schema.error()));
  ScanOutcome outcome{std::move(*schema), {}};
  outcome.meanings = InferMeanings(outcome.schema);
  // A false return from BeginStorage means the job was cancelled; this is the last point at which
  // nothing has been stored.
  if (progress_ != nullptr && !progress_->BeginStorage()) {
    return Failed(ScanPhase::kInference, ScanFailureClass::kCancelled,
                  std::string(kStructureCancelled));
  }
  if (auto stored = StoreScan(conn_id, database, outcome); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return outcome;
}

std::expected<ScanOutcome, ScanFailure> ScanJob::Reask(int64_t scan_id) {
  if (progress_ != nullptr) progress_->EnterPhase(ScanPhase::kConnect);
  auto scan = store_.GetScan(scan_id);
  if (!scan) return Failed(ScanPhase::kConnect, ScanFailureClass::kNotFound, "扫描不存在");
  Schema stored;
  (void)json::DecodeTaken(std::move(scan->SchemaJSON), stored);  // what could be read is used
  stored.Database = scan->Database;

  // A table is asked again when any of its columns lacks an AI comment.
  const CommentMap comments = store_.GetComments(scan->ConnID, scan->Database);
  Schema missing;
  missing.Database = stored.Database;
  for (const Table& table : stored.Tables) {
    // A column with no entry in the comment map, or with an empty AI comment, makes its whole
    // table be asked again. Tables whose columns all have comments are left out of the outcome's
    // schema.
    const bool lacking = std::ranges::any_of(table.Columns, [&](const Column& c) {
      auto it = comments.find(CommentKey(scan->ConnID, scan->Database, table.Name, c.Name));
      return it == comments.end() || it->second.AIComment.empty();
    });
    if (lacking) missing.Tables.push_back(table);
  }

  ScanOutcome outcome{std::move(missing), {}};
  outcome.meanings = InferMeanings(outcome.schema);
  if (progress_ != nullptr && !progress_->BeginStorage()) {
    return Failed(ScanPhase::kInference, ScanFailureClass::kCancelled,
                  std::string(kStructureCancelled));
  }
  // Only the AI comments are saved here and no scan record is written, so schema_json stays empty.
  // When inference did not run, nothing is saved and the outcome carries the reason.
  if (outcome.meanings) {
    if (Status s = store_.SaveAIComments(scan->ConnID, scan->Database, *outcome.meanings); !s) {
      return Failed(ScanPhase::kStorage, ScanFailureClass::kInternal, s.error().message);
    }
  }
  return outcome;
}

std::expected<Schema, ScanFailure> ScanJob::ReadStructure(int64_t conn_id,
                                                          const std::string& database) {
  if (progress_ != nullptr) progress_->EnterPhase(ScanPhase::kConnect);
  const auto conn = store_.GetConn(conn_id);
  if (!conn) return Failed(ScanPhase::kConnect, ScanFailureClass::kNotFound, "连接不存在");
  auto db = openDB(conn->DBType, ConnectParamsOf(*conn, database));
  if (!db) {
    return Failed(ScanPhase::kConnect, ScanFailureClass::kBadRequest, db.error().message);
  }
  if (progress_ != nullptr) progress_->EnterPhase(ScanPhase::kStructure);
  auto schema = ScanSchema(*db, conn->DBType, database, kScanSampleRows, progress_);
  // Closing the connection before the cancel and error checks means every path out of this method
  // releases the server.
  db->Close();  // the server is not needed any more while the AI answers
  if (progress_ != nullptr && progress_->Cancelled()) {
    return Failed(ScanPhase::kStructure, ScanFailureClass::kCancelled,
                  std::string(kStructureCancelled));
  }
  if (!schema) {
    return Failed(ScanPhase::kStructure, ScanFailureClass::kInternal, schema.error().message);
  }
  // What is stored is what the AI may see: masked before either.
  MaskSchemaSamples(*schema, masking_);
  return std::move(*schema);
}

Result<TableMeanings> ScanJob::InferMeanings(const Schema& schema) const {
  if (progress_ != nullptr) {
    progress_->EnterPhase(ScanPhase::kInference);
    // The AI total is set only when the client has an API key.
    if (!client_->APIKey.empty()) progress_->SetAITotal(schema.Tables.size());
  }
  if (masking_ == SampleMasking::kOff) return client_->InferComments(schema, progress_);
  // A stored scan asked again may have been stored before masking was chosen: what is
  // sent is masked here whatever the stored samples hold.
  Schema sent = SchemaForAI(schema, masking_);
  // Under kNoSamples, SchemaForAI has already emptied the samples, so this masking changes
  // something only under kMask.
  MaskSchemaSamples(sent, masking_);
  return client_->InferComments(sent, progress_);
}

std::expected<void, ScanFailure> ScanJob::StoreScan(int64_t conn_id, const std::string& database,
                                                    ScanOutcome& outcome) {
  // Structure read means the scan is stored, whether inference ran or not. A store that
  // cannot keep the scan (or its AI comments) is reported instead of a result that looks
  // kept but is not.
  Status comments_saved;
  if (outcome.meanings) {
    // The AI comments are saved before the scan record, and their status is kept so that both
    // saves are tried before either failure is reported.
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
  // The scan id is reported to progress only when the record was saved.
  if (scan_saved && progress_ != nullptr) progress_->SetScanID(record.ID);
  // The encoded schema is moved into the outcome before the status checks, so Run's answer can
  // carry it without encoding it again.
  outcome.schema_json = std::move(record.SchemaJSON);
  if (!scan_saved || !comments_saved) {
    return Failed(ScanPhase::kStorage, ScanFailureClass::kInternal,
                  (!scan_saved ? scan_saved : comments_saved).error().message);
  }
  return {};
}

}  // namespace qelva
