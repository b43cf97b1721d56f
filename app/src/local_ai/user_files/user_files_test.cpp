#include "local_ai/user_files/user_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "local_ai/models/local_ai_models.hpp"
#include "local_ai/runtime/local_ai_runtime.hpp"
#include "local_ai/packages/runtime_install.hpp"
#include "common/crypto/sha256.hpp"
#include "perception/face_detection/face_model.hpp"
#include "perception/file_io.hpp"
#include "runtime/runtime.hpp"
#include "testing/graph_fixture.hpp"
#include "testing/local_server_stand_ins.hpp"
#include "testing/model_files.hpp"
#include "testing/scene_frames.hpp"

namespace fs = std::filesystem;
using local_ai::user_files::ChosenSlot;
using local_ai::user_files::UserFiles;

namespace {

// The temporary stream closes at the end of the statement, before the permissions are set and long
// before the script is run; on Linux a file still open for writing cannot be executed. The
// permissions replace the old ones entirely, so passing read and write alone leaves a script
// without its execute bit.
void write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

// The user's files over a fresh data directory, with the stand-in servers and small models.
struct UserSetup {
  // The order of the members matters: `files` is built from `tmp.path` and from the workers inside
  // `rt`, and `resources` from `*rt`, so `tmp` and `rt` must come first. They are destroyed in the
  // reverse order, which keeps the directory and the runtime alive until their users are gone.
  testing_support::graph_fixture::TempDir tmp;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  testing_support::LocalServerStandIns servers;
  // The limit is 3 s instead of the default 15 s so that the hanging server costs little time; the
  // expected text "within 3 s" depends on this number. No ONNX check is given, which the face
  // model test uses to see a choice refused for that reason.
  UserFiles files{tmp.path, {.workers = &rt->workers, .answer_within = std::chrono::seconds(3)}};
  local_ai::resources::ResourceStore resources{*rt};
  local_ai::packages::RuntimeInstallGate installs;
  local_ai::packages::RuntimeServices packages;

  // The services hold plain pointers to sibling members, so a setup must stay where it was built.
  // UserFiles cannot be copied, which keeps the whole setup from being copied or moved too.
  UserSetup() {
    packages.store = &resources;
    packages.data_dir = tmp.path;
    packages.installs = &installs;
    packages.user_files = &files;
  }

  // Writes a model into the data directory and returns its full path, the form in which error
  // messages and the record are expected to name it.
  fs::path model(const std::string& name, const std::string& bytes) {
    return testing_support::write_bytes(tmp.path / name, bytes);
  }
};

}  // namespace

// Follows one good choice through each way of reading it back: the returned value, load(), the
// record's text and verified() must agree.
TEST(UserFiles, AServerThatAnswersIsRecordedWithItsDigest) {
  UserSetup s;
  const fs::path server = s.servers.install("whisper-server");
  auto chosen = s.files.choose_server(ChosenSlot::kSpeechServer, server);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->path, server.string());
  EXPECT_EQ(chosen->sha256.size(), 64u);
  EXPECT_TRUE(s.servers.starts("whisper-server").empty()) << "the check is no start";
  EXPECT_EQ(s.files.load().whisperServer, *chosen);

  // The record is a state file of its own, read back strictly.
  auto text = testing_support::graph_fixture::read_file(s.files.record_path());
  // load() turns a damaged record into an empty one, so the text is also parsed directly: here a
  // format error would come back as an error with its message.
  auto read = local_ai::user_files::read_record_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->whisperServer, *chosen);
  // A slot without a choice is left out of the record altogether, not written as null.
  EXPECT_FALSE(nlohmann::json::parse(text).contains("llamaServer"));

  auto verified = s.files.verified(ChosenSlot::kSpeechServer);
  // Two layers are tested: the outer one says that no error occurred, the inner one that something
  // is chosen. An empty slot would pass the first and fail the second, and the double dereference
  // below needs both.
  ASSERT_TRUE(verified && *verified);
  EXPECT_EQ(**verified, server);
}

// Each case breaks one requirement of a server, and a good choice made beforehand shows that a
// refusal writes nothing to the record.
TEST(UserFiles, BadServersAreRefusedAndTheEarlierChoiceStays) {
  UserSetup s;
  const fs::path good = s.servers.install("whisper-server");
  ASSERT_TRUE(s.files.choose_server(ChosenSlot::kSpeechServer, good));
  const auto before = s.files.load();

  const fs::path plain = s.tmp.path / "not-executable";
  // The script would print text and end with status 0, so the missing execute bit is the one thing
  // wrong with it.
  write_script(plain, "echo usage", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path quits = s.tmp.path / "quits";
  // Status 0 alone is not enough; a server must also print something.
  write_script(quits, "exit 0");
  const fs::path fails = s.tmp.path / "fails";
  // This one does print text, but to the error stream and with status 3; the message reports the
  // status, not the text.
  write_script(fails, "echo broken >&2; exit 3");
  const fs::path hangs = s.servers.install("hanging-server", {{"STAND_IN_HELP", "hang"}});
  const fs::path folder = s.tmp.path / "folder";
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    std::string why;
  };
  // The text for the missing file is the system's own for that error. The relative path names no
  // existing file either, yet the message is about its form, so that is looked at before the file
  // is.
  const std::vector<Case> cases = {
      {plain, "it is not executable"},
      {quits, "it answered --help with no text"},
      {fails, "it ended --help with status 3"},
      {hangs, "it did not answer --help within 3 s"},
      {folder, "it is a folder, not a file"},
      {s.tmp.path / "missing", "No such file or directory"},
      {"relative/whisper-server", "it is not a full path"},
  };
  for (const Case& c : cases) {
    auto refused = s.files.choose_server(ChosenSlot::kSpeechServer, c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_TRUE(refused.error().is_invalid_input()) << c.path;
    EXPECT_EQ(refused.error().message(), "Cannot use " + c.path.string() + " as the speech server: " + c.why);
    EXPECT_EQ(s.files.load(), before) << c.path;
    // This says that verified() gives no error, which an empty slot would also satisfy; the
    // comparison of the records just above shows that the choice is still there.
    EXPECT_TRUE(s.files.verified(ChosenSlot::kSpeechServer)) << "the earlier choice keeps working";
  }
}

// A server is compared by its digest, so new content at the same path is enough to refuse it,
// whatever its name and place.
TEST(UserFiles, AServerReplacedAfterItWasChosenIsRefusedUntilChosenAgain) {
  UserSetup s;
  const fs::path server = s.servers.install("llama-server");
  ASSERT_TRUE(s.files.choose_server(ChosenSlot::kLanguageServer, server));
  s.servers.install("llama-server", {{"STAND_IN_STDERR", "another build"}});

  const std::string changed = "The language-model server " + server.string() +
                              " changed after it was chosen; choose your language-model server in Settings again";
  auto verified = s.files.verified(ChosenSlot::kLanguageServer);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), changed);
  // The lookup of the supervisor and of the preparation refuses it the same way.
  auto lookup = local_ai::packages::installed_runtime_executable(s.packages, local_ai::packages::RuntimeComponent::Llm);
  // The package lookup must pass the error on unchanged, not fall back to an installed package or
  // report that nothing is there: the user made a choice and has to hear that it no longer holds.
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), changed);
  auto status = local_ai::packages::get_local_ai_runtime_status(s.packages, local_ai::packages::RuntimeComponent::Llm);
  ASSERT_TRUE(status);
  // The status query answers with a value where the lookup gives an error: not installed, but with
  // the origin still "user", so a display can tell a changed choice from no choice.
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->origin, "user");

  // Choosing the same path again records the digest of the present content, after which the lookup
  // accepts it.
  ASSERT_TRUE(s.files.choose_server(ChosenSlot::kLanguageServer, server));
  auto again = local_ai::packages::installed_runtime_executable(s.packages, local_ai::packages::RuntimeComponent::Llm);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, server);
}

TEST(UserFiles, ARuntimeFolderGivesBothServersAndTheStatusNamesTheirOrigin) {
  UserSetup s;
  s.servers.install("whisper-server");
  s.servers.install("llama-server");
  auto chosen = s.files.choose_runtime_folder(s.servers.folder());
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(chosen->whisperServer && chosen->llamaServer);
  // Goes through the speech and the language component alike, since one folder choice must have
  // filled both slots.
  for (auto component : local_ai::packages::kComponents) {
    auto status = local_ai::packages::get_local_ai_runtime_status(s.packages, component);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(status->origin, "user");
    // The origin is also read from the JSON text, because that form has a key of its own that
    // could drift from the struct.
    EXPECT_EQ(nlohmann::json::parse(local_ai::packages::status_text(*status))["origin"], "user");
    // Preparing the component's runtime downloads nothing: the user's server is the runtime.
    auto prepared = local_ai::packages::prepare_runtime(s.packages, component, "none", nullptr);
    ASSERT_TRUE(prepared) << prepared.error();
    // Preparing must end at the same executable that the status names, so the two cannot disagree
    // about which server will run.
    EXPECT_EQ(prepared->executablePath, status->executablePath);
  }

  auto empty = s.files.choose_runtime_folder(s.tmp.path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Cannot use " + s.tmp.path.string() +
                                         " as the local AI runtime folder: it holds neither whisper-server nor "
                                         "llama-server (also looked in its bin folder)");
}

// Covers the ways a file can fail as a speech model: cut short, of another format, empty, or not a
// file at all.
TEST(UserFiles, BadModelFilesAreRefusedAndTheEarlierChoiceStays) {
  UserSetup s;
  const std::string whisper = testing_support::small_whisper_model();
  const fs::path good = s.model("ggml-small.bin", whisper);
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kWhisperModel, good));
  const auto before = s.files.load();

  const fs::path folder = s.tmp.path / "models";
  fs::create_directories(folder);
  const fs::path link = s.tmp.path / "link.bin";
  // The link has a file's name but leads to a folder. The expected refusal shows that links are
  // followed and that the target decides, not the name.
  fs::create_directory_symlink(folder, link);
  struct Case {
    fs::path path;
    std::string message;
  };
  // Three bytes are taken from the end, so the header stays whole and just the tensor data is
  // short. The message can therefore state both sizes: the need is the full length, and the file
  // has that length minus 3.
  const fs::path cut = s.model("cut.bin", whisper.substr(0, whisper.size() - 3));
  const fs::path gguf = s.model("model.gguf", testing_support::small_gguf());
  const fs::path empty = s.model("empty.bin", "");
  const std::vector<Case> cases = {
      {cut, cut.string() + " cannot be used as the Whisper model: it is truncated: its tensors need " +
                std::to_string(whisper.size()) + " bytes, the file has " + std::to_string(whisper.size() - 3)},
      {gguf, gguf.string() + " cannot be used as the Whisper model: it is not a Whisper model: it is a GGUF model"},
      {empty, "Cannot use " + empty.string() + " as the Whisper model: it is empty (0 bytes)"},
      {link, "Cannot use " + link.string() + " as the Whisper model: it is a folder, not a file"},
  };
  for (const Case& c : cases) {
    auto refused = s.files.choose_model(ChosenSlot::kWhisperModel, c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(s.files.load(), before) << c.path;
  }

  // A Whisper model given as the language model is refused the same way.
  auto swapped = s.files.choose_model(ChosenSlot::kLanguageModel, good);
  // The file is the very one accepted for the speech slot above, so the slot is what makes the
  // difference. The message speaks of a GGUF model, not a language model, because the format check
  // fails before the metadata can be asked about.
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            good.string() + " cannot be used as the GGUF model: it is not a GGUF model: it is a Whisper model");
}

// The language model and its vision projector are both GGUF files: each slot takes only the
// file whose metadata says it is that, so a swapped pair is refused when it is chosen, not when
// llama-server fails to start on it; the earlier choice stays.
TEST(UserFiles, ALanguageModelAndAVisionProjectorAreNotTakenForEachOther) {
  UserSetup s;
  const fs::path model = s.model("gemma.gguf", testing_support::small_gguf());
  const fs::path projector = s.model("mmproj-gemma.gguf", testing_support::small_projector_gguf());
  // The architecture is "llama", the same that the language model in this test has, so going by
  // the architecture alone would accept this file. The general.type "adapter" has to take
  // precedence for it to be refused.
  const fs::path adapter = s.model("lora.gguf", testing_support::gguf_with({{"general.architecture", std::string("llama")},
                                                                            {"general.type", std::string("adapter")}}));
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kLanguageModel, model));
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kProjector, projector));
  const auto before = s.files.load();
  struct Case {
    ChosenSlot slot;
    fs::path path;
    std::string message;
  };
  // The messages quote the metadata entry that decided: general.type for the projector and the
  // adapter, general.architecture for the plain language model.
  const std::vector<Case> cases = {
      {ChosenSlot::kLanguageModel, projector,
       "Cannot use " + projector.string() +
           " as the language model: it is a vision projector (general.type \"mmproj\"), not a language model"},
      {ChosenSlot::kProjector, model,
       "Cannot use " + model.string() +
           " as the vision projector: it is a language model (general.architecture \"llama\"), not a vision projector"},
      {ChosenSlot::kLanguageModel, adapter,
       "Cannot use " + adapter.string() +
           " as the language model: it is a LoRA adapter (general.type \"adapter\"), not a language model"},
  };
  for (const Case& c : cases) {
    auto refused = s.files.choose_model(c.slot, c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_TRUE(refused.error().is_invalid_input());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(s.files.load(), before) << c.path;
  }
}

// Looks at chosen models through the model store, which other code uses, and not through UserFiles
// directly.
TEST(UserFiles, ChosenModelsAreReadyUntilTheyChange) {
  UserSetup s;
  const fs::path whisper = s.model("ggml-small.bin", testing_support::small_whisper_model());
  const fs::path model = s.model("model.gguf", testing_support::small_gguf());
  const fs::path projector = s.model("mmproj.gguf", testing_support::small_projector_gguf());
  // The store gets a pointer to the setup's UserFiles, so choices made after this line are seen by
  // it without building it again.
  local_ai::models::ResourceModelStore store(s.resources, s.tmp.path, &s.files);

  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kWhisperModel, whisper));
  auto status = local_ai::models::whisper_model_status(store, "small");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed && status->verified);
  EXPECT_EQ(status->path, whisper.string());
  // The digest shown is the one from the record, taken when the file was chosen.
  EXPECT_EQ(status->sha256, s.files.load().whisperModel->sha256);
  auto ready = local_ai::models::ensure_whisper_model_ready(store, "small");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, whisper);

  // The language model needs its projector too.
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kLanguageModel, model));
  auto half = local_ai::models::ensure_gemma_model_ready(store);
  // With just the language model chosen the pair is incomplete, and the error names the missing
  // half and where to choose it.
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(),
            "The language model needs its vision projector too; choose your vision projector in Settings");
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kProjector, projector));
  auto gemma = local_ai::models::ensure_gemma_model_ready(store);
  ASSERT_TRUE(gemma) << gemma.error();
  // The pair is the model first and the projector second; code that unpacks it relies on that
  // order.
  EXPECT_EQ(gemma->first, model);
  EXPECT_EQ(gemma->second, projector);
  EXPECT_TRUE(local_ai::models::gemma_model_status(store)->verified);

  // A file that changed after the choice is refused, naming it.
  std::ofstream(whisper, std::ios::app) << "x";
  // One byte was appended, so the size differs from the recorded one. Models are compared by size
  // and modification time, and the size makes this certain even if the clock of the file system is
  // too coarse to show the change.
  auto changed = local_ai::models::ensure_whisper_model_ready(store, "small");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "The Whisper model " + whisper.string() +
                                           " changed after it was chosen; choose your Whisper model in Settings again");
  EXPECT_FALSE(local_ai::models::whisper_model_status(store, "small")->verified);
}

// A face model is checked by the face detector's interface when it is chosen (the program's
// own check), recorded with its digest, and refused with the file named otherwise.
TEST(UserFiles, AFaceModelIsCheckedByTheFaceDetectorsInterface) {
  UserSetup s;
  // A second UserFiles over the same data directory, this time with an ONNX check. It has no
  // workers, which is enough here because only server choices need them. The check also confirms
  // that the slot is handed through to it.
  UserFiles files(s.tmp.path, {.onnx_check = [](ChosenSlot slot, const fs::path& path) {
                    EXPECT_EQ(slot, ChosenSlot::kFaceModel);
                    return perception::face_detection::check_model_file({}, path);
                  }});
  EXPECT_EQ(local_ai::user_files::slot_name(ChosenSlot::kFaceModel), "faceModel");
  EXPECT_EQ(local_ai::user_files::parse_slot("faceModel"), ChosenSlot::kFaceModel);
  const fs::path face = s.tmp.path / "yunet.onnx";
  const fs::path scene = s.tmp.path / "scene.onnx";
  testing_support::make_face_model(face);
  // A valid ONNX model with another input, so it opens without trouble and must be refused for its
  // interface.
  testing_support::make_scene_model(scene);
  const std::string bytes = *perception::read_file(face);
  // With its last 100 bytes gone the file still has content, so it passes the empty-file check and
  // fails when ONNX Runtime tries to open it.
  const fs::path cut = s.model("cut.onnx", bytes.substr(0, bytes.size() - 100));

  // Without the program's check a face model cannot be chosen.
  auto unchecked = s.files.choose_model(ChosenSlot::kFaceModel, face);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message(), "Face detection models cannot be checked in this program");

  auto chosen = files.choose_model(ChosenSlot::kFaceModel, face);
  ASSERT_TRUE(chosen) << chosen.error().message();
  // The digest is computed separately from the file, so a wrong digest in the record could not
  // confirm itself.
  EXPECT_EQ(chosen->sha256, *common::crypto::file_sha256_hex(face));
  EXPECT_EQ(files.load().faceModel, *chosen);
  EXPECT_NE(local_ai::user_files::record_text(files.load()).find("\"faceModel\""), std::string::npos);
  EXPECT_EQ(*files.verified(ChosenSlot::kFaceModel), face);

  const auto before = files.load();
  struct Case {
    fs::path path;
    // Only the start of the message is compared, since ONNX Runtime's own wording follows "can
    // open: " and may differ between its versions.
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {scene, "Cannot use " + scene.string() +
                  " as the face detection model: its input is not the face detector's \"input\" [1, 3, 640, 640]"},
      {cut, "Cannot use " + cut.string() + " as the face detection model: it is not a model ONNX Runtime can open: "},
      {s.model("empty.onnx", ""),
       "Cannot use " + (s.tmp.path / "empty.onnx").string() + " as the face detection model: it is empty (0 bytes)"},
  };
  for (const Case& c : cases) {
    auto refused = files.choose_model(ChosenSlot::kFaceModel, c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_TRUE(refused.error().message().starts_with(c.message_start)) << refused.error().message();
    EXPECT_EQ(files.load(), before) << c.path;
  }

  // Changed after the choice: refused by name until chosen again; forgotten: none.
  std::ofstream(face, std::ios::app) << "x";
  // The added byte changes the size, which is what verified() compares for a model.
  auto changed = files.verified(ChosenSlot::kFaceModel);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "The face detection model " + face.string() +
                " changed after it was chosen; choose your face detection model in Settings again");
  ASSERT_TRUE(files.forget(ChosenSlot::kFaceModel));
  // The file is still in its changed state, but the slot is empty now, so the answer is "nothing
  // chosen" and no longer an error.
  EXPECT_EQ(*files.verified(ChosenSlot::kFaceModel), std::nullopt);
}

// The text is well-formed JSON whose path is a number, so the damage is one of type and not of
// syntax; both the empty result and the copy kept aside must follow from that too.
TEST(UserFiles, ADamagedRecordIsKeptAsideAndReadAsEmpty) {
  UserSetup s;
  testing_support::graph_fixture::write_file(s.files.record_path(), R"({"whisperServer": {"path": 3}})");
  // load() has to run before the next check, because reading the record is what puts the damaged
  // file aside.
  EXPECT_EQ(s.files.load(), local_ai::user_files::ChosenFiles{});
  EXPECT_TRUE(fs::exists(s.files.record_path().string() + ".corrupt"));
}

// The supervisor starts the user's servers through the same lookup as a package's, with its own
// command lines, ports and readiness check.
TEST(UserFiles, TheSupervisorRunsTheUsersServers) {
  UserSetup s;
  ASSERT_TRUE(s.files.choose_server(ChosenSlot::kSpeechServer, s.servers.install("whisper-server")));
  ASSERT_TRUE(s.files.choose_server(ChosenSlot::kLanguageServer, s.servers.install("llama-server")));
  const fs::path whisper = s.model("ggml-small.bin", testing_support::small_whisper_model());
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kWhisperModel, whisper));
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kLanguageModel, s.model("model.gguf", testing_support::small_gguf())));
  ASSERT_TRUE(s.files.choose_model(ChosenSlot::kProjector, s.model("mmproj.gguf", testing_support::small_projector_gguf())));

  // What start-up builds: the packages' lookup and the model store, both with the user's files.
  struct Chosen final : local_ai::runtime::Locator {
    // A reference, not a copy: the test replaces files and makes choices on the same setup while
    // the supervisor holds this locator, so the setup must outlive it.
    UserSetup& s;
    local_ai::models::ResourceModelStore store;
    explicit Chosen(UserSetup& setup) : s(setup), store(setup.resources, setup.tmp.path, &setup.files) {}
    // The supervisor and the packages each have their own component type; kAsr becomes Asr and the
    // other becomes Llm. A mix-up here would start the wrong server for a component.
    std::expected<std::optional<fs::path>, common::Error> installed_executable(
        local_ai::runtime::RuntimeComponent c) override {
      return local_ai::packages::installed_runtime_executable(
          s.packages, c == local_ai::runtime::RuntimeComponent::kAsr ? local_ai::packages::RuntimeComponent::Asr
                                                                     : local_ai::packages::RuntimeComponent::Llm);
    }
    std::expected<fs::path, common::Error> whisper_model(const std::string& name) override {
      return local_ai::models::ensure_whisper_model_ready(store, name);
    }
    // Turns the store's pair into the supervisor's type, keeping the order of model and projector;
    // an error passes through with its message intact.
    std::expected<local_ai::runtime::GemmaModelFiles, common::Error> gemma_model() override {
      auto ready = local_ai::models::ensure_gemma_model_ready(store);
      if (!ready) return std::unexpected(ready.error());
      return local_ai::runtime::GemmaModelFiles{ready->first, ready->second};
    }
    local_ai::runtime::LocalLlmHardwareProfile hardware_profile() override {
      return testing_support::StandInLocator().profile;
    }
    std::string runtime_origin(local_ai::runtime::RuntimeComponent c) override {
      return local_ai::packages::runtime_origin(s.packages, c == local_ai::runtime::RuntimeComponent::kAsr
                                                                ? local_ai::packages::RuntimeComponent::Asr
                                                                : local_ai::packages::RuntimeComponent::Llm);
    }
  };
  // Ports that are free at this moment are asked for, so that servers already running on the
  // machine do not get in the way.
  local_ai::runtime::Options options;
  options.data_dir = s.tmp.path;
  options.llama_port = testing_support::free_loopback_port();
  options.whisper_port = testing_support::free_loopback_port();
  auto local_ai = local_ai::runtime::LocalAiRuntime::create(s.rt, std::make_shared<Chosen>(s), options);

  auto verification =
      local_ai->verify_services_with_preference("small", true, local_ai::runtime::LocalAiBackendPreference::kAuto);
  EXPECT_TRUE(verification.ready) << (verification.detail ? verification.detail->message() : "");
  const auto reported = local_ai::runtime::verification_json(verification);
  EXPECT_EQ(reported["llmOrigin"], "user") << reported.dump();
  EXPECT_EQ(reported["asrOrigin"], "user") << reported.dump();
  auto whisper_args = s.servers.starts("whisper-server").back()["args"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(whisper_args.begin(), whisper_args.end(), whisper.string()), whisper_args.end());
  EXPECT_NE(std::find(whisper_args.begin(), whisper_args.end(), std::to_string(options.whisper_port)),
            whisper_args.end());
  // The running server is stopped first, so that the next request needs a new start and with it a
  // new check of the file. A server still running could answer without the lookup being asked.
  local_ai->stop();

  // Replaced after the choice: the next start refuses it, naming the file.
  const fs::path server = s.servers.install("whisper-server", {{"STAND_IN_STDERR", "replaced"}});
  auto refused = local_ai->ensure_whisper_with_preference("small", local_ai::runtime::LocalAiBackendPreference::kAuto);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The speech server " + server.string() +
                                           " changed after it was chosen; choose your speech server in Settings again");
  // The count is still 1, the start made by the verification above, so the refusal came before the
  // replaced file was run and not after a failed start.
  EXPECT_EQ(s.servers.starts("whisper-server").size(), 1u) << "the changed file never ran";
}
