#include "transfers/transfer_state.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json/json_reader.hpp"
#include "api_support.hpp"
#include "transfers/json_numbers.hpp"
#include "path_io.hpp"

namespace kestrova {
namespace {

using nlohmann::json;

bool read_json_file(const std::string& path, json& out) {
  std::ifstream in(internal::path_from_utf8(path.c_str()), std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = common::json::parse_or_discarded<json>(text.str());
  return !out.is_discarded();
}

}  // namespace

bool replace_file_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = internal::io_write_all(fd, reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<int>(text.size())) == static_cast<int>(text.size());
  written = (::fsync(fd) == 0) && written;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(path.c_str());
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// ---- upload state ----

std::string make_upload_state_key(const std::string& file_path, const std::string& server_url,
                                  const std::string& access_token, const std::string& strategy, int64_t file_size) {
  std::string identity = server_url + "|" + internal::city_hash_state_key(access_token) + "|" + strategy;
  return internal::city_hash_state_key(file_path + "|" + identity + "|" + std::to_string(file_size));
}

std::string upload_state_path(const std::string& state_dir, const std::string& key) {
  return state_dir + "/" + key + ".upload.json";
}

void read_upload_state(const std::string& path, UploadState& state) {
  json doc;
  if (!read_json_file(path, doc) || !doc.is_object()) return;
  try {
    if (doc.contains("upload_id")) state.upload_id = doc.at("upload_id").get<std::string>();
    if (doc.contains("received_bytes"))
      state.received_bytes = internal::integer_from_json<int64_t>(doc.at("received_bytes"));
    if (doc.contains("total_size")) state.total_size = internal::integer_from_json<int64_t>(doc.at("total_size"));
    if (doc.contains("complete")) state.complete = doc.at("complete").get<bool>();
  } catch (const json::exception&) {
    // Keeps what was read so far; the upload then goes on from that.
  }
}

bool write_upload_state_atomic(const std::string& path, const UploadState& state) {
  json doc = {{"complete", state.complete},
              {"received_bytes", state.received_bytes},
              {"total_size", state.total_size},
              {"upload_id", state.upload_id}};
  return replace_file_atomically(path, doc.dump(2));
}

// ---- transcode state ----

std::string make_transcode_state_key(const std::string& input_path, const std::string& output_path, double fps,
                                     int32_t short_side, int64_t source_size) {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%f", fps);
  return internal::city_hash_state_key(input_path + "|" + output_path + "|" + rate + "|" + std::to_string(short_side) +
                                       "|" + std::to_string(source_size));
}

std::string transcode_state_path(const std::string& state_dir, const std::string& key) {
  return state_dir + "/" + key + ".transcode.json";
}

bool read_transcode_state(const std::string& path, TranscodeState& state) {
  json doc;
  if (!read_json_file(path, doc) || !doc.is_object()) return false;
  TranscodeState read;
  try {
    auto take = [&](const char* key, auto& field) {
      auto it = doc.find(key);
      if (it != doc.end()) it->get_to(field);
    };
    auto take_number = [&](const char* key, auto& field) {
      auto it = doc.find(key);
      if (it == doc.end()) return;
      if (!it->is_number()) throw json::type_error::create(302, "wrong type", nullptr);
      using Field = std::remove_reference_t<decltype(field)>;
      if constexpr (std::is_integral_v<Field>) {
        field = internal::integer_from_json<Field>(*it);
      } else {
        // 1e400 reads as infinity, which the next checkpoint would write as null.
        field = it->template get<Field>();
        if (!std::isfinite(field)) throw json::type_error::create(302, "number is not finite", nullptr);
      }
    };
    auto take_bool = [&](const char* key, bool& field) {
      auto it = doc.find(key);
      if (it == doc.end()) return;
      if (!it->is_boolean()) throw json::type_error::create(302, "wrong type", nullptr);
      field = it->get<bool>();
    };
    take("input_path", read.input_path);
    take("output_path", read.output_path);
    take_number("source_size", read.source_size);
    take_number("fps", read.fps);
    take_number("short_side", read.short_side);
    take_number("duration_sec", read.duration_sec);
    take_number("next_time_sec", read.next_time_sec);
    take_number("output_index", read.output_index);
    take_bool("audio_copied", read.audio_copied);
    take_bool("completed", read.completed);
  } catch (const json::exception&) {
    return false;
  }
  state = read;
  return true;
}

bool write_transcode_state_atomic(const std::string& path, const TranscodeState& state) {
  json doc = {{"audio_copied", state.audio_copied}, {"completed", state.completed},
              {"duration_sec", state.duration_sec}, {"fps", state.fps},
              {"input_path", state.input_path},     {"next_time_sec", state.next_time_sec},
              {"output_index", state.output_index}, {"output_path", state.output_path},
              {"short_side", state.short_side},     {"source_size", state.source_size}};
  return replace_file_atomically(path, doc.dump(2));
}

bool remove_transcode_state(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(internal::path_from_utf8(path.c_str()), ec);
  return true;
}

bool transcode_state_matches(const TranscodeState& state, const std::string& input_path, const std::string& output_path,
                             double fps, int32_t short_side, int64_t source_size) {
  return state.input_path == input_path && state.output_path == output_path && std::fabs(state.fps - fps) < 0.001 &&
         state.short_side == short_side && state.source_size == source_size && !state.completed;
}

void save_transcode_checkpoint(const char* state_path, TranscodeState& state, double next_time_sec,
                               int64_t output_index) {
  if (!state_path) return;
  state.next_time_sec = next_time_sec;
  state.output_index = output_index;
  write_transcode_state_atomic(state_path, state);
}

}  // namespace kestrova
