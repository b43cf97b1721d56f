#include "testing/local_server_stand_ins.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "common/crypto/uuid.hpp"

namespace fs = std::filesystem;

namespace testing_support {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

LocalServerStandIns::LocalServerStandIns()
    : folder_(fs::temp_directory_path() / ("kestrova-stand-ins-" + common::crypto::uuid_v4())) {
  fs::create_directories(folder_);
}

LocalServerStandIns::~LocalServerStandIns() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

fs::path LocalServerStandIns::install(const std::string& role, const std::map<std::string, std::string>& variables) {
  const fs::path path = folder_ / role;
  std::ofstream script(path, std::ios::trunc);
  script << "#!/bin/sh\n";
  script << "export STAND_IN_ROLE=" << quoted(role) << "\n";
  script << "export STAND_IN_RECORD=" << quoted((folder_ / (role + ".starts")).string()) << "\n";
  for (const auto& [name, value] : variables) script << "export " << name << "=" << quoted(value) << "\n";
  script << "exec " << quoted(KESTROVA_LOCAL_SERVER_STAND_IN) << " \"$@\"\n";
  script.close();
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::vector<nlohmann::json> LocalServerStandIns::starts(const std::string& role) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(folder_ / (role + ".starts"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

StandInLocator::StandInLocator() {
  profile.localAiSupported = true;
  profile.contextTokens = 32768;
  profile.cpuThreads = 4;
  profile.parallelSlots = 1;
  profile.gpuLayers = "auto";
  profile.kvCacheType = "q8_0";
}

std::expected<std::optional<fs::path>, common::Error> StandInLocator::installed_executable(
    local_ai::runtime::RuntimeComponent component) {
  return component == local_ai::runtime::RuntimeComponent::kLlm ? llama : whisper;
}

std::expected<fs::path, common::Error> StandInLocator::whisper_model(const std::string& name) {
  if (name == "small") return whisper_model_file;
  if (name == "other") return whisper_model_file.parent_path() / "ggml-other.bin";
  return std::unexpected(
      common::Error::invalid_input("Unsupported Whisper model: " + name + "; only small is available"));
}

std::expected<local_ai::runtime::GemmaModelFiles, common::Error> StandInLocator::gemma_model() {
  ++gemma_asks;
  return local_ai::runtime::GemmaModelFiles{gemma_model_file, gemma_mmproj_file};
}

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testing_support
