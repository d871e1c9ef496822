// Endpoints of long work (scans, re-asking): the list of jobs, one job's progress and
// cancelling one. A job is named by the id its start answered in X-Qelva-Job.
//
// Thread-safe: see Services.
#pragma once

#include <httplib.h>

#include <vector>

#include "api/services.h"

namespace qelva {

// [JobSnapshot…]: running jobs first, then those finished in the last minutes.
struct JobList {
  std::vector<JobSnapshot> jobs;
};
void Write(json::Writer& w, const JobList& value);

class JobEndpoints final {
 public:
  explicit JobEndpoints(Services& services) : services_(services) {}

  // GET /api/jobs → 200 JobList.
  void listJobs(const httplib::Request& req, httplib::Response& res);

  // GET /api/jobs/progress, ?id=<job id> → 200 JobSnapshot; 404
  // {"error": "未找到"}.
  void getJobProgress(const httplib::Request& req, httplib::Response& res);

  // POST /api/jobs/cancel, id=<job id> (form) → 200 {"ok": "cancelling"};
  // 404 {"error": "未找到"}; 405 {"error": "请使用 POST"}; 409 {"error"} when the job is
  // storing already or has finished.
  void cancelJob(const httplib::Request& req, httplib::Response& res);

 private:
  Services& services_;
};

}  // namespace qelva
