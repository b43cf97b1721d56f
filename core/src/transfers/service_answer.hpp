#pragma once
// The analysis service's success answers to the transfer calls (upload start, resume, chunk,
// complete; analysis-job start): one JSON object, read field by field. A body that is not a
// JSON object, or a field of another type (an integer field that is not a whole number in
// range included), throws; the entry point turns that into KT_ERR_EXCEPTION with its text.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova {

class ServiceAnswer {
 public:
  explicit ServiceAnswer(const std::string& body);

  // The field's value, or `fallback` when it is absent or null.
  std::string text_or(const char* key, std::string fallback) const;
  int64_t integer_or(const char* key, int64_t fallback) const;
  bool flag_or(const char* key, bool fallback) const;

 private:
  const nlohmann::json* field(const char* key) const;

  nlohmann::json doc_;
};

}  // namespace kestrova
