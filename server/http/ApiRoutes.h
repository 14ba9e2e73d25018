#pragma once

#include "http/HttpListener.h"
#include "http/ServiceContext.h"

namespace quillsay::server {

// The service API: sign-in, user, usage, the transcription upload and the partner code exchange.
void addApiRoutes(HttpListener& server, ServiceContext& context);

// The API answers errors in JSON; an upload refused by httplib itself (too large, unreadable
// multipart) still gets the quota-error body the app understands.
ListenerSettings apiListenerSettings();

inline constexpr const char* kUploadPath = "/talk";

} // namespace quillsay::server
