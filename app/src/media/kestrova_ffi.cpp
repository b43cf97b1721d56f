#include "media/kestrova_ffi.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/log/logger.hpp"
#include "runtime/task_cancel.hpp"
#include "runtime/task_scope.hpp"

namespace media {
namespace {

constexpr size_t kIdentityBufferSize = 65536;
constexpr int32_t kNoAudioCode = -5;

std::expected<std::string, std::string> nul_free(std::string text) {
  size_t nul = text.find('\0');
  if (nul != std::string::npos)
    return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
  return text;
}

// The word the library polls, and the task's cancel state held until the call returns.
struct ChosenCancel {
  runtime::CancelWord task_state;
  const int32_t* word = nullptr;
};

const int32_t* as_word(const std::atomic<uint32_t>* word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(int32_t));
  return reinterpret_cast<const int32_t*>(word);
}

ChosenCancel choose_cancel(const CancelSource& source) {
  ChosenCancel chosen;
  if (auto task = runtime::current_task_id(); task && source.tasks)
    chosen.task_state = source.tasks->register_task(*task);
  if (source.word) {
    chosen.word = as_word(source.word);
  } else if (chosen.task_state) {
    chosen.word = as_word(&chosen.task_state->word);
  } else if (source.native) {
    chosen.word = as_word(source.native);
  }
  return chosen;
}

void hand_log_path(const std::filesystem::path& path) {
  // A path that is not valid UTF-8 would name another file in the library.
  kt_set_session_log_path(common::text::is_valid_utf8(path.native()) ? path.c_str() : nullptr);
}

}  // namespace

void connect_native_log(common::log::SessionLog& log) {
  hand_log_path(log.path());
  log.set_rollover_listener([](const std::filesystem::path& path) { hand_log_path(path); });
}

std::expected<std::string, common::Error> path_to_cstring(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  auto text = nul_free(bytes);
  if (!text) return std::unexpected(common::Error::invalid_input(std::move(text.error())));
  if (!common::text::is_valid_utf8(bytes))
    return std::unexpected(common::Error::invalid_input("path is not valid UTF-8: " + common::text::lossy_utf8(bytes)));
  return std::move(*text);
}

std::string humanize_native_error(std::string_view operation, int32_t code) {
  const char* raw = kt_last_error();
  std::string detail = raw ? common::text::lossy_utf8(raw) : "";
  std::string op(operation);
  if (code == -100 || code == -101) {
    return detail.empty() ? op + " internal error (native exception)" : op + " failed: " + detail;
  }
  return detail.empty() ? op + " failed: " + std::to_string(code)
                        : op + " failed (" + std::to_string(code) + "): " + detail;
}

std::string export_error_message(int32_t code) {
  switch (code) {
    case 0: return "";
    case -2: return "Original video file not found";
    case -3: return "Cannot open original video";
    case -4: return "Original video has no exportable audio/video streams";
    case -5: return "Cannot create export file";
    case -6: return "Failed to write export file header";
    case -7: return "Invalid highlight time range";
    case -8: return "Could not trim a valid clip from the original video; check the time range";
    case -9: return "Failed to write export video";
    case -100:
    case -101: return humanize_native_error("export", code);
    default: return "Export failed: " + std::to_string(code);
  }
}

std::expected<kt_media_info, ProbeFailure> probe_media_with_code(const std::filesystem::path& path) {
  auto c_path = path_to_cstring(path);
  if (!c_path) return std::unexpected(ProbeFailure{0, c_path.error().message()});
  kt_media_info info{};
  int32_t code = kt_probe_media(c_path->c_str(), &info);
  if (code != 0) return std::unexpected(ProbeFailure{code, humanize_native_error("media probe", code)});
  return info;
}

std::expected<kt_media_info, common::Error> probe_media(const std::filesystem::path& path) {
  auto info = probe_media_with_code(path);
  if (!info) {
    // Code 0: the path could not be handed to the core at all.
    ProbeFailure& failure = info.error();
    if (failure.names_other_files())
      return std::unexpected(common::Error::invalid_input(std::string(kNamesOtherFilesMessage)));
    return std::unexpected(failure.code == 0 ? common::Error::invalid_input(std::move(failure.message))
                                             : common::Error::failed(std::move(failure.message)));
  }
  return *info;
}

PictureSize displayed_size(const kt_media_info& info) {
  const auto side = [](int32_t v) { return static_cast<uint32_t>(std::max(v, 0)); };
  const bool quarter = info.rotation == 90 || info.rotation == 270;
  return quarter ? PictureSize{side(info.height), side(info.width)} : PictureSize{side(info.width), side(info.height)};
}

SoundTrack sound_track(const kt_media_info& info) {
  SoundTrack sound{.track = info.audio_track, .tracks = info.audio_tracks, .choice = "no_audio",
                   .level_db = info.audio_level_db};
  switch (info.audio_choice) {
    case KT_AUDIO_CHOICE_ONLY_TRACK: sound.choice = "only_track"; break;
    case KT_AUDIO_CHOICE_DEFAULT: sound.choice = "default_track"; break;
    case KT_AUDIO_CHOICE_MOST_SIGNAL: sound.choice = "most_signal"; break;
    case KT_AUDIO_CHOICE_ALL_SILENT: sound.choice = "all_silent"; break;
    default: break;
  }
  return sound;
}

std::string SoundTrack::describe() const {
  char level[32];
  std::snprintf(level, sizeof level, "%.1f", level_db);
  return "track=" + std::to_string(track) + "/" + std::to_string(tracks) + " choice=" + choice + " level_db=" + level;
}

std::expected<void, common::Error> extract_thumbnail(const std::filesystem::path& input,
                                                     const std::filesystem::path& output, double time_sec,
                                                     int32_t size_limit) {
  auto in = path_to_cstring(input);
  if (!in) return std::unexpected(in.error());
  auto out = path_to_cstring(output);
  if (!out) return std::unexpected(out.error());
  int32_t code = kt_extract_thumbnail(in->c_str(), out->c_str(), time_sec, size_limit);
  if (code != 0) return std::unexpected(common::Error::failed(humanize_native_error("thumbnail extraction", code)));
  return {};
}

std::expected<void, common::Error> export_highlight_clip(const std::filesystem::path& input,
                                                         const std::filesystem::path& output, double start_sec,
                                                         double end_sec) {
  auto in = path_to_cstring(input);
  if (!in) return std::unexpected(in.error());
  auto out = path_to_cstring(output);
  if (!out) return std::unexpected(out.error());
  int32_t code = kt_export_highlight_clip(in->c_str(), out->c_str(), start_sec, end_sec);
  if (code != 0) return std::unexpected(common::Error::failed(export_error_message(code)));
  return {};
}

std::expected<int32_t, common::Error> extract_analysis_frames(const std::filesystem::path& input,
                                                              const std::filesystem::path& output_dir,
                                                              int32_t frame_height, bool hardware_decode,
                                                              const CancelSource& cancel, kt_progress_fn progress,
                                                              void* context, double interval_sec) {
  auto in = path_to_cstring(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto out = path_to_cstring(output_dir);
  if (!out) return std::unexpected(std::move(out.error()));
  ChosenCancel chosen = choose_cancel(cancel);
  int32_t count = 0;
  int32_t code = kt_extract_analysis_frames(in->c_str(), out->c_str(), interval_sec, frame_height,
                                            hardware_decode ? 1 : 0, chosen.word, progress, context, &count);
  if (code == KT_ERR_CANCELLED) return std::unexpected(common::Error::cancelled());
  if (code != 0)
    return std::unexpected(common::Error::failed(humanize_native_error("analysis frame extraction", code)));
  return count < 0 ? 0 : count;
}

std::expected<bool, common::Error> extract_audio_wav_if_present(const std::filesystem::path& input,
                                                                const std::filesystem::path& output,
                                                                int32_t sample_rate, const CancelSource& cancel) {
  auto in = path_to_cstring(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto out = path_to_cstring(output);
  if (!out) return std::unexpected(std::move(out.error()));
  ChosenCancel chosen = choose_cancel(cancel);
  int32_t code = kt_extract_audio_wav(in->c_str(), out->c_str(), sample_rate, chosen.word);
  if (code == kNoAudioCode) return false;
  if (code != 0) return std::unexpected(common::Error::failed(humanize_native_error("audio extraction", code)));
  return true;
}

std::expected<void, common::Error> extract_render_audio_pcm(const std::filesystem::path& input,
                                                            const std::filesystem::path& output, int64_t start_ms,
                                                            int64_t end_ms, const CancelSource& cancel) {
  auto in = path_to_cstring(input);
  if (!in) return std::unexpected(in.error());
  auto out = path_to_cstring(output);
  if (!out) return std::unexpected(out.error());
  ChosenCancel chosen = choose_cancel(cancel);
  int32_t code = kt_extract_render_audio_pcm(in->c_str(), out->c_str(), 48000, start_ms, end_ms, chosen.word);
  if (code != 0) return std::unexpected(common::Error::failed(humanize_native_error("render audio extraction", code)));
  return {};
}

std::expected<KtSystemResources, common::Error> query_system_resources_for_gpu(
    std::optional<std::string_view> gpu_adapter_name) {
  KtSystemResources resources{};
  int32_t code;
  if (gpu_adapter_name) {
    auto name = nul_free(std::string(*gpu_adapter_name));
    if (!name) return std::unexpected(common::Error::invalid_input("Invalid GPU adapter name: " + name.error()));
    code = kt_query_system_resources_for_gpu(name->c_str(), &resources);
  } else {
    code = kt_query_system_resources(&resources);
  }
  if (code != 0) return std::unexpected(common::Error::failed(humanize_native_error("system resource probe", code)));
  return resources;
}

std::string cpu_model(const KtSystemResources& resources) {
  const char* field = resources.cpu_model;
  size_t length = strnlen(field, sizeof resources.cpu_model);
  return std::string(common::text::trim(common::text::lossy_utf8(std::string_view(field, length))));
}

std::expected<std::string, common::Error> validate_hardware_identity(const char* buffer, size_t buffer_size,
                                                                     size_t needed) {
  if (needed < 2 || needed > kIdentityBufferSize || needed > buffer_size)
    return std::unexpected(common::Error::failed("Hardware identity probe returned an invalid length"));
  std::string_view bytes(buffer, needed);
  size_t nul = bytes.find('\0');
  if (nul != needed - 1) {
    std::string error = nul == std::string_view::npos
                            ? "data provided is not nul terminated"
                            : "data provided contains an interior nul byte at pos " + std::to_string(nul);
    return std::unexpected(common::Error::failed("Hardware identity probe returned an invalid string: " + error));
  }
  std::string text(buffer, needed - 1);
  if (!common::text::is_valid_utf8(text))
    return std::unexpected(
        common::Error::failed("Hardware identity probe returned invalid UTF-8: invalid utf-8 sequence"));
  if (text.rfind("kestrova-hardware-identity-v1\n", 0) != 0)
    return std::unexpected(common::Error::failed("Hardware identity probe returned an unsupported format"));
  return text;
}

std::expected<std::string, common::Error> query_hardware_identity() {
  std::vector<char> buffer(kIdentityBufferSize, '\0');
  size_t needed = 0;
  int32_t code = kt_query_hardware_identity(buffer.data(), buffer.size(), &needed);
  if (code != 0) return std::unexpected(common::Error::failed(humanize_native_error("hardware identity probe", code)));
  return validate_hardware_identity(buffer.data(), buffer.size(), needed);
}

}  // namespace media
