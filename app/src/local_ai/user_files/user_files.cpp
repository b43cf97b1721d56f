#include "local_ai/user_files/user_files.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/files/atomic_file.hpp"
#include "common/json/json_record.hpp"
#include "common/log/logger.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/text.hpp"
#include "common/time_util.hpp"
#include "common/text/utf8.hpp"
#include "local_ai/user_files/model_file_kind.hpp"
#include "runtime/worker_process.hpp"

using local_ai::user_files::ChosenFile;
using local_ai::user_files::ChosenFiles;

template <>
struct common::json::RecordDef<ChosenFile> {
  static const RecordDefinition<ChosenFile>& get() {
    using F = ChosenFile;
    constexpr auto R = Presence::Required;
    static const RecordDefinition<F> def{"ChosenFile",
                                         {
                                             field("path", &F::path, R),
                                             field("sha256", &F::sha256, R),
                                             field("sizeBytes", &F::sizeBytes, R),
                                             field("modifiedNs", &F::modifiedNs, R),
                                             field("chosenAt", &F::chosenAt),
                                         }};
    return def;
  }
};

template <>
struct common::json::RecordDef<ChosenFiles> {
  static const RecordDefinition<ChosenFiles>& get() {
    using C = ChosenFiles;
    static const RecordDefinition<C> def{
        "ChosenFiles",
        {
            field_omit_absent("whisperServer", &C::whisperServer),
            field_omit_absent("llamaServer", &C::llamaServer),
            field_omit_absent("whisperModel", &C::whisperModel),
            field_omit_absent("languageModel", &C::languageModel),
            field_omit_absent("projector", &C::projector),
            field_omit_absent("speakerSegmentationModel", &C::speakerSegmentationModel),
            field_omit_absent("speakerEmbeddingModel", &C::speakerEmbeddingModel),
            field_omit_absent("faceModel", &C::faceModel),
        }};
    return def;
  }
};

namespace local_ai::user_files {

namespace fs = std::filesystem;
using common::Error;

namespace {

constexpr std::array<std::string_view, 8> kSlotNames{"whisperServer",         "llamaServer", "whisperModel",
                                                     "languageModel",         "projector",   "speakerSegmentationModel",
                                                     "speakerEmbeddingModel", "faceModel"};
constexpr size_t kAnswerKeepBytes = 64 * 1024;

std::string name_of(const fs::path& path) { return common::text::lossy_utf8(path.native()); }

Error refused(ChosenSlot slot, const fs::path& path, const std::string& why) {
  return Error::invalid_input("Cannot use " + name_of(path) + " as the " + slot_label(slot) + ": " + why);
}

int64_t modified_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The file's state after following links; the reason it is no regular file otherwise.
std::expected<struct stat, std::string> stat_of_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is a folder, not a file"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  return st;
}

std::expected<fs::path, std::string> usable_path(const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return std::unexpected(std::string("it is not a full path"));
  if (!common::json::valid_utf8(path.native())) return std::unexpected(std::string("its path is not valid UTF-8"));
  return path.lexically_normal();
}

// Runs `server flag` and collects what it prints, up to the time allowed.
class ServerAnswer {
 public:
  ServerAnswer(::runtime::Supervisor& workers, std::chrono::milliseconds within) : workers_(workers), within_(within) {}

  // Exit status 0 with some text: the server answered.
  std::expected<void, std::string> ask(const fs::path& server, const std::string& flag) {
    ::runtime::Command command;
    command.program = server.string();
    command.args = {flag};
    command.in = ::runtime::Stdio::Null;
    command.out = ::runtime::Stdio::Pipe;
    command.err = ::runtime::Stdio::Pipe;
    auto child = workers_.spawn(command);
    if (!child) return std::unexpected("it cannot be started: " + child.error().message());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    std::optional<::runtime::ExitStatus> status;
    const auto deadline = std::chrono::steady_clock::now() + within_;
    while (!status || open_pipes(out, err)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        child->kill_and_wait();
        if (status) break;  // it ended; a process it left behind holds its output open
        return std::unexpected("it did not answer " + flag + " within " +
                               std::to_string(within_.count() / 1000) + " s");
      }
      drain(out, err);
      if (!status) {
        auto done = child->try_wait();
        if (!done) return std::unexpected("it cannot be watched: " + done.error().message());
        status = *done;
      }
    }
    if (!status->success())
      return std::unexpected("it ended " + flag + " with status " + std::to_string(status->code().value_or(-1)));
    if (common::text::trim(answer_).empty()) return std::unexpected("it answered " + flag + " with no text");
    return {};
  }

 private:
  static bool open_pipes(const std::optional<::runtime::Fd>& out, const std::optional<::runtime::Fd>& err) {
    return (out && *out) || (err && *err);
  }

  // Reads what is there (waiting up to 100 ms); a pipe at its end is closed.
  void drain(std::optional<::runtime::Fd>& out, std::optional<::runtime::Fd>& err) {
    std::array<pollfd, 2> fds{};
    std::array<std::optional<::runtime::Fd>*, 2> pipes{&out, &err};
    nfds_t count = 0;
    std::array<size_t, 2> which{};
    for (size_t i = 0; i < pipes.size(); ++i) {
      if (!*pipes[i] || !**pipes[i]) continue;
      fds[count] = {(*pipes[i])->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) {
      ::usleep(20000);
      return;
    }
    if (::poll(fds.data(), count, 100) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::array<char, 4096> buffer{};
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (answer_.size() < kAnswerKeepBytes) answer_.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[which[i]]->reset();
      }
    }
  }

  ::runtime::Supervisor& workers_;
  std::chrono::milliseconds within_;
  std::string answer_;
};

std::expected<std::string, Error> digest_of(ChosenSlot slot, const fs::path& path) {
  auto digest = common::crypto::file_sha256_hex(path);
  if (!digest) return std::unexpected(refused(slot, path, digest.error().message()));
  return *digest;
}

local_ai::user_files::ModelKind model_kind(ChosenSlot slot) {
  return slot == ChosenSlot::kWhisperModel ? local_ai::user_files::ModelKind::kWhisperGgml
                                           : local_ai::user_files::ModelKind::kGguf;
}

// What the GGUF file of a slot must say it is; none for the other slots.
std::optional<local_ai::user_files::GgufRole> gguf_role(ChosenSlot slot) {
  if (slot == ChosenSlot::kLanguageModel) return local_ai::user_files::GgufRole::kLanguageModel;
  if (slot == ChosenSlot::kProjector) return local_ai::user_files::GgufRole::kProjector;
  return std::nullopt;
}

}  // namespace

std::string_view slot_name(ChosenSlot slot) { return kSlotNames[static_cast<size_t>(slot)]; }

std::optional<ChosenSlot> parse_slot(std::string_view text) {
  for (size_t i = 0; i < kSlotNames.size(); ++i)
    if (kSlotNames[i] == text) return static_cast<ChosenSlot>(i);
  return std::nullopt;
}

bool is_server(ChosenSlot slot) { return slot == ChosenSlot::kSpeechServer || slot == ChosenSlot::kLanguageServer; }

bool is_speaker_model(ChosenSlot slot) {
  return slot == ChosenSlot::kSpeakerSegmentationModel || slot == ChosenSlot::kSpeakerEmbeddingModel;
}

bool is_onnx_model(ChosenSlot slot) { return is_speaker_model(slot) || slot == ChosenSlot::kFaceModel; }

std::string slot_label(ChosenSlot slot) {
  switch (slot) {
    case ChosenSlot::kSpeechServer: return "speech server";
    case ChosenSlot::kLanguageServer: return "language-model server";
    case ChosenSlot::kWhisperModel: return "Whisper model";
    case ChosenSlot::kLanguageModel: return "language model";
    case ChosenSlot::kProjector: return "vision projector";
    case ChosenSlot::kSpeakerSegmentationModel: return "speaker segmentation model";
    case ChosenSlot::kSpeakerEmbeddingModel: return "speaker embedding model";
    case ChosenSlot::kFaceModel: return "face detection model";
  }
  return "file";
}

std::string choose_hint(ChosenSlot slot) { return "choose your " + slot_label(slot) + " in Settings"; }

std::optional<ChosenFile>& ChosenFiles::at(ChosenSlot slot) {
  switch (slot) {
    case ChosenSlot::kSpeechServer: return whisperServer;
    case ChosenSlot::kLanguageServer: return llamaServer;
    case ChosenSlot::kWhisperModel: return whisperModel;
    case ChosenSlot::kLanguageModel: return languageModel;
    case ChosenSlot::kProjector: return projector;
    case ChosenSlot::kSpeakerSegmentationModel: return speakerSegmentationModel;
    case ChosenSlot::kSpeakerEmbeddingModel: return speakerEmbeddingModel;
    case ChosenSlot::kFaceModel: break;
  }
  return faceModel;
}

const std::optional<ChosenFile>& ChosenFiles::at(ChosenSlot slot) const {
  return const_cast<ChosenFiles*>(this)->at(slot);
}

std::expected<ChosenFiles, Error> read_record_text(std::string_view text) {
  auto read = common::json::read_text<ChosenFiles>(text);
  if (!read) return std::unexpected(Error::invalid_input(read.error().message));
  return *read;
}

std::string record_text(const ChosenFiles& files) { return common::json::write_pretty(files); }

UserFiles::UserFiles(fs::path data_dir, Options options)
    : record_(data_dir / std::string(kRecordName)), options_(options) {}

ChosenFiles UserFiles::load() const {
  auto text = common::files::read_state_text(record_);
  std::string damage;
  if (!text) {
    damage = text.error().message();
  } else if (!*text) {
    return {};
  } else if (auto files = read_record_text(**text)) {
    return *files;
  } else {
    damage = files.error().message();
  }
  options_.log.write_line("warn", "local-ai", "ignoring damaged " + std::string(kRecordName), damage);
  common::files::keep_corrupt_copy(record_);
  return {};
}

std::expected<void, Error> UserFiles::store(ChosenFiles files) {
  if (auto written = common::files::write_atomically(record_, record_text(files)); !written)
    return std::unexpected(written.error());
  return {};
}

std::expected<ChosenFile, Error> UserFiles::check_server(ChosenSlot slot, const fs::path& given) const {
  auto path = usable_path(given);
  if (!path) return std::unexpected(refused(slot, given, path.error()));
  auto st = stat_of_regular_file(*path);
  if (!st) return std::unexpected(refused(slot, *path, st.error()));
  if (st->st_uid != ::geteuid() && st->st_uid != 0)
    return std::unexpected(refused(slot, *path, "it belongs to another user"));
  if ((st->st_mode & S_IXUSR) == 0 || ::access(path->c_str(), X_OK) != 0)
    return std::unexpected(refused(slot, *path, "it is not executable"));
  if (!options_.workers) return std::unexpected(Error::unavailable("Servers cannot be checked in this program"));
  ServerAnswer answer(*options_.workers, options_.answer_within);
  if (auto help = answer.ask(*path, "--help"); !help) {
    ServerAnswer version(*options_.workers, options_.answer_within);
    if (auto v = version.ask(*path, "--version"); !v) return std::unexpected(refused(slot, *path, help.error()));
  }
  auto digest = digest_of(slot, *path);
  if (!digest) return std::unexpected(digest.error());
  return ChosenFile{path->string(), *digest, static_cast<uint64_t>(st->st_size), modified_ns(*st),
                    common::unix_seconds_text()};
}

std::expected<ChosenFile, Error> UserFiles::choose_server(ChosenSlot slot, const fs::path& path) {
  if (!is_server(slot)) return std::unexpected(Error::invalid_input(std::string(slot_name(slot)) + " is no server"));
  auto chosen = check_server(slot, path);
  if (!chosen) return std::unexpected(chosen.error());
  std::lock_guard lock(mutex_);
  ChosenFiles files = load();
  files.at(slot) = *chosen;
  if (auto stored = store(std::move(files)); !stored) return std::unexpected(stored.error());
  options_.log.log_event("info", "local-ai", "chose " + slot_label(slot) + " path=" + chosen->path);
  return chosen;
}

std::expected<ChosenFiles, Error> UserFiles::choose_runtime_folder(const fs::path& folder) {
  ChosenFiles found;
  for (auto [slot, name] : {std::pair{ChosenSlot::kSpeechServer, "whisper-server"},
                            std::pair{ChosenSlot::kLanguageServer, "llama-server"}}) {
    for (const fs::path& candidate : {folder / name, folder / "bin" / name}) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
      auto chosen = check_server(slot, candidate);
      if (!chosen) return std::unexpected(chosen.error());
      found.at(slot) = *chosen;
      break;
    }
  }
  if (!found.whisperServer && !found.llamaServer)
    return std::unexpected(Error::invalid_input("Cannot use " + name_of(folder) +
                                                " as the local AI runtime folder: it holds neither whisper-server "
                                                "nor llama-server (also looked in its bin folder)"));
  std::lock_guard lock(mutex_);
  ChosenFiles files = load();
  if (found.whisperServer) files.whisperServer = found.whisperServer;
  if (found.llamaServer) files.llamaServer = found.llamaServer;
  if (auto stored = store(files); !stored) return std::unexpected(stored.error());
  return found;
}

std::expected<ChosenFile, Error> UserFiles::choose_model(ChosenSlot slot, const fs::path& given) {
  if (is_server(slot)) return std::unexpected(Error::invalid_input(std::string(slot_name(slot)) + " is no model"));
  auto path = usable_path(given);
  if (!path) return std::unexpected(refused(slot, given, path.error()));
  auto st = stat_of_regular_file(*path);
  if (!st) return std::unexpected(refused(slot, *path, st.error()));
  if (st->st_size == 0) return std::unexpected(refused(slot, *path, "it is empty (0 bytes)"));
  if (auto checked = check_model(slot, *path); !checked) return std::unexpected(checked.error());
  auto digest = digest_of(slot, *path);
  if (!digest) return std::unexpected(digest.error());
  ChosenFile chosen{path->string(), *digest, static_cast<uint64_t>(st->st_size), modified_ns(*st),
                    common::unix_seconds_text()};
  std::lock_guard lock(mutex_);
  ChosenFiles files = load();
  files.at(slot) = chosen;
  if (auto stored = store(std::move(files)); !stored) return std::unexpected(stored.error());
  options_.log.log_event("info", "local-ai", "chose " + slot_label(slot) + " path=" + chosen.path);
  return chosen;
}

std::expected<void, Error> UserFiles::check_model(ChosenSlot slot, const fs::path& path) const {
  if (is_onnx_model(slot)) {
    if (!options_.onnx_check) {
      if (is_speaker_model(slot)) return {};
      return std::unexpected(Error::unavailable("Face detection models cannot be checked in this program"));
    }
    auto checked = options_.onnx_check(slot, path);
    if (!checked) return std::unexpected(refused(slot, path, checked.error().message()));
    return {};
  }
  auto header = local_ai::user_files::inspect_file(path, model_kind(slot));
  if (!header) return std::unexpected(Error(header.error().kind(), header.error().message()));
  if (auto role = gguf_role(slot)) {
    if (auto why = local_ai::user_files::gguf_role_refusal(header->metadata, *role))
      return std::unexpected(refused(slot, path, *why));
  }
  return {};
}

std::expected<void, Error> UserFiles::forget(ChosenSlot slot) {
  std::lock_guard lock(mutex_);
  ChosenFiles files = load();
  if (!files.at(slot)) return {};
  files.at(slot).reset();
  return store(std::move(files));
}

std::expected<std::optional<fs::path>, Error> UserFiles::verified(ChosenSlot slot) const {
  const auto chosen = load().at(slot);
  if (!chosen) return std::nullopt;
  const fs::path path = chosen->path;
  const std::string label = "The " + slot_label(slot) + " " + chosen->path;
  auto changed = [&] {
    return std::unexpected(
        Error::invalid_input(label + " changed after it was chosen; " + choose_hint(slot) + " again"));
  };
  auto st = stat_of_regular_file(path);
  if (!st) return std::unexpected(Error::invalid_input(label + " cannot be used: " + st.error() + "; " +
                                                       choose_hint(slot)));
  if (!is_server(slot)) {
    if (static_cast<uint64_t>(st->st_size) != chosen->sizeBytes || modified_ns(*st) != chosen->modifiedNs)
      return changed();
    return std::optional<fs::path>(path);
  }
  if (st->st_uid != ::geteuid() && st->st_uid != 0) return changed();
  auto digest = common::crypto::file_sha256_hex(path);
  if (!digest) return std::unexpected(digest.error());
  if (common::text::to_lower_ascii(*digest) != common::text::to_lower_ascii(chosen->sha256)) return changed();
  return std::optional<fs::path>(path);
}

}  // namespace local_ai::user_files
