#pragma once
// HTTP transfers inside jobs of the asynchronous runtime: the transfer is a suspension point,
// so aborting the job cancels the request in flight and closes its connection at once.
#include <string>
#include <string_view>

#include "common/threads/async_runtime.hpp"

typedef void CURL;

namespace runtime {

// Performs the prepared easy handle like curl_easy_perform and returns its CURLcode;
// CURLE_ABORTED_BY_CALLBACK (42) when the job was aborted first or meanwhile.
int perform(common::threads::JobContext& ctx, CURL* easy);

// The standard reason phrase of an HTTP status ("Too Many Requests" for 429); empty for a
// status without one.
std::string_view reason_phrase(long status);
// The status as HTTP clients show it: "429 Too Many Requests", "599 <unknown status code>".
std::string status_text(long status);

}  // namespace runtime
