// Chunked, resumable upload of a source video and the start of an analysis job.
#include "upload.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "http_curl.hpp"
#include "path_io.hpp"
#include "transfer_state.hpp"

namespace kestrova {
namespace {

using nlohmann::json;
using namespace internal;

// Uploads a file in resumable chunks and, as a separate call, has the service start an analysis
// job. upload_file runs the whole upload in one function: it loads the stored state, asks the
// service about it or opens a new upload, loops over the chunks and completes. Requests go through
// perform on one handle, and success answers are read with parse_answer and field_or. The state is
// saved after each answered chunk, and the next offset is taken from it, so the service's count
// decides what is sent next. The state file is removed after the service returns a file name.
constexpr const char* kUpload = "upload";
constexpr const char* kStartAnalysis = "start_analysis";

// Two kinds of failure live here: transport tells whether curl finished the exchange, status what
// the service said. Callers test transport first, as a status of 0 would make a poor message.
struct Response {
  CURLcode transport = CURLE_OK;
  long status = 0;
  std::string body;
  bool ok() const { return transport == CURLE_OK && status >= 200 && status <= 299; }
};

// The body can arrive in several calls, each adding to the string passed as user. curl treats a
// return value that differs from the bytes offered as a write error.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Marks how far read_body has come in a chunk that belongs to the caller.
struct Upload {
  const char* data = nullptr;
  size_t size = 0;
  size_t offset = 0;
};

// The smaller of curl's room and the bytes left is copied, so offset cannot pass size. Once all is
// sent the result is 0, which ends the body for curl.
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
  // Without the reset, a POST after a PUT would inherit the upload options and a pointer to an
  // Upload that no longer exists. Connections survive it, so the chunks can share one.
  curl_easy_reset(handle);
  http_curl::configure(handle);
  http_curl::HeaderListPtr list;
  for (const std::string& header : headers) {
    curl_slist* next = curl_slist_append(list.get(), header.c_str());
    if (!next) throw std::bad_alloc();
    // Appending to a non-empty list gives back the head that list already owns. Ownership is let
    // go first, because a plain reset would free the very list being stored.
    list.release();
    list.reset(next);
  }
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  // Lives at function level since the read callback uses it while the transfer runs, not while the
  // options are being set.
  Upload upload;
  std::string m = method;
  if (m == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    const std::string empty;
    const std::string& text = body ? *body : empty;
    // Must come before the copying call, which uses this size to know how many bytes to take.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    // The copy is needed because the empty fallback string ends with this branch, before the
    // request runs.
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, text.c_str());
  } else if (m == "PUT") {
    upload.data = raw;
    upload.size = raw_size;
    // Turns the request into a PUT whose body curl pulls through read_body. The length set below
    // must match the chunk.
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(raw_size));
  }
  response.transport = curl_easy_perform(handle);
  // Gives 0 if the transfer ended before a status line arrived.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  // Detaches the list before its owner frees it on return, as curl stores only the pointer.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  return response;
}

// A success answer must be a JSON object; anything else escapes as an exception.
json parse_answer(const std::string& body) {
  // json::parse throws on text that is not JSON, so a 200 with an HTML page ends the call with an
  // exception instead of an error code.
  json doc = json::parse(body);
  if (!doc.is_object()) throw std::runtime_error("service answer is not a JSON object: " + body);
  return doc;
}

// A missing key and an explicit null both yield the fallback. A value of the wrong kind does not:
// {"received_bytes": "12"} read as an integer throws from get.
template <class T>
T field_or(const json& doc, const char* key, T fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Builds texts such as "HTTP 503: busy", or just "HTTP 503" when the body is empty.
std::string status_text(const char* prefix, const Response& response) {
  std::string text = std::string(prefix) + std::to_string(response.status);
  if (!response.body.empty()) text += ": " + response.body;
  return text;
}

// Used for failures that have a text for the caller. Argument and local file errors go to
// fail_native alone and do not touch result.
int32_t fail_with_result(int32_t code, const char* operation, const std::string& message, std::string& result) {
  result = message;
  return fail_native(code, operation, message);
}

// Chunks in a row whose answer confirms no byte beyond the most the service ever
// confirmed in this call; then the upload gives up (the next call resumes it).
constexpr int kMaxChunksWithoutProgress = 3;

// Guards the chunk loop, whose offset comes from the service and might otherwise never reach the
// end of the file. Progress means beating the best count so far: after 200, answers of 150 and 200
// are two misses in a row, and a third miss stops the upload.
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
    // The count is raised before the test, so with a limit of 3 the third miss itself returns
    // true.
    return ++without_progress_ >= kMaxChunksWithoutProgress;
  }

 private:
  int64_t best_;
  int without_progress_ = 0;
};

}  // namespace

// Works in a fixed order: arguments, local file, stored state, resume or start, chunks,
// completion. A return before the completion succeeds leaves the state file in place. Exceptions
// from reading an answer pass through to the caller.
int32_t upload_file(const char* server_url, const char* file_path, uint64_t chunk_size, const char* state_dir,
                    const char* access_token, const char* strategy, kt_progress_fn progress, void* context,
                    std::string& result) {
  http_curl::ensure_global_init();
  if (!server_url || !file_path) {
    return fail_native(KT_ERR_INVALID_ARGUMENT, kUpload, "missing server_url or file_path");
  }
  if (!access_token || !*access_token) return fail_native(KT_ERR_INVALID_ARGUMENT, kUpload, "missing access_token");
  // A size of 0 selects 4 MiB. The loop below depends on this, as a chunk of 0 bytes would read
  // nothing and stop it.
  if (chunk_size == 0) chunk_size = 4194304;
  // Null and empty both mean the current directory.
  std::string dir = state_dir && *state_dir ? state_dir : ".";
  std::string strat = strategy && *strategy ? strategy : "auto";
  std::string server = server_url;
  std::string token = access_token;

  char event[4096];
  std::snprintf(event, sizeof event, "enter file=%s chunk=%zu strategy=%s", file_path, static_cast<size_t>(chunk_size),
                strat.c_str());
  log_native_event(kUpload, event);

  if (!create_directories_utf8(dir.c_str()))
    return fail_native(KT_UPLOAD_ERR_LOCAL, kUpload, "create state dir failed");
  if (!path_exists_utf8(file_path)) return fail_native(KT_UPLOAD_ERR_LOCAL, kUpload, "file not found");
  int64_t file_size = path_file_size_utf8(file_path);
  if (file_size < 0) return fail_native(KT_UPLOAD_ERR_LOCAL, kUpload, "file size failed");

  // The size has to be known by now because it goes into the key along with path, server, token
  // and strategy.
  std::string state_path = upload_state_path(dir, make_upload_state_key(file_path, server, token, strat, file_size));
  UploadState state;
  read_upload_state(state_path, state);

  http_curl::HandlePtr handle(curl_easy_init());
  if (!handle) return fail_native(KT_UPLOAD_ERR_CLIENT, kUpload, "curl init failed");
  http_curl::configure(handle.get());
  const std::string auth = "Authorization: Bearer " + token;

  // An id alone is not enough to resume. The stored total must also equal the present file size,
  // or the saved offset could refer to other content.
  if (!state.upload_id.empty() && state.total_size == file_size) {
    log_native_event(kUpload, "resume existing upload_id");
    Response answer =
        perform(handle.get(), "GET",
                join_url(server, "/api/uploads/" + http_curl::encode_path_segment(state.upload_id)), {auth}, nullptr);
    // The service no longer knows this id, so the emptied state sends control into the block that
    // starts a new upload. Other failed answers keep the stored count and go on with it.
    if (answer.transport == CURLE_OK && answer.status == 404) {
      state = UploadState{};
    } else if (answer.ok()) {
      json doc = parse_answer(answer.body);
      // The service's count replaces the stored one, which can lag behind if the last call stopped
      // before saving an answer.
      state.received_bytes = field_or<int64_t>(doc, "received_bytes", state.received_bytes);
      state.total_size = field_or<int64_t>(doc, "total_size", state.total_size);
      write_upload_state_atomic(state_path, state);
    }
  } else if (!state.upload_id.empty()) {
    state = UploadState{};
  }

  // Reached with an empty id in three cases: no stored upload, a stored total that did not match,
  // or a 404 above.
  if (state.upload_id.empty()) {
    log_native_event(kUpload, "init upload");
    json request = {{"candidateStrategy", strat},
                    {"filename", path_from_utf8(file_path).filename().string()},
                    {"total_size", file_size}};
    std::string body = request.dump();
    Response answer = perform(handle.get(), "POST", join_url(server, "/api/uploads"),
                              {"Content-Type: application/json", auth}, &body);
    if (answer.transport != CURLE_OK) {
      return fail_with_result(KT_UPLOAD_ERR_START, kUpload, http_curl::perform_error(answer.transport), result);
    }
    if (!answer.ok()) {
      return fail_with_result(KT_UPLOAD_ERR_START, kUpload,
                              "HTTP " + std::to_string(answer.status) + ": " + answer.body, result);
    }
    json doc = parse_answer(answer.body);
    std::string id = field_or<std::string>(doc, "upload_id", "");
    // Without an id there is no address for the chunks, so an otherwise successful answer is
    // treated as a failure to start.
    if (id.empty()) {
      return fail_with_result(KT_UPLOAD_ERR_START, kUpload, "server did not return upload_id: " + answer.body, result);
    }
    state.upload_id = id;
    state.received_bytes = field_or<int64_t>(doc, "received_bytes", 0);
    state.total_size = field_or<int64_t>(doc, "total_size", file_size);
    state.complete = false;
    // Saved before the first chunk so that the next call can find the id even if no chunk gets
    // through.
    write_upload_state_atomic(state_path, state);
  }

  std::ifstream file(path_from_utf8(file_path), std::ios::binary);
  if (!file) return fail_native(KT_UPLOAD_ERR_READ, kUpload, "open file for read failed");
  const std::string chunk_url = join_url(server, "/api/uploads/" + http_curl::encode_path_segment(state.upload_id));
  std::vector<char> buffer;
  // A negative count from the state or the service is raised to 0, since it is used as a file
  // position.
  int64_t offset = std::max<int64_t>(state.received_bytes, 0);
  StallGuard stall(offset);
  // An empty file skips the loop and goes straight to completion.
  while (offset < file_size) {
    // Takes a full chunk or what is left, whichever is less. With 5000000 bytes and 4194304 per
    // chunk, the second pass wants 805696.
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_size, static_cast<uint64_t>(file_size - offset)));
    buffer.resize(want);
    // Clearing must precede the seek, because seekg has no effect on a stream that failed in an
    // earlier short read.
    file.clear();
    file.seekg(offset);
    file.read(buffer.data(), static_cast<std::streamsize>(want));
    // After a short read the stream tests false and gcount holds the real number, so the partial
    // chunk is still sent with its true length.
    size_t got = file ? want : static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0));
    if (got == 0) break;
    char range[128];
    // HTTP byte ranges include their last byte. With offset 4194304 and 805696 bytes of 5000000,
    // the header says "bytes 4194304-4999999/5000000".
    std::snprintf(range, sizeof range, "Content-Range: bytes %lld-%lld/%lld", static_cast<long long>(offset),
                  static_cast<long long>(offset + got - 1), static_cast<long long>(file_size));
    Response answer = perform(handle.get(), "PUT", chunk_url, {range, auth}, nullptr, buffer.data(), got);
    if (answer.transport != CURLE_OK) {
      return fail_with_result(KT_UPLOAD_ERR_CHUNK, kUpload, http_curl::perform_error(answer.transport), result);
    }
    if (!answer.ok()) {
      return fail_with_result(KT_UPLOAD_ERR_CHUNK, kUpload,
                              "chunk upload HTTP " + std::to_string(answer.status) + ": " + answer.body, result);
    }
    json doc = parse_answer(answer.body);
    // If the answer has no count, the chunk is assumed to have been taken in full.
    state.received_bytes = field_or<int64_t>(doc, "received_bytes", offset + static_cast<int64_t>(got));
    state.total_size = field_or<int64_t>(doc, "total_size", state.total_size);
    state.complete = field_or<bool>(doc, "complete", false);
    write_upload_state_atomic(state_path, state);
    // The cast comes before the division, so this is a fraction and not an integer quotient:
    // 4194304 of 5000000 reports about 0.84.
    report_progress(progress, context, file_size == 0 ? 1.0 : static_cast<double>(state.received_bytes) / file_size,
                    "uploading");
    // The offset can stay put or move back when the service confirms less than was sent, and those
    // bytes are then read again.
    offset = state.received_bytes;
    // Checked after the state is saved, so giving up here loses no confirmed bytes.
    if (stall.stalled(state.received_bytes)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "chunk upload made no progress: the service confirmed %lld of %lld bytes %d times in a row",
                    static_cast<long long>(state.received_bytes), static_cast<long long>(file_size),
                    kMaxChunksWithoutProgress);
      return fail_with_result(KT_UPLOAD_ERR_CHUNK, kUpload, text, result);
    }
  }

  log_native_event(kUpload, "complete upload");
  std::string empty;
  // A non-null empty body makes this a POST with length 0.
  Response answer = perform(handle.get(), "POST", chunk_url + "/complete", {auth}, &empty);
  if (answer.transport != CURLE_OK) {
    return fail_with_result(KT_UPLOAD_ERR_COMPLETE_SEND, kUpload, http_curl::perform_error(answer.transport), result);
  }
  if (!answer.ok())
    return fail_with_result(KT_UPLOAD_ERR_COMPLETE_REFUSED, kUpload, status_text("HTTP ", answer), result);
  json doc = parse_answer(answer.body);
  result = field_or<std::string>(doc, "fileName", "");
  if (result.empty()) return fail_native(KT_UPLOAD_ERR_NO_FILE_NAME, kUpload, "complete response missing fileName");

  std::error_code ec;
  // Done last, after the file name is known. The error_code overload reports a failed removal
  // without throwing, and the upload still counts as a success.
  std::filesystem::remove(state_path, ec);
  report_progress(progress, context, 1.0, "upload complete");
  log_native_event(kUpload, "exit ok");
  return 0;
}

// One request with no stored state, so each call asks for a job anew. A null is refused before any
// string is looked at, then an empty token or file name.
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
  http_curl::ensure_global_init();
  http_curl::HandlePtr handle(curl_easy_init());
  if (!handle) return fail_native(KT_ANALYSIS_ERR_LOCAL, kStartAnalysis, "curl init failed");
  http_curl::configure(handle.get());

  // The braces form a JSON object because each inner list is a pair that begins with a string.
  std::string body = json{{"candidateStrategy", strat}, {"fileName", file_name}}.dump();
  Response answer =
      perform(handle.get(), "POST", join_url(server_url, "/v1/kestrova/StartHighlightAnalysisJob"),
              {"Content-Type: application/json", std::string("Authorization: Bearer ") + access_token}, &body);
  if (answer.transport != CURLE_OK) {
    return fail_with_result(KT_ANALYSIS_ERR_SEND, kStartAnalysis, http_curl::perform_error(answer.transport), result);
  }
  if (!answer.ok())
    return fail_with_result(KT_ANALYSIS_ERR_STATUS, kStartAnalysis, status_text("HTTP ", answer), result);
  json doc = parse_answer(answer.body);
  result = field_or<std::string>(doc, "jobid", "");
  // result is already empty here, so the caller gets the reason through the code and fail_native,
  // not through result.
  if (result.empty()) return fail_native(KT_ANALYSIS_ERR_NO_JOB_ID, kStartAnalysis, "response missing jobid");
  log_native_event(kStartAnalysis, "exit ok");
  return 0;
}

}  // namespace kestrova
