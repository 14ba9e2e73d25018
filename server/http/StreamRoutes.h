#pragma once

#include "http/HttpListener.h"
#include "http/ServiceContext.h"

namespace quillsay::server {

// /talk/stream: a recording sent while it is made, over a WebSocket, recognised as it arrives and
// answered as /talk answers the same recording (see server/README.md, "Streaming").
void addStreamRoute(HttpListener& server, ServiceContext& context);

inline constexpr const char* kStreamPath = "/talk/stream";

} // namespace quillsay::server
