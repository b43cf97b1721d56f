// Wrappers of the media core's re-encoding: exact video export and filtered previews.
#include <exception>
#include <string>

#include "media/kestrova_ffi.hpp"
#include "runtime/task_pause.hpp"

namespace media {
namespace {

std::string panic_reason(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown panic";
  }
}

struct PreviewContext {
  std::optional<common::Error> error;
  const std::atomic<uint32_t>* stop_word;
  const runtime::PauseGate* gate;
  std::string task_id;
  std::atomic<uint32_t>* library_word;
};

void filtered_preview_progress_callback(double, const char*, void* raw) {
  auto* context = static_cast<PreviewContext*>(raw);
  if (!context || context->error) return;
  try {
    if (context->stop_word->load() != 0 || context->gate->is_task_paused(context->task_id)) {
      context->error = common::Error::cancelled();
      if (context->library_word) context->library_word->store(1);
    }
  } catch (...) {
    context->error =
        common::Error::failed("Filtered preview progress callback panicked: " + panic_reason(std::current_exception()));
    if (context->library_word) context->library_word->store(1);
  }
}

struct ExactContext {
  std::optional<std::string> error;
  const std::function<void(double)>* progress;
};

void exact_export_progress_callback(double fraction, const char*, void* raw) {
  auto* context = static_cast<ExactContext*>(raw);
  if (!context || context->error) return;
  try {
    double clamped = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    if (*context->progress) (*context->progress)(clamped);
  } catch (...) {
    context->error = "Exact video export progress callback panicked: " + panic_reason(std::current_exception());
  }
}

}  // namespace

std::expected<void, common::Error> export_highlight_video_exact(const std::filesystem::path& input,
                                                                const std::filesystem::path& output,
                                                                std::optional<std::pair<int32_t, int32_t>> size,
                                                                const std::function<void(double)>& progress,
                                                                double start_sec, double end_sec) {
  auto in = path_to_cstring(input);
  if (!in) return std::unexpected(in.error());
  auto out = path_to_cstring(output);
  if (!out) return std::unexpected(out.error());
  ExactContext context{std::nullopt, &progress};
  int32_t code = kt_export_highlight_video_exact(in->c_str(), out->c_str(), start_sec, end_sec, size ? size->first : 0,
                                                 size ? size->second : 0, exact_export_progress_callback, &context);
  if (context.error) return std::unexpected(common::Error::failed(*context.error));
  if (code != 0) return std::unexpected(common::Error::failed(humanize_native_error("exact video export", code)));
  return {};
}

std::expected<void, common::Error> create_filtered_preview(
    const std::filesystem::path& input, const std::filesystem::path& output, const std::filesystem::path& work_dir,
    const std::vector<std::pair<int64_t, int64_t>>& windows, bool hardware_decode, std::atomic<uint32_t>* library_word,
    const std::atomic<uint32_t>& stop_word, const runtime::PauseGate& gate, const std::string& task_id) {
  auto in = path_to_cstring(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto out = path_to_cstring(output);
  if (!out) return std::unexpected(std::move(out.error()));
  auto work = path_to_cstring(work_dir);
  if (!work) return std::unexpected(std::move(work.error()));
  std::vector<VideoAudioCensorWindow> valid;
  for (const auto& [start, end] : windows) {
    if (start >= 0 && end >= 0 && start < end) valid.push_back({start, end});
  }
  if (valid.empty())
    return std::unexpected(common::Error::invalid_input("Filtered preview has no valid censor windows"));
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(int32_t));
  PreviewContext context{std::nullopt, &stop_word, &gate, task_id, library_word};
  int32_t code = kt_create_filtered_preview(in->c_str(), out->c_str(), work->c_str(), valid.data(), valid.size(),
                                            hardware_decode ? 1 : 0, reinterpret_cast<const int32_t*>(library_word),
                                            filtered_preview_progress_callback, &context);
  if (context.error) return std::unexpected(*context.error);
  if (code == KT_ERR_CANCELLED) return std::unexpected(common::Error::cancelled());
  if (code != 0)
    return std::unexpected(common::Error::failed(humanize_native_error("filtered preview generation", code)));
  return {};
}

}  // namespace media
