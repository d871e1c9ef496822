/*
 * Tracks the progress of long scan jobs and keeps a registry of them. Each JobProgress keeps its
 * counts, phase and finish time under its own mutex. Phase calls and the watcher callbacks from
 * the scanning and inference threads update those counts, and Snapshot copies them and adds the
 * elapsed time and an estimate for the current phase. JobRegistry maps ids to shared JobProgress
 * objects and keeps the ids in start order. Every Start, Find and List first prunes finished jobs
 * that are too old or too many.
 */
#include "scan/scan_progress.h"

#include <algorithm>
#include <random>
#include <tuple>
#include <utility>

#include <openssl/rand.h>

#include "json/fields.h"

namespace qelva {
namespace {

// Finished jobs stay listed this long, so that a page loaded again learns how its job ended.
constexpr auto kKeepFinished = std::chrono::minutes(10);
// The cap on finished jobs kept whatever their age; PruneLocked drops the earliest-started
// finished jobs beyond it.
constexpr size_t kMostFinishedKept = 64;

int64_t Millis(JobProgress::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Accepts ASCII letters, digits, '-' and '_' only, so any byte of a multibyte character fails the
// check.
bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Makes 16 lowercase hex characters from 8 random bytes.
std::string FreshID() {
  unsigned char bytes[8] = {};
  // When OpenSSL cannot supply bytes, one 64-bit draw from a per-thread generator fills all 8
  // bytes, lowest byte first.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const uint64_t v = random();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // The high nibble comes first, so byte 0xa7 becomes "a7".
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// The rest of a phase at the pace so far: `spent` for `done` of `total`.
std::optional<int64_t> Remaining(int64_t spent_ms, int64_t done, int64_t total) {
  // Unknown until at least one unit is done and the total is known. For example, 30000 ms spent on
  // 3 of 10 tables gives 30000*7/3 = 70000 ms, with integer division truncating.
  if (done <= 0 || total <= 0) return std::nullopt;
  if (done >= total) return 0;
  return spent_ms * (total - done) / done;
}

}  // namespace

std::string_view PhaseName(ScanPhase phase) {
  switch (phase) {
    case ScanPhase::kConnect:
      return "connecting";
    case ScanPhase::kStructure:
      return "reading_structure";
    case ScanPhase::kInference:
      return "asking_ai";
    case ScanPhase::kStorage:
      return "storing";
  }
  // Reached only for a value outside the enumerators, which then reads as "connecting".
  return "connecting";
}

std::string_view StateName(JobState state) {
  switch (state) {
    case JobState::kRunning:
      return "running";
    case JobState::kDone:
      return "done";
    case JobState::kFailed:
      return "failed";
    case JobState::kCancelled:
      return "cancelled";
  }
  return "running";
}

namespace {

// Keys in byte order.
constexpr std::tuple kJobSnapshotFields{
    Field{"ai_done", &JobSnapshot::ai_done},
    Field{"ai_failed", &JobSnapshot::ai_failed},
    Field{"ai_total", &JobSnapshot::ai_total},
    Field{"cancel_requested", &JobSnapshot::cancel_requested},
    Field{"conn_id", &JobSnapshot::conn_id},
    Field{"database", &JobSnapshot::database},
    Field{"elapsed_ms", &JobSnapshot::elapsed_ms},
    Field{"estimate_ms", &JobSnapshot::estimate_ms},
    // Not "error": an answer with that key is an error answer to the page.
    Field{"failure", &JobSnapshot::error},
    Field{"id", &JobSnapshot::id},
    Field{"kind", &JobSnapshot::kind},
    Computed<JobSnapshot>("phase", [](const JobSnapshot& s) { return PhaseName(s.phase); }),
    Field{"retries", &JobSnapshot::retries},
    Field{"scan_id", &JobSnapshot::scan_id},
    Computed<JobSnapshot>("state", [](const JobSnapshot& s) { return StateName(s.state); }),
    Field{"tables_read", &JobSnapshot::tables_read},
    Field{"tables_total", &JobSnapshot::tables_total},
};

}  // namespace

// Writes the keys in the tuple's order.
void Write(json::Writer& w, const JobSnapshot& s) { WriteFields(w, s, kJobSnapshotFields); }

JobProgress::JobProgress(std::string id, std::string kind, int64_t conn_id, std::string database,
                         int64_t scan_id)
    : id_(std::move(id)),
      kind_(std::move(kind)),
      conn_id_(conn_id),
      database_(std::move(database)) {
  // The lock is taken even here because counts_ is guarded by mu_.
  MutexLock lock(mu_);
  counts_.scan_id = scan_id;
}

void JobProgress::EnterPhase(ScanPhase phase) {
  MutexLock lock(mu_);
  counts_.phase = phase;
  phase_started_ = Clock::now();
}

// Checking for a cancel and entering kStorage happen under one lock, so a concurrent Cancel either
// lands before the check or is refused afterwards.
bool JobProgress::BeginStorage() {
  MutexLock lock(mu_);
  if (counts_.cancel_requested) return false;
  counts_.phase = ScanPhase::kStorage;
  phase_started_ = Clock::now();
  return true;
}

void JobProgress::SetAITotal(size_t total) {
  MutexLock lock(mu_);
  counts_.ai_total = static_cast<int64_t>(total);
}

void JobProgress::SetScanID(int64_t scan_id) {
  MutexLock lock(mu_);
  counts_.scan_id = scan_id;
}

// Setting finished_ freezes the elapsed time in Snapshot and makes the job eligible for pruning.
void JobProgress::Finish(JobState state, std::string error) {
  MutexLock lock(mu_);
  counts_.state = state;
  counts_.error = std::move(error);
  finished_ = Clock::now();
}

bool JobProgress::Cancel() {
  MutexLock lock(mu_);
  if (counts_.state != JobState::kRunning || counts_.phase == ScanPhase::kStorage) return false;
  counts_.cancel_requested = true;
  return true;
}

void JobProgress::OnTablesListed(size_t total) {
  MutexLock lock(mu_);
  counts_.tables_total = static_cast<int64_t>(total);
}

void JobProgress::OnTableRead() {
  MutexLock lock(mu_);
  ++counts_.tables_read;
}

void JobProgress::OnAnswer(bool failed) {
  MutexLock lock(mu_);
  ++counts_.ai_done;
  if (failed) ++counts_.ai_failed;
}

void JobProgress::OnRetry() {
  MutexLock lock(mu_);
  ++counts_.retries;
}

bool JobProgress::Cancelled() const {
  MutexLock lock(mu_);
  return counts_.cancel_requested;
}

JobSnapshot JobProgress::Snapshot() const {
  MutexLock lock(mu_);
  JobSnapshot s = counts_;
  s.id = id_;
  s.kind = kind_;
  s.conn_id = conn_id_;
  s.database = database_;
  // A finished job measures to its finish time, so its elapsed_ms stops growing.
  const Clock::time_point now = finished_.value_or(Clock::now());
  s.elapsed_ms = Millis(now - started_);
  // Only kStructure and kInference get an estimate; connecting and storing leave it unset, and a
  // job that is no longer running reports 0.
  if (s.state == JobState::kRunning) {
    const int64_t in_phase = Millis(now - phase_started_);
    if (s.phase == ScanPhase::kStructure) {
      s.estimate_ms = Remaining(in_phase, s.tables_read, s.tables_total);
    } else if (s.phase == ScanPhase::kInference) {
      s.estimate_ms = Remaining(in_phase, s.ai_done, s.ai_total);
    }
  } else {
    s.estimate_ms = 0;
  }
  return s;
}

std::optional<JobProgress::Clock::time_point> JobProgress::FinishedAt() const {
  MutexLock lock(mu_);
  return finished_;
}

Result<std::shared_ptr<JobProgress>> JobRegistry::Start(const std::string& requested_id,
                                                        std::string kind, int64_t conn_id,
                                                        std::string database, int64_t scan_id) {
  // An empty id is allowed here and gets a generated id below.
  if (!requested_id.empty() &&
      (requested_id.size() > 64 || !std::ranges::all_of(requested_id, IsIdChar))) {
    return Fail("任务 id 只能由 1–64 个字母、数字、- 或 _ 组成");
  }
  MutexLock lock(mu_);
  // Pruning before the duplicate check lets the id of an expired job be reused.
  PruneLocked();
  std::string id = requested_id;
  if (id.empty()) {
    // Draws again until the id is not already taken.
    do id = FreshID();
    while (jobs_.contains(id));
  } else if (jobs_.contains(id)) {
    return Fail("任务 id 已在使用: " + id);
  }
  auto job =
      std::make_shared<JobProgress>(id, std::move(kind), conn_id, std::move(database), scan_id);
  jobs_.emplace(id, job);
  order_.push_back(std::move(id));
  return job;
}

std::shared_ptr<JobProgress> JobRegistry::Find(const std::string& id) {
  MutexLock lock(mu_);
  PruneLocked();
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<JobSnapshot> JobRegistry::List() {
  MutexLock lock(mu_);
  PruneLocked();
  std::vector<JobSnapshot> running;
  std::vector<JobSnapshot> finished;
  for (const std::string& id : order_) {
    // Each job's mutex is taken while the registry mutex is held, so the lock order is registry
    // first, then job.
    JobSnapshot s = jobs_.at(id)->Snapshot();
    (s.state == JobState::kRunning ? running : finished).push_back(std::move(s));
  }
  // Running jobs come first and finished ones after, each group in start order.
  running.insert(running.end(), std::make_move_iterator(finished.begin()),
                 std::make_move_iterator(finished.end()));
  return running;
}

void JobRegistry::PruneLocked() {
  const auto now = JobProgress::Clock::now();
  // Counts the finished jobs first so that the cap test knows the total before any is dropped.
  size_t finished_count = 0;
  for (const std::string& id : order_) {
    if (jobs_.at(id)->FinishedAt()) ++finished_count;
  }
  std::erase_if(order_, [&](const std::string& id) REQUIRES(mu_) {
    const auto finished = jobs_.at(id)->FinishedAt();
    if (!finished) return false;
    // Drops a finished job that is older than kKeepFinished, or while more than 64 finished jobs
    // remain. The walk goes in start order, so with 66 recent finished jobs the first two met are
    // dropped and the count falls to 64.
    const bool drop = now - *finished > kKeepFinished || finished_count > kMostFinishedKept;
    if (drop) {
      --finished_count;
      jobs_.erase(id);
    }
    return drop;
  });
}

}  // namespace qelva
