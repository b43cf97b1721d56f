#include "testing/openai_stand_in.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"

namespace testing_support {

struct OpenAiStandIn::Server {
  httplib::Server http;
};

std::string RecordedRequest::header(const std::string& lower_case_name) const {
  auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string OpenAiStandIn::completion(const std::string& content) {
  return nlohmann::json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}
      .dump();
}

OpenAiStandIn::Reply OpenAiStandIn::context_overflow() {
  return {.status = 400,
          .body = R"({"error":{"message":"the request exceeds the available context size, try increasing it",)"
                  R"("type":"exceed_context_size_error"}})"};
}

OpenAiStandIn::Reply OpenAiStandIn::choose_reply(const std::string& body) {
  if (!queued_.empty()) {
    Reply reply = std::move(queued_.front());
    queued_.pop_front();
    return reply;
  }
  if (!rules_.empty()) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json request = parsed.is_discarded() ? nlohmann::json() : parsed;
    for (const auto& responder : rules_)
      if (auto reply = responder(request)) return std::move(*reply);
  }
  return reply_;
}

void OpenAiStandIn::queue(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(std::move(reply));
}

void OpenAiStandIn::answer_when(Matcher matcher, Reply reply) {
  answer_with([matcher = std::move(matcher), reply = std::move(reply)](const nlohmann::json& body) {
    return matcher(body) ? std::optional<Reply>(reply) : std::nullopt;
  });
}

void OpenAiStandIn::answer_with(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(std::move(responder));
}

void OpenAiStandIn::answer_from_schema() {
  answer_with([](const nlohmann::json& body) -> std::optional<Reply> {
    if (!body.is_object() || !body.contains("response_format")) return std::nullopt;
    const auto& format = body["response_format"];
    if (!format.is_object() || !format.contains("schema") || format["schema"].is_null()) return std::nullopt;
    return Reply{.body = completion(schema_instance(format["schema"]).dump())};
  });
}

nlohmann::json OpenAiStandIn::schema_instance(const nlohmann::json& schema) {
  if (!schema.is_object()) return nullptr;
  if (schema.contains("const")) return schema["const"];
  if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) return schema["enum"][0];
  for (const char* choice : {"anyOf", "oneOf"})
    if (schema.contains(choice) && schema[choice].is_array() && !schema[choice].empty())
      return schema_instance(schema[choice][0]);
  nlohmann::json type = schema.value("type", nlohmann::json());
  if (type.is_array()) type = type.empty() ? nlohmann::json() : type[0];
  const std::string name = type.is_string() ? type.get<std::string>() : (schema.contains("properties") ? "object" : "");
  if (name == "object") {
    nlohmann::json out = nlohmann::json::object();
    const auto properties = schema.value("properties", nlohmann::json::object());
    for (const auto& key : schema.value("required", nlohmann::json::array()))
      if (key.is_string())
        out[key.get<std::string>()] =
            properties.contains(key.get<std::string>()) ? schema_instance(properties[key.get<std::string>()]) : nullptr;
    return out;
  }
  if (name == "array") {
    nlohmann::json out = nlohmann::json::array();
    const uint64_t count = schema.value("minItems", 0u);
    for (uint64_t i = 0; i < count; ++i)
      out.push_back(schema_instance(schema.value("items", nlohmann::json::object())));
    return out;
  }
  if (name == "string") return std::string(schema.value("minLength", 0u), 'x');
  if (name == "integer") return schema.value("minimum", 0);
  if (name == "number") return schema.value("minimum", 0.0);
  if (name == "boolean") return false;
  return nullptr;
}

OpenAiStandIn::OpenAiStandIn() : server_(std::make_unique<Server>()) {
  server_->http.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      RecordedRequest recorded{req.method, req.path, {}, req.body, ++in_flight_, completed_};
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      for (const auto& [name, value] : req.headers) recorded.headers[common::text::to_lower_ascii(name)] = value;
      requests_.push_back(std::move(recorded));
      reply = choose_reply(req.body);
    }
    cv_.notify_all();
    // Counted as answered once the handler is done (the client reads the answer only after).
    struct Done {
      OpenAiStandIn* self;
      ~Done() {
        std::lock_guard<std::mutex> lock(self->mutex_);
        --self->in_flight_;
        ++self->completed_;
      }
    } done{this};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hold_count_ > 0)
        cv_.wait_for(lock, std::chrono::milliseconds(hold_ms_),
                     [this] { return stopping_ || max_in_flight_ >= hold_count_; });
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.held) {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && reply.held->load()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    }

    auto wait_until_stopping = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stopping_; });
    };
    res.status = reply.status;
    switch (reply.behaviour) {
      case Behaviour::kAnswer: res.set_content(reply.body, reply.content_type.c_str()); return;
      case Behaviour::kNeverAnswer: wait_until_stopping(); return;
      case Behaviour::kHalfBody:
      case Behaviour::kStallInBody: {
        const bool stall = reply.behaviour == Behaviour::kStallInBody;
        res.set_content_provider(
            reply.body.size(), reply.content_type.c_str(),
            [body = reply.body, stall, wait_until_stopping](size_t, size_t, httplib::DataSink& sink) {
              sink.write(body.data(), body.size() / 2);
              if (stall) wait_until_stopping();
              return false;  // closes the connection
            });
        return;
      }
      case Behaviour::kEndlessBody:
        res.set_chunked_content_provider(reply.content_type.c_str(),
                                         [this, body = reply.body](size_t, httplib::DataSink& sink) {
                                           for (;;) {
                                             {
                                               std::lock_guard<std::mutex> lock(mutex_);
                                               if (stopping_) return false;
                                             }
                                             if (!sink.write(body.data(), body.size())) return false;
                                           }
                                         });
        return;
    }
  });
  port_ = server_->http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("OpenAI stand-in: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->http.listen_after_bind(); });
  while (!server_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OpenAiStandIn::~OpenAiStandIn() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->http.stop();
  thread_.join();
}

std::string OpenAiStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void OpenAiStandIn::reply_with(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<RecordedRequest> OpenAiStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void OpenAiStandIn::hold_until_in_flight(size_t count, int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_count_ = count;
  hold_ms_ = ms;
}

size_t OpenAiStandIn::max_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_in_flight_;
}

bool OpenAiStandIn::wait_for_requests(size_t count, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= count; });
}

local_ai::llm::OpenAiCompatibleConfig stand_in_config(const std::string& base_url) {
  local_ai::llm::OpenAiCompatibleConfig c;
  c.capabilities.context_window_tokens = 32768;
  c.capabilities.estimated_tokens_per_image = 512;
  c.capabilities.request_timeout_seconds = 10;
  c.capabilities.supports_json_schema = true;
  c.id = "custom";
  c.label = "Custom";
  c.base_url = base_url;
  c.model = "gemma-4-e4b";
  return c;
}

}  // namespace testing_support
