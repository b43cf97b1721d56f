#include "testing/speech_stand_in.hpp"

#include <httplib.h>

#include <cmath>
#include <stdexcept>

#include "common/text/text.hpp"

namespace testing_support {

std::optional<std::string> SpeechRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (common::text::to_lower_ascii(key) == common::text::to_lower_ascii(name)) return value;
  return std::nullopt;
}

std::vector<std::string> SpeechRequest::field_names() const {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

std::string SpeechRequest::field(const std::string& name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.content;
  return {};
}

int SpeechRequest::tag() const {
  std::string wav = field("file");
  if (wav.size() < 46) return -1;
  return static_cast<int16_t>(static_cast<uint8_t>(wav[44]) | (static_cast<uint8_t>(wav[45]) << 8));
}

std::string SpeechStandIn::default_answer(int tag) {
  std::string text = "chunk " + std::to_string(tag);
  return R"({"text":")" + text + R"(","segments":[{"start":0.0,"end":0.5,"text":")" + text + R"("}]})";
}

namespace {

SpeechRequest logged(const httplib::Request& req, const httplib::ContentReader* reader) {
  SpeechRequest out;
  out.method = req.method;
  out.path = req.path;
  out.target = req.target;
  for (const auto& [k, v] : req.headers) out.headers.emplace(k, v);
  if (reader && req.is_multipart_form_data()) {
    (*reader)(
        [&](const httplib::MultipartFormData& file) {
          out.fields.push_back({file.name, file.filename, file.content_type, {}});
          return true;
        },
        [&](const char* data, size_t size) {
          out.fields.back().content.append(data, size);
          return true;
        });
  } else if (reader) {
    (*reader)([](const char*, size_t) { return true; });
  }
  return out;
}

void answer(httplib::Response& res, const SpeechReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

SpeechStandIn::SpeechStandIn() : server_(std::make_unique<httplib::Server>()) {
  transcription_ = [](const SpeechRequest& r) { return SpeechReply{.body = default_answer(r.tag())}; };
  submit_ = [](const SpeechRequest&) { return SpeechReply{.status = 404, .body = "no job form"}; };
  status_ = [](const SpeechRequest&) { return SpeechReply{.status = 404, .body = "no such job"}; };
  server_->Post("/v1/audio/transcriptions",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  answer(res, serve(logged(req, &reader), transcription_, true));
                });
  server_->Post("/v1/audio/transcriptions/jobs",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  answer(res, serve(logged(req, &reader), submit_, true));
                });
  server_->Get("/v1/audio/transcriptions/jobs/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    answer(res, serve(logged(req, nullptr), status_, false));
  });
  port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  if (port_ == 0) throw std::runtime_error("the speech stand-in could not bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SpeechStandIn::~SpeechStandIn() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void SpeechStandIn::set(Script& slot, Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  slot = std::move(script);
}

SpeechReply SpeechStandIn::serve(const SpeechRequest& request, const Script& script, bool counted) {
  Script run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(request);
    run = script;
    if (counted) {
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      events_.emplace_back(true, request.tag());
    }
  }
  if (counted && hold_.count() > 0) std::this_thread::sleep_for(hold_);
  SpeechReply reply = run(request);
  if (counted) {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    events_.emplace_back(false, request.tag());
  }
  return reply;
}

std::string SpeechStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::vector<SpeechRequest> SpeechStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

size_t SpeechStandIn::max_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_in_flight_;
}

std::vector<std::pair<bool, int>> SpeechStandIn::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::string tagged_wav(double seconds, const std::vector<std::pair<double, double>>& regions) {
  const uint32_t samples = static_cast<uint32_t>(seconds * 16000);
  std::vector<int16_t> pcm(samples, 0);
  for (size_t i = 0; i < regions.size(); ++i) {
    uint32_t a = static_cast<uint32_t>(std::llround(regions[i].first * 16000));
    uint32_t b = static_cast<uint32_t>(std::llround((regions[i].first + regions[i].second) * 16000));
    for (uint32_t k = a; k < b && k < samples; ++k) pcm[k] = static_cast<int16_t>(chunk_tag(i));
  }
  std::string out = "RIFF";
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto le16 = [&](uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  le32(36 + samples * 2);
  out += "WAVEfmt ";
  le32(16);
  le16(1);
  le16(1);
  le32(16000);
  le32(32000);
  le16(2);
  le16(16);
  out += "data";
  le32(samples * 2);
  for (int16_t v : pcm) le16(static_cast<uint16_t>(v));
  return out;
}

}  // namespace testing_support
