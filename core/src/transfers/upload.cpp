// Chunked, resumable upload of a source video and the start of an analysis job.
#include "transfers/upload.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "transfers/http_curl.hpp"
#include "path_io.hpp"
#include "transfers/service_answer.hpp"
#include "transfers/transfer_state.hpp"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace internal;

// Sends a local file to an HTTP service in byte ranges and asks that service to start an analysis
// job. upload_file checks its arguments and gives them to an UploadSession, which finds or creates
// an upload id, sends chunks from the confirmed offset and completes the upload. Both entry points
// go through perform, which sets the curl options afresh for each request. The upload state ties
// the steps together: a chunk's answer updates it, it is written to disk, and the next offset
// comes from it. A call that fails midway leaves the state file for the next one.
constexpr const char* kUpload = "upload";
constexpr const char* kStartAnalysis = "start_analysis";

// Keeps the transport outcome apart from the HTTP status because callers report them with
// different texts. A 404 has transport CURLE_OK yet is not ok(), and status is 0 when no answer
// came.
struct Response {
  CURLcode transport = CURLE_OK;
  long status = 0;
  std::string body;
  bool ok() const { return transport == CURLE_OK && status >= 200 && status <= 299; }
};

// curl calls this for each piece of the body as it arrives, so it appends instead of assigning.
// Returning a number other than size * count would make curl abort the transfer with a write
// error.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Cursor over the caller's chunk buffer, advanced by read_body. It does not own the bytes, so the
// buffer must outlive the transfer.
struct Upload {
  const char* data = nullptr;
  size_t size = 0;
  size_t offset = 0;
};

// Copies as much as curl's buffer can take and moves the cursor on. For a chunk of 100000 bytes
// and a 65536-byte buffer, the calls return 65536 and then 34464; a further call returns 0, which
// curl reads as the end of the body.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  size_t n = std::min(size * count, upload->size - upload->offset);
  std::memcpy(buffer, upload->data + upload->offset, n);
  upload->offset += n;
  return n;
}

// One request on a reused handle, with a fresh header list and response buffer.
Response perform(CURL* handle, const char* method, const std::string& url, const std::vector<std::string>& headers,
                 const std::string* body, const char* raw = nullptr, size_t raw_size = 0) {
  Response response;
  // The reset drops what the last request set, such as the upload mode of a PUT and its pointer to
  // a local Upload, but curl keeps open connections for reuse. It drops the common settings too,
  // so they must be applied again right after.
  curl_easy_reset(handle);
  configure_curl_handle(handle);
  CurlHeaderListPtr list;
  for (const std::string& header : headers) {
    // On a non-empty list curl returns the same head pointer that list already holds. The release
    // before the reset keeps the smart pointer from freeing the list it is about to take back. On
    // failure curl returns null and leaves the old list with its holder.
    curl_slist* next = curl_slist_append(list.get(), header.c_str());
    if (!next) throw std::bad_alloc();
    list.release();
    list.reset(next);
  }
  set_curl_url(handle, url);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  // Declared outside the PUT branch because curl reads through a pointer to it during
  // curl_easy_perform, after that branch has ended.
  Upload upload;
  std::string m = method;
  if (m == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    const std::string empty;
    const std::string& text = body ? *body : empty;
    // The size must be set before the body: the copying option takes that many bytes, and without
    // a size it would stop at the first zero byte.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    // curl makes its own copy here, so the local empty string may be gone by the time the request
    // is sent.
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, text.c_str());
  } else if (m == "PUT") {
    upload.data = raw;
    upload.size = raw_size;
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    // States the body length up front, so it has to equal what read_body can deliver from the
    // chunk.
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(raw_size));
  }
  response.transport = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  // The header list is freed when this function returns, so the handle must not keep pointing at
  // it.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  return response;
}

std::string status_text(const char* prefix, const Response& response) {
  std::string text = std::string(prefix) + std::to_string(response.status);
  if (!response.body.empty()) text += ": " + response.body;
  return text;
}

// Gives the same message to the caller through result and to fail_native. Failures that call
// fail_native directly leave result as it was.
int32_t fail_with_result(int32_t code, const char* operation, const std::string& message, std::string& result) {
  result = message;
  return fail_native(code, operation, message);
}

// Chunks in a row whose answer confirms no byte beyond the most the service ever
// confirmed in this call; then the upload gives up (the next call resumes it).
constexpr int kMaxChunksWithoutProgress = 3;

// Compares with the highest count seen, not with the previous one, so a service that swings
// between two offsets still runs into the limit. From a start of 100, the answers 50, 100 and 100
// count as 1, 2 and 3, and the third returns true. An answer of 101 would set the count back to 0.
class StallGuard {
 public:
  explicit StallGuard(int64_t confirmed) : best_(confirmed) {}
  // Records one chunk's answer; true once too many chunks in a row brought no progress.
  bool stalled(int64_t confirmed) {
    if (confirmed > best_) {
      best_ = confirmed;
      without_progress_ = 0;
      return false;
    }
    return ++without_progress_ >= kMaxChunksWithoutProgress;
  }

 private:
  int64_t best_;
  int without_progress_ = 0;
};

// One upload: resumes the stored upload or starts one, sends the chunks from the confirmed
// offset and completes it; the state file records every confirmed chunk.
class UploadSession {
 public:
  // file_path and result are kept as a pointer and a reference, so the caller's storage must
  // outlive the session. chunk_size must not be 0, or the first read would be empty and end the
  // sending loop at once; upload_file replaces 0 beforehand.
  UploadSession(std::string server, std::string token, std::string strategy, const char* file_path, uint64_t chunk_size,
                kt_progress_fn progress, void* context, std::string& result)
      : server_(std::move(server)),
        token_(std::move(token)),
        strategy_(std::move(strategy)),
        file_path_(file_path),
        chunk_size_(chunk_size),
        progress_(progress),
        context_(context),
        result_(result) {}

  // The order matters: the file size is part of the state key, the state decides between resuming
  // and starting, and both need the handle and the auth header. Each failing step ends the run
  // with its code, and complete() is reached once send_chunks returns 0.
  int32_t run(const std::string& dir) {
    if (!create_directories_utf8(dir.c_str()))
      return fail_native(KT_UPLOAD_ERR_LOCAL, kUpload, "create state dir failed");
    if (!path_exists_utf8(file_path_)) return fail_native(KT_UPLOAD_ERR_LOCAL, kUpload, "file not found");
    file_size_ = path_file_size_utf8(file_path_);
    if (file_size_ < 0) return fail_native(KT_UPLOAD_ERR_LOCAL, kUpload, "file size failed");
    // The state file is chosen by path, server, token, strategy and size together, so a later call
    // picks up this upload when these lead to the same key.
    state_path_ = upload_state_path(dir, make_upload_state_key(file_path_, server_, token_, strategy_, file_size_));
    read_upload_state(state_path_, state_);
    handle_.reset(curl_easy_init());
    if (!handle_) return fail_native(KT_UPLOAD_ERR_CLIENT, kUpload, "curl init failed");
    configure_curl_handle(handle_.get());
    auth_ = "Authorization: Bearer " + token_;
    // total_size in the state can come from a service answer, so it is compared with the size on
    // disk before the stored id is used again. On a mismatch the state is emptied and a new upload
    // starts.
    if (!state_.upload_id.empty() && state_.total_size == file_size_) {
      resume_existing();
    } else if (!state_.upload_id.empty()) {
      state_ = UploadState{};
    }
    // Tested separately from the branches above because resume_existing also empties the state
    // when the service answers 404.
    if (state_.upload_id.empty()) {
      if (int32_t rc = start_new(); rc != 0) return rc;
    }
    if (int32_t rc = send_chunks(); rc != 0) return rc;
    return complete();
  }

 private:
  // Takes the service's count of the stored upload; a 404 starts over.
  void resume_existing() {
    log_native_event(kUpload, "resume existing upload_id");
    // Any failure other than a 404 keeps the stored state, so sending goes on from the last count
    // on disk.
    Response answer =
        perform(handle_.get(), "GET", join_url(server_, "/api/uploads/" + encode_path_segment(state_.upload_id)),
                {auth_}, nullptr);
    if (answer.transport == CURLE_OK && answer.status == 404) {
      state_ = UploadState{};
    } else if (answer.ok()) {
      ServiceAnswer doc(answer.body);
      state_.received_bytes = doc.integer_or("received_bytes", state_.received_bytes);
      state_.total_size = doc.integer_or("total_size", state_.total_size);
      write_upload_state_atomic(state_path_, state_);
    }
  }

  // Asks the service for an upload id and saves it before any chunk is sent, so that an
  // interruption during the first chunk can already be resumed.
  int32_t start_new() {
    log_native_event(kUpload, "init upload");
    json request = {{"candidateStrategy", strategy_},
                    {"filename", path_from_utf8(file_path_).filename().string()},
                    {"total_size", file_size_}};
    std::string body = request.dump();
    Response answer = perform(handle_.get(), "POST", join_url(server_, "/api/uploads"),
                              {"Content-Type: application/json", auth_}, &body);
    if (answer.transport != CURLE_OK) {
      return fail_with_result(KT_UPLOAD_ERR_START, kUpload, curl_perform_error(answer.transport), result_);
    }
    if (!answer.ok()) {
      return fail_with_result(KT_UPLOAD_ERR_START, kUpload,
                              "HTTP " + std::to_string(answer.status) + ": " + answer.body, result_);
    }
    ServiceAnswer doc(answer.body);
    std::string id = doc.text_or("upload_id", "");
    if (id.empty()) {
      return fail_with_result(KT_UPLOAD_ERR_START, kUpload, "server did not return upload_id: " + answer.body, result_);
    }
    state_.upload_id = id;
    // A new upload normally begins at 0, but a count given by the service is honoured.
    state_.received_bytes = doc.integer_or("received_bytes", 0);
    state_.total_size = doc.integer_or("total_size", file_size_);
    state_.complete = false;
    write_upload_state_atomic(state_path_, state_);
    return 0;
  }

  // Sends the rest of the file chunk by chunk, with the service's count deciding where each chunk
  // starts. It also sets chunk_url_, which complete() needs, so it must run first even for an
  // empty file, where the loop is skipped.
  int32_t send_chunks() {
    std::ifstream file(path_from_utf8(file_path_), std::ios::binary);
    if (!file) return fail_native(KT_UPLOAD_ERR_READ, kUpload, "open file for read failed");
    chunk_url_ = join_url(server_, "/api/uploads/" + encode_path_segment(state_.upload_id));
    std::vector<char> buffer;
    int64_t offset = std::max<int64_t>(state_.received_bytes, 0);
    StallGuard stall(offset);
    while (offset < file_size_) {
      // The last chunk is cut to what remains. For 10000000 bytes and a chunk size of 4194304, the
      // chunks start at 0, 4194304 and 8388608, and the last one has 1611392 bytes.
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_size_, static_cast<uint64_t>(file_size_ - offset)));
      buffer.resize(want);
      // A short read leaves the stream in a failed state in which seekg does nothing, so the flags
      // are cleared first. Seeking each time is needed because the confirmed offset may differ
      // from the end of the last read.
      file.clear();
      file.seekg(offset);
      file.read(buffer.data(), static_cast<std::streamsize>(want));
      // A read that hits the end of the file early fails the stream, and gcount then tells how
      // many bytes did arrive.
      size_t got = file ? want : static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0));
      if (got == 0) break;
      if (int32_t rc = send_chunk(offset, buffer.data(), got); rc != 0) return rc;
      // Follows the confirmed count and not offset + got, so bytes the service did not take are
      // read and sent again.
      offset = state_.received_bytes;
      if (stall.stalled(state_.received_bytes)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "chunk upload made no progress: the service confirmed %lld of %lld bytes %d times in a row",
                      static_cast<long long>(state_.received_bytes), static_cast<long long>(file_size_),
                      kMaxChunksWithoutProgress);
        return fail_with_result(KT_UPLOAD_ERR_CHUNK, kUpload, text, result_);
      }
    }
    return 0;
  }

  // One PUT of bytes [offset, offset + size); records the service's count.
  int32_t send_chunk(int64_t offset, const char* data, size_t size) {
    char range[128];
    // The end of a byte range is inclusive, hence the minus 1, which requires size to be at least
    // 1. The first 4194304 bytes of 10000000 give "bytes 0-4194303/10000000".
    std::snprintf(range, sizeof range, "Content-Range: bytes %lld-%lld/%lld", static_cast<long long>(offset),
                  static_cast<long long>(offset + size - 1), static_cast<long long>(file_size_));
    Response answer = perform(handle_.get(), "PUT", chunk_url_, {range, auth_}, nullptr, data, size);
    if (answer.transport != CURLE_OK) {
      return fail_with_result(KT_UPLOAD_ERR_CHUNK, kUpload, curl_perform_error(answer.transport), result_);
    }
    if (!answer.ok()) {
      return fail_with_result(KT_UPLOAD_ERR_CHUNK, kUpload,
                              "chunk upload HTTP " + std::to_string(answer.status) + ": " + answer.body, result_);
    }
    ServiceAnswer doc(answer.body);
    // An answer without a count is taken to confirm the whole chunk.
    state_.received_bytes = doc.integer_or("received_bytes", offset + static_cast<int64_t>(size));
    state_.total_size = doc.integer_or("total_size", state_.total_size);
    state_.complete = doc.flag_or("complete", false);
    write_upload_state_atomic(state_path_, state_);
    report_progress(progress_, context_,
                    file_size_ == 0 ? 1.0 : static_cast<double>(state_.received_bytes) / file_size_, "uploading");
    return 0;
  }

  // Asks the service to finish the upload and takes the file name from its answer. Failures return
  // before the state file is removed, so a later call can find the upload again.
  int32_t complete() {
    log_native_event(kUpload, "complete upload");
    std::string empty;
    Response answer = perform(handle_.get(), "POST", chunk_url_ + "/complete", {auth_}, &empty);
    if (answer.transport != CURLE_OK) {
      return fail_with_result(KT_UPLOAD_ERR_COMPLETE_SEND, kUpload, curl_perform_error(answer.transport), result_);
    }
    if (!answer.ok())
      return fail_with_result(KT_UPLOAD_ERR_COMPLETE_REFUSED, kUpload, status_text("HTTP ", answer), result_);
    ServiceAnswer doc(answer.body);
    result_ = doc.text_or("fileName", "");
    if (result_.empty()) return fail_native(KT_UPLOAD_ERR_NO_FILE_NAME, kUpload, "complete response missing fileName");
    std::error_code ec;
    // The error_code form does not throw, and its outcome is ignored because the upload has
    // already succeeded.
    std::filesystem::remove(state_path_, ec);
    report_progress(progress_, context_, 1.0, "upload complete");
    log_native_event(kUpload, "exit ok");
    return 0;
  }

  const std::string server_;
  const std::string token_;
  const std::string strategy_;
  const char* const file_path_;
  const uint64_t chunk_size_;
  const kt_progress_fn progress_;
  void* const context_;
  std::string& result_;
  int64_t file_size_ = 0;
  std::string state_path_;
  UploadState state_;
  CurlHandlePtr handle_;
  std::string auth_;
  std::string chunk_url_;
};

}  // namespace

int32_t upload_file(const char* server_url, const char* file_path, uint64_t chunk_size, const char* state_dir,
                    const char* access_token, const char* strategy, kt_progress_fn progress, void* context,
                    std::string& result) {
  ensure_curl_global_init();
  if (!server_url || !file_path) {
    return fail_native(KT_ERR_INVALID_ARGUMENT, kUpload, "missing server_url or file_path");
  }
  if (!access_token || !*access_token) return fail_native(KT_ERR_INVALID_ARGUMENT, kUpload, "missing access_token");
  // 4194304 bytes is 4 MiB.
  if (chunk_size == 0) chunk_size = 4194304;
  std::string dir = state_dir && *state_dir ? state_dir : ".";
  std::string strat = strategy && *strategy ? strategy : "auto";

  // snprintf cuts a longer text to fit, so a very long path shortens the logged event and nothing
  // else.
  char event[4096];
  std::snprintf(event, sizeof event, "enter file=%s chunk=%zu strategy=%s", file_path, static_cast<size_t>(chunk_size),
                strat.c_str());
  log_native_event(kUpload, event);
  UploadSession session(server_url, access_token, strat, file_path, chunk_size, progress, context, result);
  return session.run(dir);
}

// Sends one POST and keeps nothing on disk. file_name goes to the service as given, without a look
// at the local file system.
int32_t start_analysis_job(const char* server_url, const char* access_token, const char* file_name,
                           const char* strategy, std::string& result) {
  if (!server_url || !access_token || !file_name)
    return fail_native(KT_ERR_INVALID_ARGUMENT, kStartAnalysis, "missing args");
  if (!*access_token || !*file_name)
    return fail_native(KT_ERR_INVALID_ARGUMENT, kStartAnalysis, "empty token or fileName");
  std::string strat = strategy && *strategy ? strategy : "auto";
  char event[4096];
  std::snprintf(event, sizeof event, "enter file=%s strategy=%s", file_name, strat.c_str());
  log_native_event(kStartAnalysis, event);
  ensure_curl_global_init();
  CurlHandlePtr handle(curl_easy_init());
  if (!handle) return fail_native(KT_ANALYSIS_ERR_LOCAL, kStartAnalysis, "curl init failed");
  configure_curl_handle(handle.get());

  // Each inner pair starts with a string, so nlohmann::json builds an object from the list and not
  // an array.
  std::string body = json{{"candidateStrategy", strat}, {"fileName", file_name}}.dump();
  Response answer =
      perform(handle.get(), "POST", join_url(server_url, "/v1/kestrova/StartHighlightAnalysisJob"),
              {"Content-Type: application/json", std::string("Authorization: Bearer ") + access_token}, &body);
  if (answer.transport != CURLE_OK) {
    return fail_with_result(KT_ANALYSIS_ERR_SEND, kStartAnalysis, curl_perform_error(answer.transport), result);
  }
  if (!answer.ok())
    return fail_with_result(KT_ANALYSIS_ERR_STATUS, kStartAnalysis, status_text("HTTP ", answer), result);
  ServiceAnswer doc(answer.body);
  // A success answer without a job id counts as a failure, and result is then left empty.
  result = doc.text_or("jobid", "");
  if (result.empty()) return fail_native(KT_ANALYSIS_ERR_NO_JOB_ID, kStartAnalysis, "response missing jobid");
  log_native_event(kStartAnalysis, "exit ok");
  return 0;
}

}  // namespace kestrova
