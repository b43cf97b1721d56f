#include "testing/analysis_service_stand_in.hpp"

#include <httplib.h>

#include <cctype>
#include <chrono>

#include "common/crypto/ed25519.hpp"
#include <nlohmann/json.hpp>

namespace testing_support {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

AnalysisServiceStandIn::AnalysisServiceStandIn() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Logged entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.body = req.body;
    for (const auto& [name, value] : req.headers) entry.headers[lower(name)] = value;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string install_id = entry.header("x-kestrova-install-id");
    if (auto key = keys_.find(install_id); key != keys_.end() && entry.has_header("x-kestrova-signature"))
      entry.signature_valid =
          common::crypto::verify_base64(key->second, req.body, entry.header("x-kestrova-signature"));
    log_.push_back(entry);
    if (auto it = scripted_.find(req.path); it != scripted_.end()) {
      res.status = it->second.status;
      res.set_content(it->second.body, it->second.content_type);
      return;
    }
    if (req.path == "/v1/telemetry/install-key") {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.value("installId", nlohmann::json()).is_string() ||
          !body.value("publicKey", nlohmann::json()).is_string()) {
        res.status = 400;
        return;
      }
      const std::string id = body["installId"], key = body["publicKey"];
      auto [it, fresh] = keys_.emplace(id, key);
      res.status = fresh || it->second == key ? 200 : 409;
      return;
    }
    if (req.path.starts_with("/upload/")) {
      res.status = 200;
      return;
    }
    // Signed or bearer requests only.
    if (!entry.signature_valid && !entry.has_header("authorization")) {
      res.status = 401;
      return;
    }
    if (req.path == "/v1/kestrova/diagnostics/uploads") {
      nlohmann::ordered_json target = {{"uploadUrl", url() + "/upload/" + std::to_string(++uploads_)},
                                       {"uploadMethod", "put"},
                                       {"headers", {{"x-upload-token", "one-time"}}}};
      res.status = 200;
      res.set_content(target.dump(), "application/json");
      return;
    }
    res.status = 202;
  };
  // One request per connection, so that stopping never waits for an idle keep-alive client.
  server_->set_keep_alive_max_count(1);
  server_->Post(R"(/.*)", handler);
  server_->Put(R"(/.*)", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost, and the destructor would wait for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AnalysisServiceStandIn::~AnalysisServiceStandIn() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string AnalysisServiceStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AnalysisServiceStandIn::answer(const std::string& path, int status, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[path] = {status, std::move(body), std::move(content_type)};
}

void AnalysisServiceStandIn::forget_answer(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.erase(path);
}

std::vector<AnalysisServiceStandIn::Logged> AnalysisServiceStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<AnalysisServiceStandIn::Logged> AnalysisServiceStandIn::requests_to(const std::string& path) const {
  std::vector<Logged> out;
  for (auto& entry : requests())
    if (entry.path == path) out.push_back(std::move(entry));
  return out;
}

std::optional<std::string> AnalysisServiceStandIn::registered_key(const std::string& install_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keys_.find(install_id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace testing_support
