// Endpoints of the stored scans: the list, one scan's schema, deleting one.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "api/handler.h"
#include "scan/scan_job.h"
#include "scan/scanner.h"

namespace qelva {

// ?light=1 lists the records without their schema texts, from the store's index: what the
// page needs to count scans and fill its lists, at a cost that does not grow with the
// schemas. Without it every record comes with its schema text, as it always has, sent as
// it is read, one scan at a time, so that the answer's memory does not grow with the
// history.
void handler::listScans(const httplib::Request& req, httplib::Response& res) {
  const int64_t conn_id = ParseID(QueryValue(req, "conn_id"));
  if (QueryValue(req, "light") == "1") {
    writeJSON(res, 200, ScanSummaries{store_.ListScanSummaries(conn_id)});
    return;
  }
  auto listing = std::make_shared<ScanListing>(store_, conn_id);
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

// The scan's record and file go, and its export folder; the comments of its database stay.
void handler::deleteScan(const httplib::Request& req, httplib::Response& res) {
  const int64_t id = ParseID(FormValue(req, "id"));
  if (auto s = store_.DeleteScan(id); !s) {
    if (s.error().kind == ErrorKind::kNotFound) {
      WriteError(res, 404, "未找到");
    } else {
      WriteError(res, 500, s.error().message);
    }
    return;
  }
  std::error_code ignored;  // an export folder that cannot be removed is only a leftover
  std::filesystem::remove_all(ExportDir(id), ignored);
  WriteOk(res, "deleted");
}

namespace {

// The schema answer: conn_id, database, tables.
struct SchemaAnswer {
  int64_t conn_id;
  const Schema& schema;
};

void Write(json::Writer& w, const SchemaAnswer& a) {
  w.BeginObject();
  w.Key("conn_id");
  w.Int(a.conn_id);
  w.Key("database");
  w.String(a.schema.Database);
  w.Key("tables");
  json::Write(w, a.schema.Tables);
  w.EndObject();
}

}  // namespace

void handler::getSchema(const httplib::Request& req, httplib::Response& res) {
  auto scan = store_.GetScan(ParseID(QueryValue(req, "scan_id")));
  if (!scan) {
    WriteError(res, 404, "未找到");
    return;
  }
  Schema schema;
  (void)json::DecodeTaken(std::move(scan->SchemaJSON), schema);  // what could be read is used
  writeJSON(res, 200, SchemaAnswer{scan->ConnID, schema});
}

}  // namespace qelva

// ---------------------------------------------------------------------------------------
// Long work: re-asking a stored scan's failed tables, and the progress of every job.

namespace qelva {
namespace {

// The re-ask answer: {"ai": meanings of the tables asked, "asked": count, "scan_id": id}
// or {"ai_error": text, "asked": count, "scan_id": id} when inference did not run.
struct ReaskAnswer {
  int64_t scan_id;
  const ScanOutcome& outcome;
};

void Write(json::Writer& w, const ReaskAnswer& a) {
  w.BeginObject();
  if (a.outcome.meanings) {
    w.Key("ai");
    json::Write(w, *a.outcome.meanings);
  } else {
    w.Key("ai_error");
    w.String(a.outcome.meanings.error().message);
  }
  w.Key("asked");
  w.Int(static_cast<int64_t>(a.outcome.schema.Tables.size()));
  w.Key("scan_id");
  w.Int(a.scan_id);
  w.EndObject();
}

struct JobList {
  std::vector<JobSnapshot> jobs;
};

void Write(json::Writer& w, const JobList& list) {
  w.BeginArray();
  for (const JobSnapshot& s : list.jobs) Write(w, s);
  w.EndArray();
}

}  // namespace

std::shared_ptr<JobProgress> handler::StartJob(const httplib::Request& req, httplib::Response& res,
                                               std::string kind, int64_t conn_id,
                                               std::string database, int64_t scan_id) {
  auto progress =
      jobs_.Start(FormValue(req, "job_id"), std::move(kind), conn_id, std::move(database), scan_id);
  if (!progress) {
    WriteError(res, 409, progress.error().message);
    return nullptr;
  }
  SetHeader(res, "X-Qelva-Job", (*progress)->JobId());
  return std::move(*progress);
}

ScanJob handler::MakeScanJob(JobProgress& progress) {
  return ScanJob(
      store_, settings_.Client(), [this] { return settings_.Model(); },
      ParseSampleMasking(settings_.Snapshot().SampleMaskLevel), &progress);
}

void handler::FinishFailedJob(JobProgress& progress, const ScanFailure& failure, int status,
                              httplib::Response& res) {
  const bool cancelled = failure.failure_class == ScanFailureClass::kCancelled;
  progress.Finish(cancelled ? JobState::kCancelled : JobState::kFailed, failure.message);
  if (cancelled) {
    WriteCancelled(res);
  } else {
    WriteError(res, status, failure.message);
  }
}

void handler::WriteCancelled(httplib::Response& res) {
  json::Writer w;
  w.BeginObject();
  w.Key("cancelled");
  w.Bool(true);
  w.Key("error");
  w.String(kStructureCancelled);
  w.EndObject();
  WriteEncodedJSON(res, 409, std::move(w).Finish());
}

// POST scan_id (and an optional job_id): asks the AI again for the tables of the stored
// scan that lack AI comments, with progress like a scan's.
void handler::ReaskScan(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    WriteError(res, 405, "请使用 POST");
    return;
  }
  const int64_t scan_id = ParseID(FormValue(req, "scan_id"));
  auto stored = store_.ListScanSummaries(0);
  auto it =
      std::ranges::find_if(stored, [scan_id](const ScanRecord& s) { return s.ID == scan_id; });
  if (it == stored.end()) {
    WriteError(res, 404, "未找到");
    return;
  }
  const auto progress = StartJob(req, res, "reask", it->ConnID, it->Database, scan_id);
  if (!progress) return;
  JobProgress& job_progress = *progress;
  const auto outcome = MakeScanJob(job_progress).Reask(scan_id);
  if (!outcome) {
    const ScanFailure& failure = outcome.error();
    FinishFailedJob(job_progress, failure,
                    failure.failure_class == ScanFailureClass::kNotFound ? 404 : 500, res);
    return;
  }
  job_progress.Finish(JobState::kDone);
  writeJSON(res, outcome->meanings ? 200 : 206, ReaskAnswer{scan_id, *outcome});
}

// Running jobs first, then those finished in the last minutes.
void handler::ListJobs(const httplib::Request& /*req*/, httplib::Response& res) {
  writeJSON(res, 200, JobList{jobs_.List()});
}

void handler::GetJobProgress(const httplib::Request& req, httplib::Response& res) {
  auto job = jobs_.Find(QueryValue(req, "id"));
  if (!job) {
    WriteError(res, 404, "未找到");
    return;
  }
  writeJSON(res, 200, job->Snapshot());
}

// POST id: {"ok": "cancelling"}; 409 when the job is storing already or has finished.
void handler::CancelJob(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    WriteError(res, 405, "请使用 POST");
    return;
  }
  auto job = jobs_.Find(FormValue(req, "id"));
  if (!job) {
    WriteError(res, 404, "未找到");
    return;
  }
  if (!job->Cancel()) {
    WriteError(res, 409, "任务已在保存或已结束，无法取消");
    return;
  }
  WriteOk(res, "cancelling");
}

}  // namespace qelva
