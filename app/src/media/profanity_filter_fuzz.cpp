// Fuzz target: a profanity list file as a project folder holds it, applied to a small
// render specification with word timings and a caption line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/profanity_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = media::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  nlohmann::json spec = nlohmann::json::parse(R"({"captions":[{"items":[
      {"text":"what the bad word","startMs":0,"endMs":900,
       "words":[{"text":"what","startMs":0,"endMs":100},{"text":"the"},{"text":"bad","startMs":200,"endMs":300}]},
      {"text":"son of a gun \u200f🎉","startMs":1000,"endMs":2000}]}]})");
  (void)media::apply_to_video_spec(spec, *list);
  media::refresh_caption_match_count(spec);
  return 0;
}
