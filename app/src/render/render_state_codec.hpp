#pragma once
// Codecs of the render state files ("clip-render-queue.json", "roda-vezezu-render-state.json").
// Heavy header (the JSON record codec): include it from .cpp files only.
#include "common/json/json_record.hpp"
#include "render/clip_render_queue.hpp"

namespace render {
// The root of the promo render store's file.
struct PersistedPromoStates {
  std::vector<ClipRenderState> items;
};
}  // namespace render

namespace common::json {

template <>
struct RecordDef<render::ClipRenderState> {
  static const RecordDefinition<render::ClipRenderState>& get() {
    using S = render::ClipRenderState;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "ClipRenderState";
      d.fields.push_back(field("localId", &S::localId, Presence::Required));
      d.fields.push_back(field("clipId", &S::clipId, Presence::Required));
      d.fields.push_back(field("status", &S::status, Presence::Required));
      d.fields.push_back(field("progress", &S::progress, Presence::Required));
      d.fields.push_back(field("outputPath", &S::outputPath));
      d.fields.push_back(field("previewRequired", &S::previewRequired));
      d.fields.push_back(field("previewPath", &S::previewPath));
      d.fields.push_back(field("error", &S::error));
      d.fields.push_back(field("updatedAt", &S::updatedAt, Presence::Required));
      return d;
    }();
    return def;
  }
};

template <>
struct RecordDef<render::PersistedQueue> {
  static const RecordDefinition<render::PersistedQueue>& get() {
    using S = render::PersistedQueue;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "PersistedQueue";
      d.fields.push_back(field("items", &S::items, Presence::Required));
      d.fields.push_back(field("pausedOrder", &S::pausedOrder));
      return d;
    }();
    return def;
  }
};

template <>
struct RecordDef<render::PersistedPromoStates> {
  static const RecordDefinition<render::PersistedPromoStates>& get() {
    using S = render::PersistedPromoStates;
    static const RecordDefinition<S> def = [] {
      RecordDefinition<S> d;
      d.name = "PersistedState";
      d.fields.push_back(field("items", &S::items, Presence::Required));
      return d;
    }();
    return def;
  }
};

}  // namespace common::json
