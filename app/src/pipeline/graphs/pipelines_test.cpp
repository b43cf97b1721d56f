// The node registry and the built-in graphs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "pipeline/nodes/registry.hpp"
#include "pipeline/graphs/pipelines.hpp"

using namespace pipeline::graphs;

TEST(NodeRegistry, Catalogue) {
  auto registry = pipeline::nodes::registry();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->size(), 22u);
  for (const auto& d : pipeline::nodes::definitions()) {
    std::string expected = d.node_type == "candidate.enrich"         ? "2"
                           : d.node_type == "media.filtered_preview" ? "4"
                                                                     : "1";
    EXPECT_EQ(d.version, expected) << d.node_type;
  }
  EXPECT_TRUE(pipeline::nodes::definition("clip.production_input").input_ports.empty());
  EXPECT_EQ(pipeline::nodes::definition("highlight_recall.evaluate").output_ports.size(), 2u);
  auto b = pipeline::nodes::definition("media.frame_extract").bind_as("x", {});
  EXPECT_TRUE(b.dependencies.empty());
  EXPECT_EQ(b.progress_weight, 0.18);
  EXPECT_TRUE(b.completion_shard.empty());
}

TEST(BuiltInGraphs, CandidateRecall) {
  CandidateRecallPipelineParameters p;
  p.candidate_limits = {0, 500, 90, 90};
  p.ground_truth_path = "/gt.json";
  auto graph = build_candidate_recall(p);
  EXPECT_EQ(graph.id, "candidate_recall_eval_v2");
  EXPECT_EQ(graph.version, "2");
  std::vector<std::string> ids;
  for (const auto& n : graph.nodes) ids.push_back(n.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"candidate.signal_scan", "candidate.rank_select.1", "candidate.refine.1",
                                      "highlight_recall.evaluate.1", "candidate.rank_select.90", "candidate.refine.90",
                                      "highlight_recall.evaluate.90", "candidate.rank_select.120",
                                      "candidate.refine.120", "highlight_recall.evaluate.120"}));
  EXPECT_EQ(graph.nodes[1].parameters.get()["candidateMaxPerHour"], 1);
  EXPECT_TRUE(graph.nodes[0].parameters.get()["candidateWindowSeconds"].is_number_float());
  EXPECT_EQ(graph.nodes[3].parameters.get()["groundTruthPath"], "/gt.json");
  EXPECT_EQ(graph.nodes[2].dependencies, (std::vector<std::string>{"candidate.rank_select.1"}));
  p.candidate_limits.clear();
  EXPECT_EQ(build_candidate_recall(p).nodes.size(), 1u);
}

TEST(BuiltInGraphs, AnalysisAndClipProduction) {
  ClientPipelineParameters p;
  p.preferences = common::json::Value(nlohmann::ordered_json{{"analysisMode", "full"}, {"profanityFilter", true}});
  auto full = pipeline::graphs::build(ClientPipelineKind::FullAnalysis, p);
  EXPECT_EQ(full.id, "local_analysis_v1");
  EXPECT_EQ(full.nodes.size(), 16u);
  EXPECT_NEAR(full.find("event.localize.aggregate")->progress_weight, 536.94, 0.01);
  EXPECT_NEAR(full.find("highlight.select.aggregate")->progress_weight, 588.90, 0.01);
  EXPECT_EQ(pipeline::graphs::build(ClientPipelineKind::CandidateReview, p).nodes.size(), 11u);
  EXPECT_EQ(pipeline::graphs::build(kind_for_analysis_mode("candidate_render"), p).id, "candidate_render_v1");
  EXPECT_EQ(kind_for_analysis_mode("candidates_only"), ClientPipelineKind::CandidateReview);

  auto clips = build_clip_production(ClientPipelineKind::FullAnalysis, p);
  EXPECT_EQ(clips.nodes.size(), 10u);
  EXPECT_NEAR(clips.find("precision.visual.aggregate")->progress_weight, 2658.70, 0.01);
  EXPECT_EQ(clips.find("precision.visual.aggregate")->completion_shard, "complete");
  EXPECT_TRUE(clips.find("caption.refine.priority")->parameters.get()["asrLanguage"].is_null());
  auto review = build_clip_production(ClientPipelineKind::CandidateReview, p);
  ASSERT_EQ(review.nodes.size(), 3u);
  EXPECT_EQ(review.find("project.build.aggregate")->input_ports, (std::vector<std::string>{"clips.selected"}));
  auto render = build_clip_production(ClientPipelineKind::CandidateRender, p);
  EXPECT_EQ(render.nodes.size(), 5u);
  EXPECT_EQ(render.find("precision.visual.aggregate")->progress_weight, 260.0);

  struct Scale {
    uint64_t limit;
    double s;
  } scales[] = {{0, 0.75}, {1, 0.75}, {30, 1.0}, {90, std::sqrt(3.0)}, {120, 2.0}, {500, 2.0}};
  for (const auto& c : scales) EXPECT_DOUBLE_EQ(weight_scale(c.limit), c.s);
}

TEST(NodeRegistry, EveryKindInOrderWithVersionWeightAndResource) {
  using R = pipeline::graph::NodeResource;
  struct Case {
    const char* type;
    const char* version;
    size_t inputs, outputs;
    double weight;
    R resource;
  } cases[] = {
      {"resources.sync", "1", 2, 1, 0.01, R::Network},
      {"media.audio_extract", "1", 2, 2, 0.08, R::MediaDecode},
      {"media.filtered_preview", "4", 1, 1, 0.03, R::DiskHeavy},
      {"media.frame_extract", "1", 2, 2, 0.18, R::MediaDecode},
      {"session.segment", "1", 1, 1, 0.08, R::LocalAi},
      {"speaker.profile", "1", 2, 1, 0.03, R::LocalAi},
      {"game.detect", "1", 2, 1, 0.08, R::LocalAi},
      {"candidate.signal_scan", "1", 3, 1, 0.08, R::LightweightCpu},
      {"candidate.rank_select", "1", 3, 1, 0.01, R::LightweightCpu},
      {"candidate.refine", "1", 1, 1, 0.01, R::LightweightCpu},
      {"candidate.enrich", "2", 1, 1, 0.04, R::DiskHeavy},
      {"event.localize", "1", 2, 1, 0.13, R::LocalAi},
      {"highlight.select", "1", 1, 1, 0.11, R::LocalAi},
      {"highlight_recall.evaluate", "1", 2, 2, 0.01, R::LightweightCpu},
      {"clip.production_input", "1", 0, 1, 0.01, R::LightweightCpu},
      {"clip.understand", "1", 1, 1, 0.03, R::LightweightCpu},
      {"content.profanity_filter", "1", 1, 1, 0.02, R::LightweightCpu},
      {"caption.refine", "1", 2, 1, 0.05, R::LocalAi},
      {"caption.audio_verify", "1", 2, 1, 0.05, R::LocalAi},
      {"precision.visual", "1", 2, 1, 0.05, R::LocalAi},
      {"speaker.match", "1", 3, 1, 0.02, R::LocalAi},
      {"project.build", "1", 1, 1, 0.03, R::DiskHeavy},
  };
  const auto& table = pipeline::nodes::definitions();
  ASSERT_EQ(table.size(), std::size(cases));
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& d = table[i];
    const auto& c = cases[i];
    EXPECT_EQ(d.node_type, c.type) << i;
    EXPECT_EQ(d.version, c.version) << c.type;
    EXPECT_EQ(d.input_ports.size(), c.inputs) << c.type;
    EXPECT_EQ(d.output_ports.size(), c.outputs) << c.type;
    EXPECT_EQ(d.progress_weight, c.weight) << c.type;
    EXPECT_EQ(d.resource, c.resource) << c.type;
  }
  EXPECT_EQ(pipeline::nodes::definition("content.profanity_filter").input_ports,
            (std::vector<std::string>{"project.base"}));
  EXPECT_EQ(pipeline::nodes::definition("project.build").output_ports, (std::vector<std::string>{"project.base"}));
}

TEST(BuiltInGraphs, ClipProductionBindings) {
  ClientPipelineParameters p;
  p.preferences = common::json::Value(nlohmann::ordered_json{{"analysisMode", "full"}, {"profanityFilter", true}});
  p.asr_language = "en";
  auto graph = build_clip_production(ClientPipelineKind::FullAnalysis, p);
  EXPECT_EQ(graph.id, "clip_production_v1");
  EXPECT_EQ(graph.version, "6");
  struct Case {
    const char* id;
    const char* type;
    std::vector<std::string> deps;
    std::vector<std::string> inputs, outputs;
    double weight;
    const char* shard;
  } cases[] = {
      {"clip.production_input.priority", "clip.production_input", {}, {}, {"clips.selected"}, 1.0, ""},
      {"caption.refine.priority",
       "caption.refine",
       {"clip.production_input.priority"},
       {"clips.selected", "audio.wav"},
       {"clips.captions"},
       50.0,
       ""},
      {"precision.visual.priority",
       "precision.visual",
       {"caption.refine.priority"},
       {"clips.captions", "frames.index"},
       {"clips.precision"},
       260.0,
       "complete"},
      {"project.build.priority",
       "project.build",
       {"precision.visual.priority"},
       {"clips.precision"},
       {"project.priority.base"},
       1.0,
       ""},
      {"content.profanity_filter.priority",
       "content.profanity_filter",
       {"project.build.priority"},
       {"project.priority.base"},
       {"project.priority.artifacts"},
       0.02,
       ""},
      {"clip.production_input.aggregate", "clip.production_input", {}, {}, {"clips.selected"}, 1.0, ""},
      {"caption.refine.aggregate",
       "caption.refine",
       {"clip.production_input.aggregate"},
       {"clips.selected", "audio.wav"},
       {"clips.captions"},
       290.0,
       ""},
      {"precision.visual.aggregate",
       "precision.visual",
       {"caption.refine.aggregate"},
       {"clips.captions", "frames.index"},
       {"clips.precision"},
       1535 * std::sqrt(3.0),
       "complete"},
      {"project.build.aggregate",
       "project.build",
       {"precision.visual.aggregate"},
       {"clips.precision"},
       {"project.aggregate.base"},
       1.0,
       ""},
      {"content.profanity_filter.aggregate",
       "content.profanity_filter",
       {"project.build.aggregate"},
       {"project.aggregate.base"},
       {"project.aggregate.artifacts"},
       0.02,
       ""},
  };
  ASSERT_EQ(graph.nodes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& n = graph.nodes[i];
    const auto& c = cases[i];
    EXPECT_EQ(n.id, c.id) << i;
    EXPECT_EQ(n.node_type, c.type) << c.id;
    EXPECT_EQ(n.dependencies, c.deps) << c.id;
    EXPECT_EQ(n.input_ports, c.inputs) << c.id;
    EXPECT_EQ(n.output_ports, c.outputs) << c.id;
    EXPECT_NEAR(n.progress_weight, c.weight, 1e-9) << c.id;
    EXPECT_EQ(n.completion_shard, c.shard) << c.id;
  }
  const auto& build_params = graph.find("project.build.aggregate")->parameters.get();
  EXPECT_EQ(build_params["mode"], "full");
  EXPECT_EQ(build_params["preferences"]["profanityFilter"], true);
  EXPECT_EQ(graph.find("content.profanity_filter.priority")->parameters.get()["profanityFilter"], true);
  EXPECT_EQ(graph.find("caption.refine.aggregate")->parameters.get()["asrLanguage"], "en");
  EXPECT_TRUE(graph.find("precision.visual.priority")->parameters.get().empty());

  struct Weights {
    uint64_t limit;
    double localize, select, precision;
  } weights[] = {{0, 232.5, 255, 1151.25},      {1, 232.5, 255, 1151.25}, {30, 310, 340, 1535},
                 {90, 536.94, 588.90, 2658.70}, {120, 620, 680, 3070},    {1000, 620, 680, 3070}};
  for (const auto& w : weights) {
    p.candidate_max_per_hour = w.limit;
    EXPECT_NEAR(
        pipeline::graphs::build(ClientPipelineKind::FullAnalysis, p).find("event.localize.aggregate")->progress_weight,
        w.localize, 0.01)
        << w.limit;
    EXPECT_NEAR(pipeline::graphs::build(ClientPipelineKind::FullAnalysis, p)
                    .find("highlight.select.aggregate")
                    ->progress_weight,
                w.select, 0.01)
        << w.limit;
    EXPECT_NEAR(
        build_clip_production(ClientPipelineKind::FullAnalysis, p).find("precision.visual.aggregate")->progress_weight,
        w.precision, 0.01)
        << w.limit;
    EXPECT_EQ(build_clip_production(ClientPipelineKind::CandidateRender, p)
                  .find("precision.visual.aggregate")
                  ->progress_weight,
              260.0);
  }

  std::vector<std::string> review_ids;
  for (const auto& n : build_clip_production(ClientPipelineKind::CandidateReview, p).nodes) review_ids.push_back(n.id);
  EXPECT_EQ(review_ids, (std::vector<std::string>{"clip.production_input.aggregate", "project.build.aggregate",
                                                  "content.profanity_filter.aggregate"}));
  EXPECT_EQ(build_clip_production(ClientPipelineKind::CandidateReview, p).find("project.build.aggregate")->dependencies,
            (std::vector<std::string>{"clip.production_input.aggregate"}));
  std::vector<std::string> render_ids;
  for (const auto& n : build_clip_production(ClientPipelineKind::CandidateRender, p).nodes) render_ids.push_back(n.id);
  EXPECT_EQ(render_ids, (std::vector<std::string>{"clip.production_input.aggregate", "caption.refine.aggregate",
                                                  "precision.visual.aggregate", "project.build.aggregate",
                                                  "content.profanity_filter.aggregate"}));
}

TEST(BuiltInGraphs, AnalysisGraphSizesAndIds) {
  struct Case {
    const char* mode;
    const char* id;
    const char* version;
    size_t analysis_nodes, clip_nodes;
  } cases[] = {
      {"full", "local_analysis_v1", "9", 16, 10},
      {"candidates_only", "candidate_review_v1", "7", 11, 3},
      {"candidate_render", "candidate_render_v1", "4", 11, 5},
      {"anything", "local_analysis_v1", "9", 16, 10},
  };
  for (const auto& c : cases) {
    ClientPipelineParameters p;
    p.preferences = common::json::Value(nlohmann::ordered_json{{"analysisMode", c.mode}});
    auto kind = kind_for_analysis_mode(c.mode);
    auto analysis = pipeline::graphs::build(kind, p);
    EXPECT_EQ(analysis.id, c.id) << c.mode;
    EXPECT_EQ(analysis.version, c.version) << c.mode;
    EXPECT_EQ(analysis.nodes.size(), c.analysis_nodes) << c.mode;
    EXPECT_EQ(client_pipeline(kind).nodes.size(), c.analysis_nodes) << c.mode;
    auto clips = build_clip_production(kind, p);
    EXPECT_EQ(clips.nodes.size(), c.clip_nodes) << c.mode;
    EXPECT_FALSE(clips.find("content.profanity_filter.aggregate")->parameters.get()["profanityFilter"].get<bool>());
  }
  const auto render = client_pipeline(ClientPipelineKind::CandidateRender);
  auto candidate = render.find("clip.understand.aggregate");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->parameters.get()["mode"], "candidate_render");
  EXPECT_EQ(candidate->input_ports, (std::vector<std::string>{"candidates.enriched"}));
}
