/*
 * Builds what the package tests run on: a temporary folder that lives as long as its object, two
 * signing keys, and small application folders turned into signed packages. make_package lays the
 * folder out, seals it and then zips it; the order matters, because the seal describes the files
 * as they lie on disk and must itself end up in the archive. Failing to make the scratch folder, a
 * key, the seal or the zip throws std::runtime_error.
 */
#include "package_fixture.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "package.hpp"

namespace update_helper {

namespace fs = std::filesystem;

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "kestrova-update-test-XXXXXX").string();
  // mkdtemp writes the name it chose over the X characters in place, so `path` can be taken from
  // `pattern` only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

Scratch::~Scratch() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

namespace {
common::crypto::PrivateKey made_key() {
  auto pair = common::crypto::generate_key_pair();
  if (!pair) throw std::runtime_error(pair.error().message());
  return pair->private_key;
}

void write(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of this statement, so the content is written out
  // before the mode is set.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}
}  // namespace

common::crypto::PrivateKey test_key() {
  static const common::crypto::PrivateKey key = made_key();
  return key;
}

common::crypto::PrivateKey other_key() {
  static const common::crypto::PrivateKey key = made_key();
  return key;
}

std::string public_key_base64(const common::crypto::PrivateKey& key) {
  auto pub = common::crypto::public_key_of(key);
  return common::crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(pub->data()), pub->size()));
}

void make_app_folder(const fs::path& folder, const std::string& version, const std::optional<std::string>& stated) {
  // The program says its version, and notes each start in $KESTROVA_TEST_STARTS when set.
  write(folder / "bin" / "app",
        "#!/bin/sh\necho \"kestrova " + version + "\"\n"
        "if [ -n \"$KESTROVA_TEST_STARTS\" ]; then echo \"kestrova " + version + "\" >> \"$KESTROVA_TEST_STARTS\"; fi\n",
        fs::perms(0755));
  write(folder / "bin" / "kestrova-update-helper", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  write(folder / "lib" / "libkestrova_core.so", "core " + version, fs::perms(0644));
  write(folder / "share" / "notes.txt", "Version " + version + "\n", fs::perms(0644));
  if (stated.value_or(version) != "")
    write(folder / "share" / "kestrova" / "version", stated.value_or(version) + "\n", fs::perms(0644));
  // The error is ignored, so laying out the same folder a second time keeps the link that is
  // already there.
  std::error_code ec;
  fs::create_symlink("app", folder / "bin" / "kestrova", ec);
  // New folders get modes that depend on the umask, and the manifest records modes, so they are
  // set explicitly. share/kestrova is missing when `stated` is empty, hence the exists() test.
  for (const auto& dir : {folder, folder / "bin", folder / "lib", folder / "share", folder / "share" / "kestrova"})
    if (fs::exists(dir)) fs::permissions(dir, fs::perms(0755));
}

fs::path make_package(const fs::path& work, const std::string& version, const common::crypto::PrivateKey& key,
                      const fs::path& package, const std::optional<std::string>& stated) {
  const fs::path folder = work / update_helper::kFolderName;
  make_app_folder(folder, version, stated);
  if (auto sealed = update_helper::seal(folder, key); !sealed) throw std::runtime_error(sealed.error().message());
  if (auto zipped = update_helper::zip_folder(folder, package); !zipped)
    throw std::runtime_error(zipped.error().message());
  return package;
}

}  // namespace update_helper
