#pragma once

#include "http/HttpListener.h"
#include "http/ServiceContext.h"

namespace quillsay::server {

inline constexpr const char* kAnalyticsBasePath = "/analytics";

// The analytics ingestion paths {base}/track/, {base}/people/ and {base}/groups/ on the API
// listener. Each batch is a JSON array; it is stored and answered with 200 and body "1", unless
// the options ask for failures so the client's back-off can be tried out.
void addAnalyticsRoutes(HttpListener& server, ServiceContext& context);

} // namespace quillsay::server
