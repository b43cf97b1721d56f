// Fuzz target: the analysis service's success answers to the transfer calls, read the way
// each call reads them. An answer either reads or throws the JSON library's error or the
// "not a JSON object" refusal (which the entry point reports); nothing else escapes, and no
// number is converted out of range (UBSan would report it).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "common/json/json_reader.hpp"
#include "transfers/service_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const kestrova::ServiceAnswer answer(body);
    (void)answer.text_or("upload_id", "");
    (void)answer.integer_or("received_bytes", 0);
    (void)answer.integer_or("total_size", 0);
    (void)answer.flag_or("complete", false);
    (void)answer.text_or("fileName", "");
    (void)answer.text_or("jobid", "");
  } catch (const nlohmann::json::exception&) {
  } catch (const std::runtime_error& refused) {
    const std::string text = refused.what();
    const bool known = text.starts_with("service answer is not a JSON object: ") || text == common::json::kTooDeep ||
                       text.starts_with("[json.exception.");
    FUZZ_CHECK(known, text);
    if (!text.starts_with("[json.exception.")) FUZZ_CHECK(text.size() <= 400, "the refusal quotes the whole answer");
  }
  return 0;
}
