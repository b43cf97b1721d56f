#include "speech/chunked_transcription.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "common/json/json_reader.hpp"
#include "common/files/atomic_file.hpp"
#include "common/text/utf8.hpp"
#include "runtime/task_scope.hpp"
#include "speech/asr.hpp"

namespace speech {

namespace {

using Json = nlohmann::json;
using Result = std::expected<Json, common::Error>;

constexpr uint32_t kSampleRate = 16000;
constexpr size_t kHeaderBytes = 44;

double duration_of(const std::filesystem::path& path) { return wav_duration_sec(path).value_or(0.0); }

// A cached document: none when the file is missing, unreadable or not JSON.
std::optional<Json> read_cached_json(const std::filesystem::path& path) {
  auto bytes = common::files::read_file(path);
  if (!bytes || !common::text::is_valid_utf8(*bytes)) return std::nullopt;
  Json value = common::json::parse_or_discarded<Json>(*bytes);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<void, common::Error> publish(const std::filesystem::path& path, const Json& value) {
  auto written = common::files::write_atomically(path, value.dump(2, ' ', false, Json::error_handler_t::replace));
  if (!written) return std::unexpected(written.error());
  return {};
}

struct Chunk {
  uint64_t index = 0;
  double start = 0;
  double duration = 0;
};

std::string chunk_name(uint64_t index, std::string_view suffix) {
  std::string number = std::to_string(index);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return "speech-" + number + std::string(suffix);
}

// One chunk: its audio and answer files, reused while the window and provider recorded
// beside them match.
class ChunkJob {
 public:
  ChunkJob(const SpeechContext& speech, const AsrEndpoint& endpoint, const ChunkedRequest& request,
           const std::string& input, const std::filesystem::path& folder, Chunk chunk)
      : speech_(speech),
        endpoint_(endpoint),
        request_(request),
        input_(input),
        wav_(folder / chunk_name(chunk.index, ".wav")),
        answer_(folder / chunk_name(chunk.index, ".json")),
        window_(folder / chunk_name(chunk.index, ".window.json")),
        chunk_(chunk) {}

  Result run() {
    if (auto audio = prepare_audio(); !audio) return std::unexpected(audio.error());
    if (auto cached = read_cached_json(answer_); cached && check_asr_answer(*cached)) return keep_sanitized(*cached);
    auto answer = transcribe(speech_, endpoint_, wav_);
    if (!answer) return std::unexpected(answer.error());
    if (auto checked = check_asr_answer(*answer); !checked) return std::unexpected(checked.error());
    if (auto written = publish(answer_, *answer); !written) return std::unexpected(written.error());
    return keep_sanitized(*answer);
  }

 private:
  Json window_record() const {
    return {{"duration_sec", chunk_.duration}, {"identity", request_.identity}, {"start_sec", chunk_.start}};
  }

  std::expected<void, common::Error> prepare_audio() {
    return prepare_window_audio(input_, {wav_, window_, {answer_}}, window_record(), chunk_.start, chunk_.duration);
  }

  Result keep_sanitized(const Json& answer) {
    if (!speech_.sanitize) return answer;
    Json clean = speech_.sanitize(answer);
    if (clean != answer) {
      if (auto written = publish(answer_, clean); !written) return std::unexpected(written.error());
    }
    return clean;
  }

  const SpeechContext& speech_;
  const AsrEndpoint& endpoint_;
  const ChunkedRequest& request_;
  const std::string& input_;
  const std::filesystem::path wav_;
  const std::filesystem::path answer_;
  const std::filesystem::path window_;
  const Chunk chunk_;
};

// Runs the chunks: one after the other for parallelism 0 or 1, else in batches of p threads
// that carry the calling task. The answers in chunk order, or the first failure in chunk order.
class ChunkRunner {
 public:
  ChunkRunner(const SpeechContext& speech, const AsrEndpoint& endpoint, const ChunkedRequest& request,
              const std::string& input, const std::filesystem::path& folder)
      : speech_(speech), endpoint_(endpoint), request_(request), input_(input), folder_(folder) {}

  std::expected<std::vector<Json>, common::Error> run(const std::vector<Chunk>& plan) {
    std::vector<Json> answers;
    const size_t p = request_.parallelism;
    for (size_t begin = 0; begin < plan.size(); begin += std::max<size_t>(p, 1)) {
      const size_t end = p <= 1 ? begin + 1 : std::min(plan.size(), begin + p);
      std::vector<Result> results = p <= 1 ? std::vector<Result>{one(plan[begin])} : batch(plan, begin, end);
      for (Result& result : results) {
        if (!result) return std::unexpected(result.error());
        answers.push_back(std::move(*result));
      }
    }
    return answers;
  }

 private:
  Result one(const Chunk& chunk) { return ChunkJob(speech_, endpoint_, request_, input_, folder_, chunk).run(); }

  std::vector<Result> batch(const std::vector<Chunk>& plan, size_t begin, size_t end) {
    const std::optional<std::string> task = runtime::current_task_id();
    std::vector<std::optional<Result>> slots(end - begin);
    std::vector<std::thread> threads;
    threads.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      std::optional<Result>& slot = slots[i - begin];
      const Chunk& chunk = plan[i];
      try {
        threads.emplace_back([this, &slot, &chunk, task] {
          try {
            runtime::ContextGuard bind(task);
            std::optional<runtime::ActivityGuard> activity;
            if (speech_.activities) activity = speech_.activities->activity(task);
            slot = one(chunk);
          } catch (...) {
            slot.reset();
          }
        });
      } catch (const std::exception&) {
        // No thread for this chunk: it counts as a failed worker.
      }
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<Result> results;
    for (auto& slot : slots) {
      results.push_back(slot ? std::move(*slot)
                             : Result(std::unexpected(common::Error::failed("Parallel ASR worker panicked"))));
    }
    return results;
  }

  const SpeechContext& speech_;
  const AsrEndpoint& endpoint_;
  const ChunkedRequest& request_;
  const std::string& input_;
  const std::filesystem::path& folder_;
};

Json add_offset(const Json& value, double offset) {
  return value.is_number() ? Json(value.get<double>() + offset) : value;
}

// The document of the merged chunk answers (before sanitising).
Json merge(const std::vector<Chunk>& plan, const std::vector<Json>& answers, double duration) {
  Json segments = Json::array();
  Json chunks = Json::array();
  std::string text;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Json& answer = answers[i];
    const Chunk& chunk = plan[i];
    auto text_value = answer.find("text");
    const std::string own_text =
        text_value != answer.end() && text_value->is_string() ? text_value->get<std::string>() : std::string();
    const std::string_view trimmed = common::text::trim_white_space(own_text);
    if (!trimmed.empty()) {
      if (!text.empty()) text += "\n";
      text += trimmed;
    }
    auto own_segments = answer.find("segments");
    if (own_segments != answer.end() && own_segments->is_array()) {
      for (const Json& segment : *own_segments) segments.push_back(offset_segment(segment, chunk.start));
    } else if (!trimmed.empty()) {
      segments.push_back(offset_segment({{"end", chunk.duration}, {"start", 0.0}, {"text", own_text}}, chunk.start));
    }
    chunks.push_back(
        {{"duration_sec", chunk.duration}, {"index", chunk.index}, {"start_sec", chunk.start}, {"text", own_text}});
  }
  return {{"chunks", std::move(chunks)}, {"duration", duration}, {"segments", std::move(segments)}, {"text", text}};
}

std::expected<void, common::Error> check_time(const Json& holder, const char* key, const std::string& what) {
  auto value = holder.find(key);
  if (value == holder.end() || value->is_null()) return {};
  if (!value->is_number() || !std::isfinite(value->get<double>())) {
    return std::unexpected(
        common::Error::failed("Invalid ASR response: " + what + " has a time that is not a finite number"));
  }
  if (value->get<double>() < 0)
    return std::unexpected(common::Error::failed("Invalid ASR response: " + what + " has a negative time"));
  return {};
}

std::optional<double> time_of(const Json& holder, const char* key) {
  auto value = holder.find(key);
  if (value == holder.end() || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::expected<void, common::Error> check_timed(const Json& holder, const std::string& what) {
  if (auto r = check_time(holder, "start", what); !r) return r;
  if (auto r = check_time(holder, "end", what); !r) return r;
  auto start = time_of(holder, "start");
  auto end = time_of(holder, "end");
  if (start && end && *end < *start)
    return std::unexpected(common::Error::failed("Invalid ASR response: " + what + " ends before it starts"));
  return {};
}

}  // namespace

std::expected<void, common::Error> check_asr_answer(const Json& answer) {
  if (!answer.is_object())
    return std::unexpected(common::Error::failed("Invalid ASR response: the answer is not a JSON object"));
  auto segments = answer.find("segments");
  if (segments == answer.end() || !segments->is_array()) return {};
  std::optional<double> previous_start;
  for (size_t i = 0; i < segments->size(); ++i) {
    const Json& segment = (*segments)[i];
    const std::string what = "segment " + std::to_string(i);
    if (segment.is_null()) continue;
    if (!segment.is_object())
      return std::unexpected(common::Error::failed("Invalid ASR response: " + what + " is not an object"));
    if (auto r = check_timed(segment, what); !r) return r;
    auto start = time_of(segment, "start");
    if (start && previous_start && *start < *previous_start) {
      return std::unexpected(
          common::Error::failed("Invalid ASR response: " + what + " starts before the segment before it"));
    }
    if (start) previous_start = start;
    auto words = segment.find("words");
    if (words == segment.end() || !words->is_array()) continue;
    for (size_t w = 0; w < words->size(); ++w) {
      if (!(*words)[w].is_object()) continue;
      if (auto r = check_timed((*words)[w], what + " word " + std::to_string(w)); !r) return r;
    }
  }
  return {};
}

Json offset_segment(const Json& segment, double offset) {
  if (segment.is_null()) return {{"offset_sec", offset}};
  if (!segment.is_object()) return segment;
  Json out = segment;
  for (const char* key : {"start", "end"}) {
    if (auto at = out.find(key); at != out.end()) *at = add_offset(*at, offset);
  }
  if (auto words = out.find("words"); words != out.end() && words->is_array()) {
    for (Json& word : *words) {
      if (!word.is_object()) continue;
      for (const char* key : {"start", "end"}) {
        if (auto at = word.find(key); at != word.end()) *at = add_offset(*at, offset);
      }
    }
  }
  out["offset_sec"] = offset;
  return out;
}

std::expected<void, common::Error> prepare_window_audio(std::string_view wav, const WindowFiles& files,
                                                        const nlohmann::json& record, double start_sec,
                                                        double duration_sec) {
  std::error_code ec;
  if (read_cached_json(files.record) == record) {
    if (std::filesystem::is_regular_file(files.audio, ec)) return {};
    return write_wav_chunk(wav, files.audio, start_sec, duration_sec);
  }
  for (const auto& answer : files.answers) {
    std::filesystem::remove_all(answer, ec);
    if (ec) return std::unexpected(common::Error::failed(answer.string() + ": " + ec.message()));
  }
  if (auto cut = write_wav_chunk(wav, files.audio, start_sec, duration_sec); !cut) return cut;
  return publish(files.record, record);
}

std::expected<void, common::Error> write_wav_chunk(std::string_view wav, const std::filesystem::path& path,
                                                   double start_sec, double duration_sec) {
  if (wav.size() < kHeaderBytes) return std::unexpected(common::Error::failed("Extracted audio is empty"));
  if (!(duration_sec >= 0) || !std::isfinite(start_sec)) {
    return std::unexpected(common::Error::failed("Invalid audio window: start " + std::to_string(start_sec) +
                                                 " s, duration " + std::to_string(duration_sec) + " s"));
  }
  const uint64_t samples = (wav.size() - kHeaderBytes) / 2;
  auto sample_at = [&](double seconds) {
    double rounded = std::round(seconds * kSampleRate);
    if (!(rounded > 0)) return uint64_t{0};
    return rounded >= static_cast<double>(samples) ? samples : static_cast<uint64_t>(rounded);
  };
  const uint64_t a = sample_at(start_sec);
  const uint64_t b = std::max(a, sample_at(start_sec + duration_sec));
  const uint32_t data_bytes = static_cast<uint32_t>(2 * (b - a));
  std::string out(wav.substr(0, kHeaderBytes));
  auto put_le32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put_le32(4, data_bytes + 36);
  put_le32(40, data_bytes);
  out.append(wav.substr(kHeaderBytes + 2 * a, 2 * (b - a)));
  auto written = common::files::write_atomically(path, out);
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<Json, common::Error> transcribe_with_chunks(const SpeechContext& speech, const AsrEndpoint& endpoint,
                                                          const ChunkedRequest& request) {
  const double duration = duration_of(request.audio_path);
  auto regions = speech.speech_segments ? speech.speech_segments(request.audio_path)
                                        : perception::vad::speech_segments(request.audio_path, speech.onnx);
  if (!regions) return std::unexpected(regions.error());
  if (regions->empty()) {
    return Json{{"chunks", Json::array()}, {"duration", duration}, {"segments", Json::array()}, {"text", ""}};
  }
  const std::filesystem::path folder = request.work_dir / "asr-chunks";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(common::Error::failed(folder.string() + ": " + ec.message()));
  auto input = common::files::read_file(request.audio_path);
  if (!input) return std::unexpected(common::Error::failed(input.error().message));
  if (input->size() < kHeaderBytes + 1) return std::unexpected(common::Error::failed("Extracted audio is empty"));

  std::vector<Chunk> plan;
  for (size_t i = 0; i < regions->size(); ++i) plan.push_back({i, (*regions)[i].first, (*regions)[i].second});
  auto answers = ChunkRunner(speech, endpoint, request, *input, folder).run(plan);
  if (!answers) return std::unexpected(answers.error());
  Json document = merge(plan, *answers, duration);
  return speech.sanitize ? speech.sanitize(document) : document;
}

}  // namespace speech
