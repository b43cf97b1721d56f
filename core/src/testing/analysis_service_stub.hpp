#pragma once
// Test-only loopback stand-in of the analysis service: the upload, job and manifest
// endpoints with scripted failures, logging every request for the tests to inspect.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::testing {

struct ServiceRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // the path as sent, before decoding
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class AnalysisServiceStub {
 public:
  struct UploadRecord {
    std::string filename;
    int64_t total_size = 0;
    std::string bytes;  // what arrived, in order
  };

  AnalysisServiceStub() {
    using httplib::Request;
    using httplib::Response;
    // Every request is logged before it is answered, so a test sees it once its call returns.
    auto logged = [this](std::function<void(const Request&, Response&)> handler) {
      return [this, handler](const Request& req, Response& res) {
        record(req);
        handler(req, res);
      };
    };
    server_.Post("/api/uploads", logged([this](const Request& req, Response& res) {
                   std::lock_guard lock(mutex_);
                   if (start_status != 200 || !start_body.empty()) return reply(res, start_status, start_body);
                   auto doc = nlohmann::json::parse(req.body);
                   std::string id =
                       next_upload_id.empty() ? "up-" + std::to_string(uploads.size() + 1) : next_upload_id;
                   uploads[id] = UploadRecord{doc.value("filename", ""), doc.value("total_size", int64_t{0}), ""};
                   reply(res, 200, nlohmann::json{{"upload_id", id}, {"received_bytes", 0}}.dump());
                 }));
    server_.Get(R"(/api/uploads/(.+))", logged([this](const Request& req, Response& res) {
                  std::lock_guard lock(mutex_);
                  auto it = uploads.find(req.matches[1]);
                  if (it == uploads.end()) return reply(res, 404, "{\"error\":\"unknown upload\"}");
                  reply(res, 200,
                        nlohmann::json{{"received_bytes", static_cast<int64_t>(it->second.bytes.size())},
                                       {"total_size", it->second.total_size}}
                            .dump());
                }));
    server_.Put(R"(/api/uploads/(.+))", logged([this](const Request& req, Response& res) {
                  std::function<void()> hook;
                  {
                    std::lock_guard lock(mutex_);
                    ++puts_seen;
                    hook = on_put;
                    if (chunk_status != 200) return reply(res, chunk_status, "{\"error\":\"disk full\"}");
                  }
                  if (hook) hook();
                  std::lock_guard lock(mutex_);
                  auto it = uploads.find(req.matches[1]);
                  if (it == uploads.end()) return reply(res, 404, "{}");
                  long long first = 0, last = 0, total = 0;
                  std::sscanf(req.get_header_value("Content-Range").c_str(), "bytes %lld-%lld/%lld", &first, &last,
                              &total);
                  std::string& bytes = it->second.bytes;
                  if (static_cast<size_t>(first) <= bytes.size()) {
                    bytes.resize(first);
                    bytes += req.body;
                  }
                  bool complete = static_cast<int64_t>(bytes.size()) == it->second.total_size;
                  reply(res, 200,
                        nlohmann::json{{"received_bytes", static_cast<int64_t>(bytes.size())},
                                       {"total_size", it->second.total_size},
                                       {"complete", complete}}
                            .dump());
                }));
    server_.Post(R"(/api/uploads/(.+)/complete)", logged([this](const Request& req, Response& res) {
                   std::lock_guard lock(mutex_);
                   if (!complete_body.empty()) return reply(res, complete_status, complete_body);
                   auto it = uploads.find(req.matches[1]);
                   if (it == uploads.end()) return reply(res, 404, "");
                   reply(res, 200, nlohmann::json{{"fileName", "stored/" + it->second.filename}}.dump());
                 }));
    server_.Post("/v1/kestrova/StartHighlightAnalysisJob", logged([this](const Request&, Response& res) {
                   std::lock_guard lock(mutex_);
                   reply(res, job_status, job_body);
                 }));
    server_.Get(R"(/api/jobs/(.+)/manifest)", logged([this](const Request& req, Response& res) {
                  std::lock_guard lock(mutex_);
                  if (manifest_status != 200) return reply(res, manifest_status, "{\"error\":\"no such job\"}");
                  // cpp-httplib answers a Range request itself (206 with Content-Range, or 416).
                  long long from = 0;
                  if (std::sscanf(req.get_header_value("Range").c_str(), "bytes=%lld-", &from) == 1 &&
                      from >= static_cast<long long>(manifest.size())) {
                    return reply(res, 416, "");
                  }
                  reply(res, 200, manifest);
                }));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AnalysisServiceStub() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ServiceRequest> requests() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<ServiceRequest> requests(const std::string& method) {
    std::vector<ServiceRequest> out;
    for (auto& r : requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  // Scripted behaviour (set before the call under test).
  std::mutex mutex_;
  std::map<std::string, UploadRecord> uploads;
  std::string next_upload_id;
  int start_status = 200;
  std::string start_body;
  int chunk_status = 200;
  int puts_seen = 0;
  std::function<void()> on_put;  // runs before a chunk is stored
  int complete_status = 200;
  std::string complete_body;  // non-empty: answered as is
  int job_status = 200;
  std::string job_body = "{\"jobid\":\"job-1\"}";
  int manifest_status = 200;
  std::string manifest;

 private:
  static void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }
  void record(const httplib::Request& req) {
    ServiceRequest r{req.method, req.path, req.target, {}, req.body};
    for (auto& [k, v] : req.headers) r.headers[k] = v;
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(r));
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::vector<ServiceRequest> log_;
};

}  // namespace kestrova::testing
