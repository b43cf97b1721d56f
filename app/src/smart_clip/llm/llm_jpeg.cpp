#include "smart_clip/llm/llm_jpeg.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files/atomic_file.hpp"
#include "common/crypto/ed25519.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "smart_clip/evidence/frame_image.hpp"
#include "smart_clip/llm/llm_context.hpp"

namespace smart_clip::llm {

namespace fs = std::filesystem;

namespace {

constexpr int kJpegQuality = 85;

bool readable_cache_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && smart_clip::evidence::image_header_readable(path.string());
}

std::expected<void, std::string> write_through_temporary(LlmRequestServices& services, const fs::path& cache_path,
                                                         const std::string& bytes) {
  const uint64_t sequence = services.jpeg_write_sequence.fetch_add(1);
  fs::path temporary = cache_path;
  temporary.replace_extension(".jpg." + std::to_string(sequence) + ".tmp");
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(std::move(message));
  };
  if (auto written = common::files::write_atomically(temporary, bytes); !written)
    return fail(written.error().message());
  std::error_code ec;
  fs::rename(temporary, cache_path, ec);
  if (ec) return fail(ec.message());
  return {};
}

nlohmann::ordered_json image_item(std::string_view jpeg) {
  // Keys in sorted order: image_url before type.
  return {{"image_url", {{"url", "data:image/jpeg;base64," + common::crypto::base64_encode(jpeg)}}},
          {"type", "image_url"}};
}

}  // namespace

fs::path candidate_llm_jpeg_dir(const fs::path& analysis_dir) {
  return analysis_dir / "candidate-llm-jpegs" / "v1-q85";
}

bool is_png_frame(const fs::path& frame) {
  const std::string extension = frame.extension().string();
  return extension.size() == 4 && common::text::to_lower_ascii(extension) == ".png";
}

std::expected<std::string, common::Error> encode_llm_jpeg(const fs::path& frame) {
  auto jpeg = smart_clip::evidence::encode_rgb_jpeg(frame.string(), kJpegQuality);
  if (jpeg) return std::move(*jpeg);
  return std::unexpected(
      common::Error::failed((jpeg.error().decoding ? "Cannot decode analysis frame " : "Cannot encode LLM frame ") +
                            frame.string() + ": " + jpeg.error().reason));
}

std::expected<fs::path, common::Error> candidate_llm_jpeg_path(const fs::path& cache_dir, const fs::path& frame) {
  const std::string stem = frame.stem().string();
  if (stem.empty() || !common::text::is_valid_utf8(stem))
    return std::unexpected(common::Error::invalid_input("Analysis frame has no valid filename: " + frame.string()));
  std::error_code ec;
  const uint64_t size = fs::file_size(frame, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  const auto modified = fs::last_write_time(frame, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  return cache_dir / (stem + "-" + std::to_string(size) + "-" + std::to_string(nanoseconds) + ".jpg");
}

std::expected<bool, common::Error> ensure_candidate_llm_jpeg(LlmRequestServices& services, const fs::path& frame,
                                                             const fs::path& cache_path) {
  if (readable_cache_file(cache_path)) return false;
  auto guard = services.jpeg_cache_write_lock.lock();
  if (!guard) return std::unexpected(common::Error::failed("Candidate JPEG cache lock is poisoned"));
  if (readable_cache_file(cache_path)) return false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(cache_path, ec))) {
    fs::remove(cache_path, ec);
    if (ec) return std::unexpected(common::Error::failed(ec.message()));
  }
  auto jpeg = encode_llm_jpeg(frame);
  if (!jpeg) return std::unexpected(jpeg.error());
  if (auto written = write_through_temporary(services, cache_path, *jpeg); !written)
    return std::unexpected(common::Error::failed(written.error()));
  return true;
}

std::expected<void, common::Error> prepare_candidate_llm_jpegs(LlmRequestServices& services,
                                                               const fs::path& analysis_dir,
                                                               const std::vector<TimedFrame>& frames,
                                                               const std::vector<nlohmann::json>& candidates,
                                                               const JpegProgress& progress,
                                                               const std::function<bool()>& is_cancelled) {
  std::vector<std::pair<double, double>> windows;
  for (const auto& candidate : candidates) {
    if (!candidate.is_object()) continue;
    auto start = candidate.find("start_sec");
    auto end = candidate.find("end_sec");
    if (start == candidate.end() || end == candidate.end() || !start->is_number() || !end->is_number()) continue;
    const double s = start->get<double>();
    const double e = end->get<double>();
    if (e >= s) windows.emplace_back(s, e);
  }
  if (windows.empty() || frames.empty()) return {};
  auto selected = [&](const TimedFrame& frame) {
    if (!is_png_frame(frame.path)) return false;
    for (const auto& [s, e] : windows)
      if (s <= frame.time_sec && frame.time_sec <= e) return true;
    return false;
  };
  uint64_t n = 0;
  for (const auto& frame : frames) n += selected(frame) ? 1 : 0;
  if (n == 0) return {};

  const fs::path cache_dir = candidate_llm_jpeg_dir(analysis_dir);
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(common::Error::failed(ec.message()));
  if (auto reported = progress("Preparing " + std::to_string(n) + " candidate images", 0); !reported) return reported;

  const auto started = std::chrono::steady_clock::now();
  uint64_t processed = 0, generated = 0, reused = 0;
  for (const auto& frame : frames) {
    if (is_cancelled && is_cancelled()) return std::unexpected(common::Error::cancelled());
    if (!selected(frame)) continue;
    auto cache_path = candidate_llm_jpeg_path(cache_dir, frame.path);
    if (!cache_path) return std::unexpected(cache_path.error());
    auto wrote = ensure_candidate_llm_jpeg(services, frame.path, *cache_path);
    if (!wrote) return std::unexpected(wrote.error());
    (*wrote ? generated : reused) += 1;
    ++processed;
    if (processed == n || processed % 25 == 0)
      if (auto reported =
              progress("Preparing candidate images " + std::to_string(processed) + "/" + std::to_string(n), 0);
          !reported)
        return reported;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  services.write_line("info", "llm-image-cache",
                      "prepared candidate JPEGs selected=" + std::to_string(n) +
                          " generated=" + std::to_string(generated) + " reused=" + std::to_string(reused) +
                          " elapsed_ms=" + std::to_string(elapsed));
  return {};
}

std::expected<void, common::Error> append_frames(LlmRequestServices& services, LlmContent& content,
                                                 const std::vector<TimedFrame>& frames) {
  for (const auto& frame : frames) {
    const fs::path path = frame.path;
    std::optional<std::string> bytes;
    if (is_png_frame(path)) {
      const fs::path parent = path.parent_path();
      std::error_code ec;
      if (parent.filename() == "analysis-frames" && parent.has_parent_path() &&
          fs::is_directory(candidate_llm_jpeg_dir(parent.parent_path()), ec)) {
        if (auto cache_path = candidate_llm_jpeg_path(candidate_llm_jpeg_dir(parent.parent_path()), path)) {
          if (auto ensured = ensure_candidate_llm_jpeg(services, path, *cache_path); !ensured)
            return std::unexpected(ensured.error());
          auto cached = common::files::read_file(*cache_path);
          if (!cached) return std::unexpected(common::Error::failed(cached.error().message));
          bytes = std::move(*cached);
        }
      }
      if (!bytes) {
        auto converted = encode_llm_jpeg(path);
        if (!converted) return std::unexpected(converted.error());
        bytes = std::move(*converted);
      }
    } else {
      auto stored = common::files::read_file(path);
      if (!stored) return std::unexpected(common::Error::failed(stored.error().message));
      bytes = std::move(*stored);
    }
    content.push_back(image_item(*bytes));
  }
  return {};
}

}  // namespace smart_clip::llm
