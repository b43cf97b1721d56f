#pragma once
// Test support: a loopback stand-in for the analysis service's telemetry, diagnostics and
// heartbeat paths (bound to an ephemeral port). It keeps the public keys registered at
// "/v1/telemetry/install-key" (the first registration of an installation wins; a different
// key later gets 409), checks "X-Kestrova-Signature" of every other request against the
// registered key over the exact body bytes, and logs every request.
//
//   testing_support::AnalysisServiceStandIn service;
//   settings.serverUrl = service.url();
//   service.answer("/v1/telemetry/install-key", 500);   // scripted answer for a path
//   EXPECT_TRUE(service.requests_to("/v1/telemetry/heartbeat").at(0).signature_valid);
//
// Diagnostics: "/v1/kestrova/diagnostics/uploads" answers with an upload target on the same
// server ("/upload/<n>", method PUT, one header) unless a scripted answer is set; uploads are
// logged like everything else.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_support {

class AnalysisServiceStandIn {
 public:
  struct Logged {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool signature_valid = false;  // a signature that verifies with the registered key

    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
    std::string header(const std::string& lower_name) const {
      auto it = headers.find(lower_name);
      return it == headers.end() ? "" : it->second;
    }
  };

  AnalysisServiceStandIn();
  ~AnalysisServiceStandIn();
  AnalysisServiceStandIn(const AnalysisServiceStandIn&) = delete;
  AnalysisServiceStandIn& operator=(const AnalysisServiceStandIn&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Every later request to `path` gets this status and body (a registration so answered
  // registers nothing).
  void answer(const std::string& path, int status, std::string body = "", std::string content_type = "text/plain");
  // Requests to `path` are answered as without a scripted answer again.
  void forget_answer(const std::string& path);
  // Requests in the order they arrived.
  std::vector<Logged> requests() const;
  std::vector<Logged> requests_to(const std::string& path) const;
  // The public key registered for an installation.
  std::optional<std::string> registered_key(const std::string& install_id) const;

 private:
  struct Scripted {
    int status;
    std::string body;
    std::string content_type;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Logged> log_;
  std::map<std::string, Scripted> scripted_;
  std::map<std::string, std::string> keys_;
  uint64_t uploads_ = 0;
};

}  // namespace testing_support
