#include "testing/runtime_host.hpp"

#include <httplib.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (sink == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(sink);
  zip_t* z = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip open");
  for (const ZipEntry& entry : entries) {
    zip_int64_t index = -1;
    if (entry.directory) {
      index = zip_dir_add(z, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(z, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(z, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(data);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    if (!entry.directory) zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
    if (entry.unix_mode != 0) {
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, entry.unix_mode << 16);
    } else if (entry.dos_attributes != 0) {
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_DOS, entry.dos_attributes);
    } else {
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, 0);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(z));
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(sink, &st) == 0 && zip_source_open(sink) == 0) {
    out.resize(st.size);
    zip_source_read(sink, out.data(), st.size);
    zip_source_close(sink);
  }
  zip_source_free(sink);
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string stand_in_server(const std::string& name) { return "#!/bin/sh\necho " + name + "\n"; }

RuntimeHost::RuntimeHost() : server_(std::make_unique<httplib::Server>()) {
  auto pair = common::crypto::generate_key_pair();
  if (!pair) throw std::runtime_error(pair.error().message());
  keys_ = *pair;
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lk(mutex_);
    log_.push_back(req.path);
    released_.wait(lk, [&] { return held_ != req.path; });
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    const std::string& body = it->second;
    if (req.has_header("Range")) {
      // "bytes=a-b" or "bytes=a-": the part of the body asked for.
      std::string range = req.get_header_value("Range");
      size_t eq = range.find('='), dash = range.find('-');
      uint64_t first = std::stoull(range.substr(eq + 1, dash - eq - 1));
      uint64_t last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : body.size() - 1;
      if (first >= body.size()) {
        res.status = 416;
        return;
      }
      last = std::min<uint64_t>(last, body.size() - 1);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(body.size()));
      res.set_content(body.substr(first, last - first + 1), "application/octet-stream");
      return;
    }
    res.set_content(body, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

RuntimeHost::~RuntimeHost() {
  release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RuntimeHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RuntimeHost::public_key_base64() const {
  return common::crypto::base64_encode(std::string(keys_.public_key.begin(), keys_.public_key.end()));
}

void RuntimeHost::put(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lk(mutex_);
  files_[path] = std::move(body);
}

void RuntimeHost::remove(const std::string& path) {
  std::lock_guard<std::mutex> lk(mutex_);
  files_.erase(path);
}

void RuntimeHost::publish_manifest(const std::string& manifest, bool sign) {
  if (sign) return publish_manifest_signed_by(manifest, keys_.private_key);
  put("/linux-x86_64/manifest.json", manifest);
  remove("/linux-x86_64/manifest.json.sig");
}

void RuntimeHost::publish_manifest_signed_by(const std::string& manifest, const common::crypto::PrivateKey& key) {
  auto signature = common::crypto::sign(key, manifest);
  if (!signature) throw std::runtime_error(signature.error().message());
  put("/linux-x86_64/manifest.json", manifest);
  put("/linux-x86_64/manifest.json.sig",
      common::crypto::base64_encode(std::string(signature->begin(), signature->end())) + "\n");
}

void RuntimeHost::hold(const std::string& path) {
  std::lock_guard<std::mutex> lk(mutex_);
  held_ = path;
}

void RuntimeHost::release() {
  std::lock_guard<std::mutex> lk(mutex_);
  held_.clear();
  released_.notify_all();
}

int RuntimeHost::count(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mutex_);
  int n = 0;
  for (const auto& p : log_) n += p == path ? 1 : 0;
  return n;
}

std::vector<std::string> RuntimeHost::requests() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return log_;
}

}  // namespace testing_support
