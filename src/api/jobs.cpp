/*
 * Answers the job endpoints from the shared registry in Services. RequestedJob reads "id" from the
 * query (progress) or the form (cancel) and looks it up. Listing needs no id. Cancelling is
 * refused unless the method is POST, or when the job will not cancel.
 */
#include "api/jobs.h"

#include <memory>
#include <string>
#include <tuple>

namespace qelva {
namespace {

// A job's id is a text, unlike the numeric ids of stored records.
struct JobIdRequest {
  std::string id;
};
// Maps the parameter "id" onto JobIdRequest::id for ReadParams.
constexpr std::tuple kJobIdRequestFields{Field{"id", &JobIdRequest::id}};

// The job the request's id names, or null.
std::shared_ptr<JobProgress> RequestedJob(JobRegistry& jobs, const httplib::Request& req,
                                          ParamSource source) {
  // A request without "id" leaves the id empty, and Find is asked for that.
  JobIdRequest request;
  ReadParams(req, source, request, kJobIdRequestFields);
  return jobs.Find(request.id);
}

}  // namespace

void Write(json::Writer& w, const JobList& value) { json::Write(w, value.jobs); }

void JobEndpoints::listJobs(const httplib::Request& /*req*/, httplib::Response& res) {
  writeJSON(res, 200, JobList{services_.jobs.List()});
}

void JobEndpoints::getJobProgress(const httplib::Request& req, httplib::Response& res) {
  auto job = RequestedJob(services_.jobs, req, ParamSource::kQuery);
  if (!Found(job, res)) return;
  writeJSON(res, 200, job->Snapshot());
}

void JobEndpoints::cancelJob(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    WriteError(res, 405, "请使用 POST");
    return;
  }
  auto job = RequestedJob(services_.jobs, req, ParamSource::kForm);
  if (!Found(job, res)) return;
  // Cancel answers false for a job that can no longer be stopped, which gives 409 rather than 200.
  if (!job->Cancel()) {
    WriteError(res, 409, "任务已在保存或已结束，无法取消");
    return;
  }
  WriteOk(res, "cancelling");
}

}  // namespace qelva
