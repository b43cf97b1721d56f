#pragma once
// The user's own local AI files: a `whisper-server` and a `llama-server` they built or
// installed themselves, a Whisper model file, a language model with its vision projector, the
// two ONNX models of speaker diarization and a face detection model (which the program does
// not ship), chosen in the settings instead of (or besides) the runtime packages and model
// downloads.
//
// A choice is checked when it is made and recorded with the file's SHA-256 in
// "local-ai-user-files.json" in the application data directory:
//   * a server must be an executable regular file (links followed) owned by the user or by
//     root, and must answer `--help` (or else `--version`) with exit status 0 and some text
//     within a bounded time;
//   * a model must be a regular file (links followed) whose header is of its kind (whisper.cpp's
//     ggml for the speech model, GGUF for the language model and the projector) and whose
//     tensors are all there, and a GGUF file's metadata must say it is what its slot holds
//     (a language model is no projector, and the reverse); a speaker model must pass the ONNX check the options give (the
//     program opens it with its ONNX Runtime), or without one be a non-empty file; a face
//     model must pass that check (its tensor names and shapes are the face detector's), and
//     without one it cannot be chosen.
// A refused choice names the file and why, and leaves the earlier choice as it was.
//
// Before every use the choice is checked again: a server is hashed anew exactly as an
// installed package's executable is, a model is compared by size and modification time (its
// full digest is taken when it is chosen). A file that changed is refused, with a message
// that names it, until the user chooses it again.
//
//   local_ai_user_files::UserFiles files(data_dir, {.workers = &rt.workers});
//   auto chosen = files.choose_server(ChosenSlot::kSpeechServer, "/opt/whisper/whisper-server");
//   auto exe = files.verified(ChosenSlot::kSpeechServer);   // none: nothing chosen
//
// Thread safety: every member may be called from any thread; changes of the record are
// serialised by one mutex (held across the record's read and write, never across a probe).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/log_sink.hpp"

namespace runtime {
class Supervisor;
}

namespace local_ai::user_files {

enum class ChosenSlot {
  kSpeechServer,
  kLanguageServer,
  kWhisperModel,
  kLanguageModel,
  kProjector,
  kSpeakerSegmentationModel,
  kSpeakerEmbeddingModel,
  kFaceModel,
};

// "whisperServer", "llamaServer", "whisperModel", "languageModel", "projector",
// "speakerSegmentationModel", "speakerEmbeddingModel", "faceModel".
std::string_view slot_name(ChosenSlot slot);
std::optional<ChosenSlot> parse_slot(std::string_view text);
bool is_server(ChosenSlot slot);
// The speaker-diarization models (ONNX files).
bool is_speaker_model(ChosenSlot slot);
// The models checked by the options' ONNX check: the speaker models and the face model.
bool is_onnx_model(ChosenSlot slot);

// One chosen file as recorded.
struct ChosenFile {
  std::string path;
  std::string sha256;  // lower case, of the whole file when it was chosen
  uint64_t sizeBytes = 0;
  int64_t modifiedNs = 0;
  std::string chosenAt;  // UNIX seconds as text

  bool operator==(const ChosenFile&) const = default;
};

// The record "local-ai-user-files.json".
struct ChosenFiles {
  std::optional<ChosenFile> whisperServer;
  std::optional<ChosenFile> llamaServer;
  std::optional<ChosenFile> whisperModel;
  std::optional<ChosenFile> languageModel;
  std::optional<ChosenFile> projector;
  std::optional<ChosenFile> speakerSegmentationModel;
  std::optional<ChosenFile> speakerEmbeddingModel;
  std::optional<ChosenFile> faceModel;

  std::optional<ChosenFile>& at(ChosenSlot slot);
  const std::optional<ChosenFile>& at(ChosenSlot slot) const;
  bool operator==(const ChosenFiles&) const = default;
};

inline constexpr std::string_view kRecordName = "local-ai-user-files.json";

// Reads the record's text (invalid input with the reader's message on failure).
std::expected<ChosenFiles, common::Error> read_record_text(std::string_view text);
std::string record_text(const ChosenFiles& files);

struct Options {
  // Runs the servers' `--help` check; required for server choices.
  ::runtime::Supervisor* workers = nullptr;
  // How long a server may take to answer `--help` or `--version`.
  std::chrono::milliseconds answer_within{15000};
  // Checks an ONNX model file when it is chosen (kSpeakerSegmentationModel,
  // kSpeakerEmbeddingModel, kFaceModel); the error's message says why it cannot be used.
  std::function<std::expected<void, common::Error>(ChosenSlot, const std::filesystem::path&)> onnx_check;
  // Where the choices and a damaged record are logged; empty: the installed session.
  common::log::LogSink log;
};

class UserFiles {
 public:
  UserFiles(std::filesystem::path data_dir, Options options);
  UserFiles(const UserFiles&) = delete;
  UserFiles& operator=(const UserFiles&) = delete;

  // The record; empty when there is none. A damaged record is kept as ".corrupt" and read
  // as empty, as every state file is.
  ChosenFiles load() const;

  // Checks and records a server (kSpeechServer, kLanguageServer).
  std::expected<ChosenFile, common::Error> choose_server(ChosenSlot slot, const std::filesystem::path& path);
  // Both servers found in `folder` (or its "bin" folder) by their names; each found one is
  // checked, and nothing is recorded unless all found ones pass.
  std::expected<ChosenFiles, common::Error> choose_runtime_folder(const std::filesystem::path& folder);
  // Checks and records a model file (every slot but the servers).
  std::expected<ChosenFile, common::Error> choose_model(ChosenSlot slot, const std::filesystem::path& path);
  // Forgets a choice; the file itself is left alone.
  std::expected<void, common::Error> forget(ChosenSlot slot);

  // The chosen file while it is still the one chosen; none when nothing is chosen; an
  // invalid_input error naming the file when it changed or is gone.
  std::expected<std::optional<std::filesystem::path>, common::Error> verified(ChosenSlot slot) const;

  const std::filesystem::path& record_path() const { return record_; }

 private:
  std::expected<ChosenFile, common::Error> check_server(ChosenSlot slot, const std::filesystem::path& path) const;
  std::expected<void, common::Error> store(ChosenFiles files);
  // The kind check of a model file being chosen.
  std::expected<void, common::Error> check_model(ChosenSlot slot, const std::filesystem::path& path) const;

  std::filesystem::path record_;
  Options options_;
  mutable std::mutex mutex_;  // serialises changes of the record
};

// What the user is told to do about a slot: "choose your speech server in Settings", ...
std::string choose_hint(ChosenSlot slot);
// "speech server", "language-model server", "Whisper model", "language model", "vision projector",
// "speaker segmentation model", "speaker embedding model", "face detection model".
std::string slot_label(ChosenSlot slot);

}  // namespace local_ai::user_files
