#pragma once
// The system's curl tool, the last resort of a speech-model download.
#include <string>

#include "models/response_head.hpp"
#include "platform/result.hpp"

namespace velmira {

// Runs `curl` (found through PATH; certificate checks stay on; no curlrc
// read) for `url` and waits for it. It follows redirects (only to https from
// an https address), retries twice on transient failures, gives up
// connecting after 15 s, the whole transfer after 1,800 s and an attempt
// slower than the download low-speed limit, and runs quietly (errors only,
// on standard error). The address reaches it on standard input, so that no
// credentials in it show in the process list. The body is written into
// `body_fd`, already open (the caller's partial file). Success: it started
// and exited with status 0; the result is the response head it dumped. The
// error is why not.
Result<ResponseHead> run_curl_tool(const std::string& url, int body_fd);

}  // namespace velmira
