#pragma once
// The promotional ("RodaVezezu") version of one rendered highlight: the render app's promo
// script places the highlight, a hook line and a background track into a video of its own,
// "<data>/rendered-clips/<project>/rodavezezu-promo-<clip>/master.mp4". A checkpoint beside it
// ("master.rodavezezu.json") records the request, the frame and the inputs' sizes and times,
// so an unchanged request reuses the finished video; the render writes "master.rendering.tmp.mp4"
// and only a verified one replaces the master.
//
//   auto request = render::read_promo_request(argument);
//   auto done = render::render_roda_vezezu_promo(services, *request);  // blocks; run it on the pool
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/files/paths.hpp"
#include "render/promo_render_store.hpp"
#include "render/render_execution.hpp"

namespace runtime {
struct Runtime;
}
namespace state {
class TaskStore;
}

namespace render {

inline constexpr std::string_view kPromoTemplateVersion = "three-highlight-excerpts-product-copy-v2";
inline constexpr std::string_view kDefaultPromoHook = "Turn gameplay into share-ready highlights";
inline constexpr std::string_view kPromoFfmpegMissing = "ffmpeg was not found.";

struct RodaVezezuHighlightRequest {
  std::string video;
  double sourceStartSec = 0;
  double sourceEndSec = 0;
  std::string title;
};

struct RenderRodaVezezuPromoRequest {
  std::string localId;
  std::string sourceClipId;
  std::vector<RodaVezezuHighlightRequest> highlights;
  std::optional<std::string> hook;
};

// The command's result (also the publishing clip's).
struct PreparedRender {
  std::string sourceVideoPath;
  uint64_t sizeBytes = 0;
};
nlohmann::ordered_json prepared_render_json(const PreparedRender& prepared);

// The request as the command receives it, strictly read (missing, repeated or mistyped keys
// fail with the reader's message).
std::expected<RenderRodaVezezuPromoRequest, common::Error> read_promo_request(const nlohmann::json& value);

// Trimmed, 1 to 160 bytes, no control character; else "Invalid source clip ID".
std::expected<std::string, common::Error> normalize_promo_source_clip_id(std::string_view clip_id);
std::expected<std::filesystem::path, common::Error> promo_output_path(const common::files::AppPaths& folders,
                                                                      const std::string& project,
                                                                      const std::string& promo_clip);
// The compact checkpoint text of a render of `request` into a frame of that size.
std::expected<std::string, common::Error> promo_render_checkpoint(const std::filesystem::path& source,
                                                                  const RenderRodaVezezuPromoRequest& request,
                                                                  uint32_t width, uint32_t height);
bool output_matches_dimensions(const std::filesystem::path& video, uint32_t width, uint32_t height);

struct PromoRenderServices {
  runtime::Runtime& rt;
  state::TaskStore& store;
  RodaVezezuRenderStore& promos;
  std::function<std::expected<RenderApp, common::Error>()> resolve_app;
  // "roda-vezezu-render-state" with a changed record; none: not sent.
  std::function<void(const RodaVezezuRenderState&)> emit;
};

// The promo job: validation, the store's records, reuse or the render with its verification.
std::expected<PreparedRender, common::Error> render_roda_vezezu_promo(PromoRenderServices& services,
                                                                      const RenderRodaVezezuPromoRequest& request);

}  // namespace render
