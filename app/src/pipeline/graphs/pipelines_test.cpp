// The node registry and the built-in graphs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "pipeline/nodes/registry.hpp"
#include "pipeline/graphs/pipelines.hpp"

using namespace pipelines;

TEST(NodeRegistry, Catalogue) {
  auto registry = pipeline_nodes::registry();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->size(), 22u);
  for (const auto& d : pipeline_nodes::definitions()) {
    std::string expected = d.node_type == "candidate.enrich"         ? "2"
                           : d.node_type == "media.filtered_preview" ? "4"
                                                                     : "1";
    EXPECT_EQ(d.version, expected) << d.node_type;
  }
  EXPECT_TRUE(pipeline_nodes::definition("clip.production_input").input_ports.empty());
  EXPECT_EQ(pipeline_nodes::definition("highlight_recall.evaluate").output_ports.size(), 2u);
  auto b = pipeline_nodes::definition("media.frame_extract").bind_as("x", {});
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
  p.preferences = json_value::Value(nlohmann::ordered_json{{"analysisMode", "full"}, {"profanityFilter", true}});
  auto full = build(ClientPipelineKind::FullAnalysis, p);
  EXPECT_EQ(full.id, "local_analysis_v1");
  EXPECT_EQ(full.nodes.size(), 16u);
  EXPECT_NEAR(full.find("event.localize.aggregate")->progress_weight, 536.94, 0.01);
  EXPECT_NEAR(full.find("highlight.select.aggregate")->progress_weight, 588.90, 0.01);
  EXPECT_EQ(build(ClientPipelineKind::CandidateReview, p).nodes.size(), 11u);
  EXPECT_EQ(build(kind_for_analysis_mode("candidate_render"), p).id, "candidate_render_v1");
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
