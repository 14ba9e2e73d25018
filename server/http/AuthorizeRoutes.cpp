/*
 * Serves the sign-in page that the partner's authorization flow opens. GET validates the request,
 * then either shows an approval form or, when an auto-approve account is configured, redirects at
 * once with a code. POST validates again, honours a deny, throttles and checks the password, then
 * issues a code bound to the challenge and the redirect URI. The request parameters travel through
 * the form as hidden fields, so the POST sees the same request.
 */
#include "http/AuthorizeRoutes.h"

#include "account/TextChecks.h"

#include <algorithm>

#include "account/Pkce.h"
#include "http/Html.h"

namespace quillsay::server {
namespace {

using httplib::Request;
using httplib::Response;

AuthorizeRequest readAuthorizeRequest(const Request& request)
{
    // The order of the values follows the fields of AuthorizeRequest.
    return {parameter(request, "client_id"), parameter(request, "redirect_uri"),
            parameter(request, "response_type"), parameter(request, "scope"),
            parameter(request, "state"), parameter(request, "code_challenge"),
            parameter(request, "code_challenge_method")};
}

std::string hiddenFields(const AuthorizeRequest& request)
{
    std::string fields;
    const std::pair<const char*, const std::string*> items[] = {
        {"client_id", &request.clientId},   {"redirect_uri", &request.redirectUri},
        {"response_type", &request.responseType}, {"scope", &request.scope},
        {"state", &request.state},          {"code_challenge", &request.codeChallenge},
        {"code_challenge_method", &request.codeChallengeMethod}};
    // Each value goes through escapeHtml before it is placed in the attribute, including the state
    // the client chose.
    for (const auto& [name, value] : items)
        fields += std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + escapeHtml(*value) + "\">\n";
    return fields;
}

std::string approvalPage(const AuthorizeRequest& request, std::string_view email, std::string_view problem)
{
    std::string body;
    // The error paragraph comes first and appears only when a problem is given.
    if (!problem.empty())
        body += "<p class=\"error\">" + escapeHtml(problem) + "</p>\n";
    body += "<p><strong>Quillsay</strong> asks to sign in with your Driftnote account.</p>\n";
    if (!request.scope.empty())
        body += "<p class=\"note\">Requested access: " + escapeHtml(request.scope) + "</p>\n";
    body += "<form method=\"post\" action=\"/oauth/authorize\">\n" + hiddenFields(request);
    // The entered e-mail is shown again so it need not be retyped; the password field is always
    // empty.
    body += "<label>E-mail <input type=\"email\" name=\"email\" value=\"" + escapeHtml(email) + "\"></label>\n";
    body += "<label>Password <input type=\"password\" name=\"password\"></label>\n";
    body += "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n";
    body += "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n</form>\n";
    body += "<p class=\"note\">Driftnote accounts are the accounts of this local service.</p>\n";
    return htmlPage("Sign in with Driftnote", body);
}

void refuse(Response& response, const std::string& problem)
{
    respondHtml(response, 400,
                htmlPage("Sign-in request refused",
                         "<p class=\"error\">" + escapeHtml(problem) + "</p>\n<p>Start the sign-in again from Quillsay.</p>"));
}

void redirectWithCode(ServiceContext& context, const AuthorizeRequest& request, const Account& account,
                      Response& response)
{
    // The code is bound to the account, the PKCE challenge and the redirect URI, which redeem
    // checks again later.
    const std::string code = context.codes.issue(account.id, request.codeChallenge, request.redirectUri);
    response.set_redirect(callbackLocation(request, "code", code), 302);
}

void showAuthorize(ServiceContext& context, const Request& request, Response& response)
{
    const AuthorizeRequest authorize = readAuthorizeRequest(request);
    // An invalid request gets an error page, never a redirect, since its redirect URI may be one
    // that is not registered.
    if (const auto problem = authorizeRequestProblem(authorize)) {
        refuse(response, *problem);
        return;
    }
    // Auto-approve skips both the form and the password check.
    if (context.options.autoApproveEmail) {
        const auto account = context.accounts.findByEmail(*context.options.autoApproveEmail);
        if (!account) {
            refuse(response, "The auto-approve account " + *context.options.autoApproveEmail + " does not exist.");
            return;
        }
        redirectWithCode(context, authorize, *account, response);
        return;
    }
    respondHtml(response, 200, approvalPage(authorize, {}, {}));
}

void decide(ServiceContext& context, const Request& request, Response& response)
{
    const AuthorizeRequest authorize = readAuthorizeRequest(request);
    // The POST is checked again because its form fields need not match what GET showed.
    if (const auto problem = authorizeRequestProblem(authorize)) {
        refuse(response, *problem);
        return;
    }
    // A deny redirects only after validation, so the browser is sent only to the registered URI.
    if (parameter(request, "decision") == "deny") {
        response.set_redirect(callbackLocation(authorize, "error", "access_denied"), 302);
        return;
    }
    const std::string email = parameter(request, "email");
    // This uses the same keys as the API login, so both routes share one set of failure counts.
    const std::string accountKey = normalizedEmail(email).value_or(email);
    const auto wait = std::max(context.accountSignIns.waitFor(accountKey), context.addressSignIns.waitFor(request.remote_addr));
    if (wait.count() > 0) {
        response.set_header("Retry-After", std::to_string(wait.count()));
        // The form is shown again with the e-mail and the remaining seconds, status 429 and
        // Retry-After.
        respondHtml(response, 429, approvalPage(authorize, email, "Too many failed sign-ins. Try again in " +
                                                                   std::to_string(wait.count()) + " seconds."));
        return;
    }
    const auto account = context.accounts.checkCredentials(email, parameter(request, "password"));
    if (!account) {
        context.accountSignIns.failed(accountKey);
        context.addressSignIns.failed(request.remote_addr);
        respondHtml(response, 401, approvalPage(authorize, email, "Wrong e-mail or password."));
        return;
    }
    // As in the API login, only the account's count is cleared on success.
    context.accountSignIns.succeeded(accountKey);
    redirectWithCode(context, authorize, *account, response);
}

} // namespace

std::optional<std::string> authorizeRequestProblem(const AuthorizeRequest& request)
{
    // The redirect URI is checked first: with a wrong one the browser must not be sent anywhere.
    if (request.redirectUri != kPartnerRedirectUri)
        return "redirect_uri is not registered for this client.";
    if (request.clientId != kPartnerClientId)
        return "Unknown client_id.";
    if (request.responseType != "code")
        return "response_type must be code.";
    if (request.codeChallengeMethod != "S256")
        return "code_challenge_method must be S256.";
    // Only the shape of the challenge is checked here; whether it matches the verifier is checked
    // at redemption.
    if (!isValidS256Challenge(request.codeChallenge))
        return "code_challenge must be 43 characters of base64url.";
    return std::nullopt;
}

std::string callbackLocation(const AuthorizeRequest& request, std::string_view name, std::string_view value)
{
    // Code "xyz" with state "s1" gives redirectUri?code=xyz&state=s1.
    std::string location = request.redirectUri + "?" + std::string(name) + "=" + percentEncode(value);
    // An empty state is left out of the redirect.
    if (!request.state.empty())
        location += "&state=" + percentEncode(request.state);
    return location;
}

void addAuthorizeRoutes(HttpListener& server, ServiceContext& context)
{
    server.Get("/oauth/authorize", [&context](const Request& q, Response& r) { showAuthorize(context, q, r); });
    server.Post("/oauth/authorize", [&context](const Request& q, Response& r) { decide(context, q, r); });
}

ListenerSettings authorizeListenerSettings()
{
    // Any error status on this listener gets an HTML page titled with its reason phrase.
    return {"authorize", [](const Request&, Response& response) {
                respondHtml(response, response.status,
                            htmlPage(reasonPhrase(response.status),
                                     "<p>Only /oauth/authorize is served here.</p>"));
            }};
}

} // namespace quillsay::server
