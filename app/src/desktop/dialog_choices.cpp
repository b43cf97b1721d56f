#include "desktop/dialog_choices.hpp"

#include "common/crypto/uuid.hpp"

namespace desktop {

namespace fs = std::filesystem;

std::string DialogChoices::record(const fs::path& path, Kind kind) {
  std::string token = common::crypto::uuid_v4();
  std::lock_guard lock(mutex_);
  choices_.push_back(Choice{token, path, kind});
  if (choices_.size() > kMaxChoices) choices_.pop_front();
  return token;
}

std::optional<fs::path> DialogChoices::chosen(std::string_view token, Kind kind) const {
  std::lock_guard lock(mutex_);
  for (const Choice& c : choices_)
    if (c.token == token && c.kind == kind) return c.path;
  return std::nullopt;
}

bool DialogChoices::chose_folder(const fs::path& folder) const {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(mutex_);
    for (const Choice& c : choices_)
      if (c.kind == Kind::Folder) folders.push_back(c.path);
  }
  std::error_code ec;
  for (const fs::path& chosen : folders)
    if (fs::equivalent(chosen, folder, ec) && !ec) return true;
  return false;
}

}  // namespace desktop
