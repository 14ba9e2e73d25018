#pragma once

#include "http/HttpListener.h"
#include "http/ServiceContext.h"

#include <optional>
#include <string>

namespace quillsay::server {

// The partner's authorize page: checks the request, signs the user in (or approves at once as
// the --auto-approve user) and sends the browser back to quillsay://oauth-callback with a code.
void addAuthorizeRoutes(HttpListener& server, ServiceContext& context);

ListenerSettings authorizeListenerSettings();

struct AuthorizeRequest {
    std::string clientId;
    std::string redirectUri;
    std::string responseType;
    std::string scope;
    std::string state;
    std::string codeChallenge;
    std::string codeChallengeMethod;
};

inline constexpr std::string_view kPartnerClientId = "quillsay_macos_app";
inline constexpr std::string_view kPartnerRedirectUri = "quillsay://oauth-callback";

// Nothing when the request may go ahead, else what is wrong with it.
std::optional<std::string> authorizeRequestProblem(const AuthorizeRequest& request);

// The redirect URI with the code (or error) and the state appended as query items.
std::string callbackLocation(const AuthorizeRequest& request, std::string_view name, std::string_view value);

} // namespace quillsay::server
