#include "testing/service_stand_in.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/text/text.hpp"
#include "common/crypto/uuid.hpp"

namespace testing_support {

std::string LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (common::text::to_lower_ascii(key) == common::text::to_lower_ascii(name)) return value;
  return {};
}

ServiceStandIn::ServiceStandIn(bool tls) : tls_(tls) {
  if (tls) {
    scratch_ = std::filesystem::temp_directory_path() / ("kestrova-stand-in-" + common::crypto::uuid_v4());
    std::filesystem::create_directories(scratch_);
    cert_ = scratch_ / "cert.pem";
    key_ = scratch_ / "key.pem";
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout '" +
        key_.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  if (port_ == 0) throw std::runtime_error("the stand-in could not bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServiceStandIn::~ServiceStandIn() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

void ServiceStandIn::on(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::string ServiceStandIn::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoggedRequest> ServiceStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

size_t ServiceStandIn::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_.size();
}

void ServiceStandIn::handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest logged;
  logged.method = req.method;
  logged.path = req.path;
  size_t q = req.target.find('?');
  if (q != std::string::npos) logged.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) logged.headers.emplace(k, v);
  logged.body = req.body;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(logged));
    if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("no such path", "text/plain");
  }
}

uint16_t dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testing_support
