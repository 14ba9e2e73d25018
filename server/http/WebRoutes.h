#pragma once

#include "http/HttpCommon.h"
#include "http/ServiceContext.h"

namespace quillsay::server {

// The web pages the app opens in the browser: sign-up, upgrade, dashboard and install help. Where
// the app appends "accessToken", the token identifies the account.
void addWebRoutes(httplib::Server& server, ServiceContext& context);

ListenerSettings webListenerSettings();

} // namespace quillsay::server
