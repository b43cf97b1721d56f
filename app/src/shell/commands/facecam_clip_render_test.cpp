// A streamer's camera in a corner of a recording, end to end: clip production finds the bright
// square of a generated gameplay video with the generated face model, the clip's layout takes
// its facecam frame from the precision step's face hints, and the render app draws the square
// into that frame of the rendered clip.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/headless_backend.hpp"
#include "local_ai/llm/llm_provider.hpp"
#include "local_ai/user_files/user_files.hpp"
#include "perception/face_detection/face_model.hpp"
#include "perception/face_detection/face_worker.hpp"
#include "pipeline/analysis/analyze.hpp"
#include "render/clip_renders.hpp"
#include "render/renderer_runtime.hpp"
#include "render/single_clip_spec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_pause.hpp"
#include "runtime/task_runner.hpp"
#include "runtime/task_scope.hpp"
#include "shell/commands/render_commands.hpp"
#include "smart_clip/llm/llm_context.hpp"
#include "state/task_store.hpp"
#include "testing/app_process.hpp"
#include "testing/command_calls.hpp"
#include "testing/gameplay_video.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/openai_stand_in.hpp"
#include "testing/precision_answers.hpp"
#include "testing/runtime_env.hpp"
#include "testing/scene_frames.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The language model of the run: the OpenAI stand-in at `base_url`.
class FacecamStandInModel : public local_ai::llm::LlmPlugin {
 public:
  FacecamStandInModel(const runtime::PauseGate& gate, std::string base_url) : gate_(gate), base_(std::move(base_url)) {}
  std::string id() const override { return "local"; }
  std::expected<std::shared_ptr<local_ai::llm::LlmProvider>, common::Error> prepare() override {
    return std::make_shared<local_ai::llm::OpenAiCompatibleLlmProvider>(gate_, testing_support::stand_in_config(base_));
  }

 private:
  const runtime::PauseGate& gate_;
  std::string base_;
};

// The square the test face model sees as a face (red 255, green 0, blue 128), 48 pixels in the
// top right corner of the 320x180 picture; the game's own picture has its red halved, so that
// nothing else reaches the model's threshold.
constexpr int kSquareX = 272, kSquareY = 0, kSquareSide = 48, kSourceWidth = 320, kSourceHeight = 180;

// One picture of `video` at `at_sec`, scaled to `width` x `height`, as RGB bytes (rows top to bottom).
std::vector<unsigned char> rgb_picture_at(const fs::path& video, double at_sec, int width, int height) {
  const fs::path out = video.string() + ".rgb";
  const std::string command = "ffmpeg -v error -y -ss " + std::to_string(at_sec) + " -i '" + video.string() +
                              "' -frames:v 1 -vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
                              " -f rawvideo -pix_fmt rgb24 '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(FacecamClipRender, TheRenderedClipShowsTheFoundFaceInItsFacecamFrame) {
  testing_support::ScratchDataHome home;
  auto rt = std::make_shared<runtime::Runtime>(home.paths());
  auto store = state::TaskStore::open(home.data_dir() / "state.json",
                                      {std::make_shared<testing_support::MemoryCredentialStore>(), {}});
  const std::string id = "5b2e9c14-7a3d-4f8e-9b1c-2d3e4f5a6b7c";
  const fs::path source = home.root() / "gameplay.mp4";
  const std::string square = "lutrgb=r=val*0.5,drawbox=x=" + std::to_string(kSquareX) +
                             ":y=" + std::to_string(kSquareY) + ":w=" + std::to_string(kSquareSide) +
                             ":h=" + std::to_string(kSquareSide) + ":color=0xFF0080@1:t=fill";
  ASSERT_TRUE(testing_support::make_gameplay_video(source, 30, {12}, "", square));
  const fs::path face_model = home.root() / "yunet.onnx";
  testing_support::make_face_model(face_model);

  // Clip production as the program runs it: the language model behind the stand-in, the face
  // detector in the program's worker mode on the face model chosen in the settings.
  local_ai::user_files::UserFiles user_files(
      home.data_dir(), {.onnx_check = [](local_ai::user_files::ChosenSlot, const fs::path& path) {
        return perception::face_detection::check_model_file({}, path);
      }});
  auto launcher = std::make_shared<const perception::game_scene::WorkerLauncher>(perception::game_scene::WorkerLauncher{
      rt->workers, [] { return std::expected<fs::path, common::Error>(testing_support::app_binary()); }});
  common::threads::Executor executor;
  runtime::Activities activities;
  runtime::PauseGate gate{activities, executor};
  testing_support::OpenAiStandIn model;
  testing_support::answer_with_scores(model, [](double) { return 0.8; });
  pipeline::analysis::AnalysisInputs in;
  in.runtime.data_dir = home.data_dir();
  in.source_video = source;
  in.preferences.analysisMode = "full";
  in.preferences.profanityFilter = false;
  pipeline::analysis::AnalysisServices services;
  services.workers = &rt->workers;
  services.language_model_plugin = std::make_shared<FacecamStandInModel>(gate, model.base_url());
  auto requests = std::make_shared<smart_clip::llm::LlmRequestServices>();
  requests->gate = &gate;
  services.llm_requests = requests;
  services.face_detector = perception::face_detection::chosen_model_detector(
      launcher, [&]() -> std::expected<std::optional<fs::path>, common::Error> {
        auto chosen = user_files.verified(local_ai::user_files::ChosenSlot::kFaceModel);
        if (!chosen) return std::unexpected(chosen.error());
        return *chosen;
      });
  pipeline::analysis::AnalysisCallbacks callbacks;
  callbacks.progress = [](const std::string&, double) {};
  const auto first_reframe = [&](const std::string& task_id) {
    in.task_id = task_id;
    in.work_dir = *runtime::task_work_dir(testing_support::environment_folders(), task_id);
    auto produced = pipeline::analysis::analyze_project(in, services, callbacks);
    if (!produced) throw std::runtime_error(produced.error().message());
    std::ifstream spec_in(produced->video_spec_path);
    const json spec = json::parse(spec_in);
    if (spec["segments"].empty()) throw std::runtime_error("no segments: " + spec.dump());
    return std::pair{*produced, spec["segments"][0].value("reframe", json())};
  };

  // Without a face model the clip keeps the layout of a picture with no facecam.
  json plain = first_reframe("0c4f6a2e-1d3b-4e5f-8a9b-7c6d5e4f3a2b").second;
  EXPECT_EQ(plain["layoutPreset"], "blurred") << plain.dump();
  EXPECT_FALSE(plain.contains("secondaryRegion")) << plain.dump();

  ASSERT_TRUE(user_files.choose_model(local_ai::user_files::ChosenSlot::kFaceModel, face_model));
  auto [produced, reframe] = first_reframe(id);

  // The clip's layout: the facecam layout, its facecam frame showing a region around the square.
  ASSERT_TRUE(reframe.is_object()) << reframe.dump();
  EXPECT_EQ(reframe["layoutPreset"], "small-facecam") << reframe.dump();
  json* facecam = nullptr;
  for (json& frame : reframe["frames"])
    if (frame["id"] == "facecam") facecam = &frame;
  ASSERT_TRUE(facecam) << reframe.dump();
  json& region = (*facecam)["sourceRegion"];
  EXPECT_EQ(region, reframe["secondaryRegion"]);
  const auto inside = [](double value, double from, double length) { return value >= from && value <= from + length; };
  const double square_cx = (kSquareX + kSquareSide / 2.0) / kSourceWidth;
  const double square_cy = (kSquareY + kSquareSide / 2.0) / kSourceHeight;
  EXPECT_TRUE(inside(square_cx, region["x"], region["width"]) && inside(square_cy, region["y"], region["height"]))
      << "the square's centre lies in " << region.dump();
  const double region_cx = region["x"].get<double>() + region["width"].get<double>() / 2;
  const double region_cy = region["y"].get<double>() + region["height"].get<double>() / 2;
  EXPECT_TRUE(inside(region_cx, double(kSquareX) / kSourceWidth, double(kSquareSide) / kSourceWidth) &&
              inside(region_cy, double(kSquareY) / kSourceHeight, double(kSquareSide) / kSourceHeight))
      << "the region is centred on the square: " << region.dump();

  // The clip rendered by the build's render app.
  state::ClipTask t;
  t.localId = id;
  t.status = "completed";
  t.sourceVideoPath = source.string();
  t.productionPreferences = in.preferences;
  t.videoSpecPath = produced.video_spec_path.string();
  t.highlightScriptPath = produced.highlight_script_path.string();
  t.manifestPath = produced.manifest_path.string();
  ASSERT_TRUE(store->upsert_task(t));
  std::ifstream script_in(produced.highlight_script_path);
  const auto script = nlohmann::ordered_json::parse(script_in);
  ASSERT_FALSE(script["highlights"].empty());
  const std::string clip = render::single_clip_highlight_id(script["highlights"][0], 0);
  render::ClipRenderHost host;
  host.rt = rt;
  host.store = store;
  host.queue = std::make_shared<render::ClipRenderQueue>(home.data_dir() / "clip-render-queue.json", rt->pause);
  host.activity = std::make_shared<render::RenderActivity>();
  host.resolve_app = [rt] {
    return render::renderer_root_runtime(KESTROVA_RENDER_APP_DIR, std::getenv("PATH"), rt->ffmpeg);
  };
  auto renders = render::ClipRenders::create(std::move(host));
  shell::commands::Dispatcher dispatcher{std::make_shared<common::threads::Executor>()};
  shell::commands::register_render_commands(dispatcher, {renders, nullptr, nullptr, nullptr});
  auto backend = std::make_shared<desktop::HeadlessBackend>(std::make_shared<desktop::Services>());
  auto queued = testing_support::call_command(dispatcher, backend, "enqueue_clip_renders",
                                              {{"request", {{"localId", id}, {"clipIds", {clip}}}}});
  ASSERT_TRUE(queued.ok) << queued.value;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!renders->idle() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto states = renders->queue().items_for(id);
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(states[0].status, "ready") << states[0].error.value_or("");
  const fs::path rendered = *states[0].outputPath;

  // A picture of the rendered clip after its intro title: the facecam frame's middle is the
  // square's colour, the gameplay below it is not.
  constexpr int kWidth = 270, kHeight = 480;
  const auto picture = rgb_picture_at(rendered, 3.0, kWidth, kHeight);
  ASSERT_EQ(picture.size(), size_t(kWidth) * kHeight * 3) << rendered;
  json& output = (*facecam)["outputRect"];
  const auto colour_at = [&](double x, double y) {
    const int px = int(x * kWidth), py = int(y * kHeight);
    std::array<int, 3> sum{};
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        for (int c = 0; c < 3; ++c) sum[c] += picture[((py + dy) * kWidth + px + dx) * 3 + c];
    return std::array<int, 3>{sum[0] / 25, sum[1] / 25, sum[2] / 25};
  };
  const auto is_square_colour = [](std::array<int, 3> rgb) {
    return std::abs(rgb[0] - 255) <= 40 && std::abs(rgb[1] - 0) <= 40 && std::abs(rgb[2] - 128) <= 40;
  };
  const auto in_facecam = colour_at(output["x"].get<double>() + output["width"].get<double>() / 2,
                                    output["y"].get<double>() + output["height"].get<double>() / 2);
  EXPECT_TRUE(is_square_colour(in_facecam))
      << "facecam frame " << output.dump() << ": " << in_facecam[0] << "," << in_facecam[1] << "," << in_facecam[2];
  const auto in_gameplay = colour_at(0.5, 0.6);
  EXPECT_FALSE(is_square_colour(in_gameplay)) << in_gameplay[0] << "," << in_gameplay[1] << "," << in_gameplay[2];
}

}  // namespace
