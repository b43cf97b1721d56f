// Manifest download with resume. Only a success body (200 or 206) is ever written, into
// "<output>.partial", which becomes the output once the transfer is complete; a partial
// file left by an interrupted transfer is resumed with a Range request.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "api_support.hpp"
#include "transfers/http_curl.hpp"
#include "path_io.hpp"
#include "transfers/upload.hpp"

namespace kestrova {
namespace {

using namespace internal;
constexpr const char* kDownload = "download_manifest";

struct Sink {
  CURL* handle = nullptr;
  int fd = -1;
  bool decided = false;
  bool keep = false;
  bool write_failed = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (!sink->decided) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    sink->keep = status == 200 || status == 206;
    sink->decided = true;
  }
  if (!sink->keep) return n;  // an error body is read and dropped
  if (io_write_all(sink->fd, reinterpret_cast<const uint8_t*>(data), static_cast<int>(n)) != static_cast<int>(n)) {
    sink->write_failed = true;
    return 0;
  }
  return n;
}

}  // namespace

std::string manifest_partial_path(const std::string& output_path) { return output_path + ".partial"; }

int32_t download_manifest(const char* server_url, const char* job_id, const char* output_path, kt_progress_fn progress,
                          void* context) {
  if (!server_url || !job_id || !output_path) return fail_native(KT_ERR_INVALID_ARGUMENT, kDownload, "missing args");
  char event[4096];
  std::snprintf(event, sizeof event, "enter job=%s out=%s", job_id, output_path);
  log_native_event(kDownload, event);
  constexpr WriterPaths kPaths{
      .operation = kDownload, .same_file_code = KT_ERR_INVALID_ARGUMENT, .folder_code = KT_DOWNLOAD_ERR_OUTPUT};
  if (int32_t refused = check_writer_paths(kPaths, nullptr, output_path)) return refused;
  ensure_curl_global_init();

  std::filesystem::path out = path_from_utf8(output_path);
  std::error_code ec;
  if (out.has_parent_path()) {
    std::filesystem::create_directories(out.parent_path(), ec);
    if (ec) return fail_native(KT_DOWNLOAD_ERR_OUTPUT, kDownload, "create output dir failed");
  }
  std::string partial = manifest_partial_path(output_path);
  int64_t resume_from = 0;
  if (path_exists_utf8(partial.c_str())) {
    resume_from = path_file_size_utf8(partial.c_str());
    if (resume_from < 0) return fail_native(KT_DOWNLOAD_ERR_OUTPUT, kDownload, "stat existing file failed");
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume_from > 0 ? O_APPEND : O_TRUNC);
  if (resume_from > 0) {
    std::snprintf(event, sizeof event, "resume from %lld", static_cast<long long>(resume_from));
    log_native_event(kDownload, event);
  }
  int fd = ::open(partial.c_str(), flags, 0644);
  if (fd < 0) return fail_native(KT_DOWNLOAD_ERR_OUTPUT, kDownload, "open output failed");

  CurlHandlePtr handle(curl_easy_init());
  if (!handle) {
    ::close(fd);
    return fail_native(KT_DOWNLOAD_ERR_CLIENT, kDownload, "curl init failed");
  }
  configure_curl_handle(handle.get());
  std::string url = join_url(server_url, "/api/jobs/" + encode_path_segment(job_id) + "/manifest");
  Sink sink;
  sink.handle = handle.get();
  sink.fd = fd;
  set_curl_url(handle.get(), url);
  curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
  if (resume_from > 0) {
    curl_easy_setopt(handle.get(), CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resume_from));
  }
  CURLcode transport = curl_easy_perform(handle.get());
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  bool closed = ::close(fd) == 0;

  if (sink.write_failed || !closed) return fail_native(KT_DOWNLOAD_ERR_OUTPUT, kDownload, "write output failed");
  if (transport != CURLE_OK) return fail_native(KT_DOWNLOAD_ERR_TRANSFER, kDownload, curl_perform_error(transport));
  if (status != 200 && status != 206) {
    if (resume_from == 0) std::filesystem::remove(partial, ec);
    char text[64];
    std::snprintf(text, sizeof text, "HTTP %ld", status);
    return fail_native(KT_DOWNLOAD_ERR_STATUS, kDownload, text);
  }
  std::filesystem::rename(partial, out, ec);
  if (ec) return fail_native(KT_DOWNLOAD_ERR_OUTPUT, kDownload, "rename output failed: " + ec.message());
  report_progress(progress, context, 1.0, "manifest downloaded");
  log_native_event(kDownload, "exit ok");
  return 0;
}

}  // namespace kestrova
