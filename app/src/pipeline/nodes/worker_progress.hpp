#pragma once
// How a node lets a perception worker run report through it: the run's label (after `prefix`)
// and fraction reach the node's progress, the fraction clamped to 0..1 (NaN as 0), and a
// cancelled task stops the run with an error of kind cancelled, so that the node is recorded
// interrupted rather than failed.
//
//   auto progress = pipeline_nodes::worker_progress(services, "Detecting gameplay sessions with ");
//   auto output = local_game_scene::classify(launcher, frames, dir, model, progress, duration);
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "perception/game_scene/game_scene_run.hpp"
#include "pipeline/graph/node.hpp"

namespace pipeline::nodes {

// `services` must outlive the returned function.
inline perception::game_scene::ProgressFn worker_progress(const pipeline::graph::NodeServiceAccess& services,
                                                          std::string prefix) {
  return [&services, prefix = std::move(prefix)](std::string_view label,
                                                 double fraction) -> std::expected<void, common::Error> {
    if (services.cancelled()) return std::unexpected(common::Error::cancelled());
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    if (auto r = services.report_progress(prefix + std::string(label), f); !r) return std::unexpected(r.error());
    return {};
  };
}

}  // namespace pipeline::nodes
