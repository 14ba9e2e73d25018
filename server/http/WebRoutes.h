#pragma once

#include "http/HttpListener.h"
#include "http/ServiceContext.h"

namespace quillsay::server {

// The web pages the app opens in the browser: sign-up, upgrade, dashboard and install help. Where
// the app appends "accessToken", the token identifies the account.
void addWebRoutes(HttpListener& server, ServiceContext& context);

ListenerSettings webListenerSettings();

} // namespace quillsay::server
