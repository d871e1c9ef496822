// The progress of long work (a scan, re-asking the AI for failed tables) as the page sees
// it: each job has an id, a phase, counts, the elapsed time, an estimate of the rest and
// a cancel switch. A JobRegistry holds the running jobs and, for a while, the finished
// ones, so that a page loaded again finds its job and how it ended.
//
// Thread-safe: a JobProgress is updated by its job's threads (the scanning thread and the
// inference workers) and read by the progress and cancel endpoints; one lock guards each.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "json/json.h"
#include "scan/ai_client.h"
#include "scan/scanner.h"

namespace qelva {

// The phases of a scan, in the order they run. Re-asking starts at kInference.
enum class ScanPhase {
  kConnect,    // finding the saved connection, preparing a handle on its server
  kStructure,  // reading tables, columns, sample rows and row counts
  kInference,  // asking the AI client for the meanings of the columns
  kStorage,    // storing the AI comments and the scan
};

// "connecting", "reading_structure", "asking_ai", "storing".
std::string_view PhaseName(ScanPhase phase);

// How a job stands.
enum class JobState { kRunning, kDone, kFailed, kCancelled };

// "running", "done", "failed", "cancelled".
std::string_view StateName(JobState state);

// One look at a job, as the progress endpoint answers it.
struct JobSnapshot {
  std::string id;
  std::string kind;  // "scan" or "reask"
  int64_t conn_id = 0;
  std::string database;
  int64_t scan_id = 0;  // the stored scan: re-asked, or stored by a finished scan; 0 if none
  ScanPhase phase = ScanPhase::kConnect;
  JobState state = JobState::kRunning;
  bool cancel_requested = false;
  int64_t tables_read = 0;
  int64_t tables_total = 0;  // 0 until the tables are listed
  int64_t ai_done = 0;       // answers final, failed ones included
  int64_t ai_failed = 0;
  int64_t ai_total = 0;
  int64_t retries = 0;
  int64_t elapsed_ms = 0;
  std::optional<int64_t> estimate_ms;  // the rest of the current phase; unset while unknown
  std::string error;                   // why a failed job failed ("failure" in JSON)
};

void Write(json::Writer& w, const JobSnapshot& s);

class JobProgress final : public InferenceWatcher, public StructureWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  JobProgress(std::string id, std::string kind, int64_t conn_id, std::string database,
              int64_t scan_id);

  const std::string& JobId() const { return id_; }

  void EnterPhase(ScanPhase phase) EXCLUDES(mu_);
  // Enters kStorage unless a cancel came first; afterwards a cancel is refused, so a job
  // either stores all it means to or nothing.
  [[nodiscard]] bool BeginStorage() EXCLUDES(mu_);
  void SetAITotal(size_t total) EXCLUDES(mu_);
  void SetScanID(int64_t scan_id) EXCLUDES(mu_);
  void Finish(JobState state, std::string error = {}) EXCLUDES(mu_);

  // Asks the job to stop; false when it is already storing or finished.
  bool Cancel() EXCLUDES(mu_);

  void OnTablesListed(size_t total) override EXCLUDES(mu_);
  void OnTableRead() override EXCLUDES(mu_);
  void OnAnswer(bool failed) override EXCLUDES(mu_);
  void OnRetry() override EXCLUDES(mu_);
  [[nodiscard]] bool Cancelled() const override EXCLUDES(mu_);

  [[nodiscard]] JobSnapshot Snapshot() const EXCLUDES(mu_);
  // When the job finished; unset while it runs.
  [[nodiscard]] std::optional<Clock::time_point> FinishedAt() const EXCLUDES(mu_);

 private:
  const std::string id_;
  const std::string kind_;
  const int64_t conn_id_;
  const std::string database_;
  const Clock::time_point started_ = Clock::now();

  mutable Mutex mu_;
  JobSnapshot counts_ GUARDED_BY(mu_);  // everything but id, elapsed and estimate
  Clock::time_point phase_started_ GUARDED_BY(mu_) = started_;
  std::optional<Clock::time_point> finished_ GUARDED_BY(mu_);
};

// The jobs of one service.
class JobRegistry final {
 public:
  // Registers a new running job under `requested_id`, or a fresh id when it is empty.
  // Fails when the requested id is not 1–64 characters of [A-Za-z0-9_-] or is taken.
  [[nodiscard]] Result<std::shared_ptr<JobProgress>> Start(const std::string& requested_id,
                                                           std::string kind, int64_t conn_id,
                                                           std::string database,
                                                           int64_t scan_id = 0) EXCLUDES(mu_);
  // The job of that id, running or finished lately; null when none.
  [[nodiscard]] std::shared_ptr<JobProgress> Find(const std::string& id) EXCLUDES(mu_);
  // Running jobs, then those finished lately, oldest first.
  [[nodiscard]] std::vector<JobSnapshot> List() EXCLUDES(mu_);

 private:
  void PruneLocked() REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, std::shared_ptr<JobProgress>> jobs_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);  // ids, oldest first
};

}  // namespace qelva
