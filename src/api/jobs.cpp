#include "api/jobs.h"

#include <string>
#include <tuple>

namespace qelva {
namespace {

// A job's id is a text, unlike the numeric ids of stored records.
struct JobIdRequest {
  std::string id;
};
constexpr std::tuple kJobIdRequestFields{Field{"id", &JobIdRequest::id}};

}  // namespace

void Write(json::Writer& w, const JobList& value) { json::Write(w, value.jobs); }

void JobEndpoints::listJobs(const httplib::Request& /*req*/, httplib::Response& res) {
  writeJSON(res, 200, JobList{services_.jobs.List()});
}

void JobEndpoints::getJobProgress(const httplib::Request& req, httplib::Response& res) {
  JobIdRequest request;
  ReadParams(req, ParamSource::kQuery, request, kJobIdRequestFields);
  auto job = services_.jobs.Find(request.id);
  if (!job) {
    WriteError(res, 404, "未找到");
    return;
  }
  writeJSON(res, 200, job->Snapshot());
}

void JobEndpoints::cancelJob(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    WriteError(res, 405, "请使用 POST");
    return;
  }
  JobIdRequest request;
  ReadParams(req, ParamSource::kForm, request, kJobIdRequestFields);
  auto job = services_.jobs.Find(request.id);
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
