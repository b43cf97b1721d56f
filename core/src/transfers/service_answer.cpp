#include "transfers/service_answer.hpp"

#include <stdexcept>

#include "common/json/json_reader.hpp"
#include "transfers/json_numbers.hpp"

namespace kestrova {

namespace {

// The answer as its error quotes it: the whole body would put a service's page into the log.
constexpr size_t kQuotedBodyBytes = 300;

}  // namespace

namespace {

// The answer's document; what is not JSON, or nests too deep to handle, throws.
nlohmann::json parsed_answer(const std::string& body) {
  auto doc = common::json::parse(body);
  if (!doc) throw std::runtime_error(doc.error().message());
  return std::move(*doc);
}

}  // namespace

ServiceAnswer::ServiceAnswer(const std::string& body) : doc_(parsed_answer(body)) {
  if (!doc_.is_object())
    throw std::runtime_error("service answer is not a JSON object: " + body.substr(0, kQuotedBodyBytes));
}

const nlohmann::json* ServiceAnswer::field(const char* key) const {
  auto it = doc_.find(key);
  return it == doc_.end() || it->is_null() ? nullptr : &*it;
}

std::string ServiceAnswer::text_or(const char* key, std::string fallback) const {
  const nlohmann::json* value = field(key);
  return value ? value->get<std::string>() : fallback;
}

int64_t ServiceAnswer::integer_or(const char* key, int64_t fallback) const {
  const nlohmann::json* value = field(key);
  return value ? internal::integer_from_json<int64_t>(*value) : fallback;
}

bool ServiceAnswer::flag_or(const char* key, bool fallback) const {
  const nlohmann::json* value = field(key);
  return value ? value->get<bool>() : fallback;
}

}  // namespace kestrova
