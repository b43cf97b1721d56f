#pragma once
// HTTP transfers inside jobs of the asynchronous runtime: the transfer is a suspension point,
// so aborting the job cancels the request in flight and closes its connection at once.
#include "common/async_runtime.hpp"

typedef void CURL;

namespace async_http {

// Performs the prepared easy handle like curl_easy_perform and returns its CURLcode;
// CURLE_ABORTED_BY_CALLBACK (42) when the job was aborted first or meanwhile.
int perform(async_runtime::JobContext& ctx, CURL* easy);

}  // namespace async_http
