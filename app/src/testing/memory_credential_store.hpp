#pragma once
// A credential store held in memory, for tests that are not about the keyring itself.
// `refuse` makes every call fail the way a locked or missing keyring does.
#include <atomic>
#include <map>
#include <mutex>

#include "state/credential_store.hpp"

namespace testing_support {

class MemoryCredentialStore final : public state::CredentialStore {
 public:
  std::expected<void, common::Error> store(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls;
    if (refuse) return std::unexpected(common::Error::failed("the keyring is locked"));
    items[name] = value;
    return {};
  }
  std::expected<std::optional<std::string>, common::Error> lookup(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls;
    if (refuse) return std::unexpected(common::Error::failed("the keyring is locked"));
    auto it = items.find(name);
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<void, common::Error> remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls;
    if (refuse) return std::unexpected(common::Error::failed("the keyring is locked"));
    items.erase(name);
    return {};
  }

  std::atomic<bool> refuse{false};
  std::atomic<int> calls{0};
  std::map<std::string, std::string> items;  // read only while no other thread uses the store

 private:
  std::mutex mutex_;
};

}  // namespace testing_support
