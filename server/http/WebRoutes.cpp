/*
 * Serves the service's HTML pages: the start page, install help, sign-up, and the upgrade and
 * dashboard pages that change an account. Every POST route is registered with the same
 * RouteLimits, which carries refuseCrossSite, so a form whose Origin does not match Host is
 * refused before its handler runs. The account pages find their visitor through pageVisitor,
 * either by redeeming a one-time page code or by reading an accessToken. They then put that
 * visitor's credential as hidden fields into their forms, so the form's POST can sign in again.
 * webListenerSettings names the listener and turns any unmatched or failed request into an HTML
 * page with the same status.
 */
#include "http/WebRoutes.h"

#include "account/UsagePeriod.h"
#include "http/Html.h"

#include <algorithm>
#include <cctype>

namespace quillsay::server {
namespace {

using httplib::Request;
using httplib::Response;

// The text is escaped but the class is inserted as given; ("Hi", "error") gives <p
// class="error">Hi</p>.
std::string paragraph(std::string_view text, std::string_view cssClass = {})
{
    std::string markup = cssClass.empty() ? "<p>" : "<p class=\"" + std::string(cssClass) + "\">";
    return markup + escapeHtml(text) + "</p>\n";
}

std::string hiddenField(std::string_view name, std::string_view value)
{
    // Both the name and the value are escaped, so a value containing quotes cannot close the
    // attribute.
    return "<input type=\"hidden\" name=\"" + escapeHtml(name) + "\" value=\"" + escapeHtml(value) + "\">\n";
}

// When a sign-up attempt fails, the form is sent again with the problem shown first and the e-mail
// filled back in; the password fields are always left empty.
std::string signupForm(std::string_view from, std::string_view email, std::string_view problem)
{
    std::string body;
    if (!problem.empty())
        body += paragraph(problem, "error");
    // from travels through the hidden field, so the POST knows where the sign-up began.
    body += "<form method=\"post\" action=\"/signup\">\n" + hiddenField("from", from);
    body += "<label>E-mail <input type=\"email\" name=\"email\" required value=\"" + escapeHtml(email) + "\"></label>\n";
    body += "<label>Password (at least " + std::to_string(AccountStore::kMinimumPasswordLength) +
            " characters) <input type=\"password\" name=\"password\" required></label>\n";
    body += "<label>Password again <input type=\"password\" name=\"confirm\" required></label>\n";
    body += "<button type=\"submit\">Create account</button>\n</form>\n";
    body += paragraph("New accounts start on the free plan with a monthly word quota.", "note");
    return htmlPage("Create your Quillsay account", body);
}

void showSignup(const Request& request, Response& response)
{
    respondHtml(response, 200, signupForm(parameter(request, "from"), {}, {}));
}

void signup(ServiceContext& context, const Request& request, Response& response)
{
    const std::string email = parameter(request, "email");
    const std::string password = parameter(request, "password");
    const std::string from = parameter(request, "from");
    // The passwords are compared before addUser is called, so a mismatch creates nothing.
    if (password != parameter(request, "confirm")) {
        respondHtml(response, 400, signupForm(from, email, "The two passwords differ."));
        return;
    }
    std::optional<Account> account;
    try {
        // addUser either throws InvalidAccount, whose message is shown, or returns no account when
        // the e-mail is taken (409 below).
        account = context.accounts.addUser(email, password, Plan::Free);
    } catch (const InvalidAccount& problem) {
        respondHtml(response, 400, signupForm(from, email, std::string("Not created: ") + problem.what() + "."));
        return;
    }
    if (!account) {
        respondHtml(response, 409, signupForm(from, email, "An account with this e-mail already exists."));
        return;
    }
    std::string body = paragraph("Your account " + account->email + " is ready.");
    // Only from=macosapp gets the "go back" wording; any other value gets the generic one.
    body += paragraph(from == "macosapp" ? "Go back to Quillsay and sign in with this e-mail and password."
                                         : "Sign in from the Quillsay app with this e-mail and password.");
    respondHtml(response, 201, htmlPage("Account created", body));
}

// Who a page is for, and what its forms send back to say so again.
struct PageVisitor {
    Account account;
    // This is ready-made markup that is spliced into each form of the page, either a fresh code
    // field or the accessToken field.
    std::string credential; // hidden form field(s)
};

// The account named by a one-time page code (the app of our own service opens pages with one), or
// by the accessToken query or form value; answers the page itself when none.
std::optional<PageVisitor> pageVisitor(ServiceContext& context, const Request& request, Response& response,
                                       std::string_view pageTitle)
{
    // A code takes precedence: when both a code and an accessToken are sent, the token is not
    // looked at.
    const std::string code = parameter(request, "code");
    if (!code.empty()) {
        // Redeeming spends the code. A used or expired code, or one whose user no longer exists,
        // gets the same 401.
        const std::optional<std::int64_t> userId = context.codes.redeemPageCode(code);
        std::optional<Account> account = userId ? context.accounts.findById(*userId) : std::nullopt;
        if (!account) {
            respondHtml(response, 401,
                        htmlPage(pageTitle, paragraph("This link was used already or is too old. Open the page again "
                                                      "from Quillsay.")));
            return std::nullopt;
        }
        // The code is spent: a page's forms carry a code of their own (a form's answer has none).
        std::string credential;
        // Only a GET page has forms, so only a GET gets a new code, valid for kPageFormLifetime;
        // the page that answers a POST gets no credential.
        if (request.method == "GET")
            credential = hiddenField("code", context.codes.issuePageCode(account->id, kPageFormLifetime));
        return PageVisitor{std::move(*account), std::move(credential)};
    }
    const std::string token = parameter(request, "accessToken");
    if (token.empty()) {
        respondHtml(response, 401,
                    htmlPage(pageTitle, paragraph("Open this page from the Quillsay app while signed in: the app "
                                                  "adds your access token to the address.")));
        return std::nullopt;
    }
    auto account = context.accounts.accountForToken(token);
    if (!account) {
        respondHtml(response, 401,
                    htmlPage(pageTitle, paragraph("This access token is not valid any more. Sign in to Quillsay again "
                                                  "and reopen the page from the app.")));
        return std::nullopt;
    }
    // Unlike a code, the token is not spent; the forms simply repeat it.
    return PageVisitor{std::move(*account), hiddenField("accessToken", token)};
}

// The pages' forms come from the pages themselves: a browser names their origin in the Origin
// header of every POST. One from another site names that site, and one with none cannot be told
// apart from it, so both are refused before the body is read.
bool refuseCrossSite(const Request& request, Response& response)
{
    auto lowered = [](std::string text) {
        // Origin and Host are lowercased so that they compare without regard to case.
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    };
    const std::string origin = lowered(request.get_header_value("Origin"));
    const std::string host = lowered(request.get_header_value("Host"));
    const std::size_t scheme = origin.find("://");
    if (!host.empty() && scheme != std::string::npos && origin.substr(scheme + 3) == host)
        return false;
    respondHtml(response, 403,
                htmlPage("Not accepted", paragraph("This form was not sent from this service's own page, so nothing "
                                                   "was changed. Open the page again from Quillsay.")));
    return true;
}

std::string backToApp()
{
    // The link uses the app's own URL scheme to bring the user back to it.
    return "<p><a href=\"quillsay://refresh-account\">Return to Quillsay and refresh the account</a></p>\n";
}

void showUpgrade(ServiceContext& context, const Request& request, Response& response)
{
    const auto visitor = pageVisitor(context, request, response, "Upgrade");
    if (!visitor)
        return;
    const Account* account = &visitor->account;
    std::string body = paragraph("Signed in as " + account->email + ".");
    // A Pro account is shown no form, so this page cannot switch it again.
    if (account->plan == Plan::Pro) {
        body += paragraph("Your account already has the Pro plan: no monthly word limit.");
        body += backToApp();
    } else {
        body += paragraph("The free plan allows " + std::to_string(context.options.freeWordLimit) +
                          " words a month. Pro removes the limit.");
        body += paragraph("This local service takes no payments: the button switches the plan of your local "
                          "account.", "note");
        body += "<form method=\"post\" action=\"/upgrade\">\n" + visitor->credential;
        body += "<button type=\"submit\">Switch to Pro</button>\n</form>\n";
    }
    respondHtml(response, 200, htmlPage("Upgrade", body));
}

void upgrade(ServiceContext& context, const Request& request, Response& response)
{
    const auto visitor = pageVisitor(context, request, response, "Upgrade");
    if (!visitor)
        return;
    const Account* account = &visitor->account;
    // Every visitor who passes pageVisitor is set to Pro, whatever the current plan; for a Pro
    // account, posting again changes nothing.
    context.accounts.setPlan(account->id, Plan::Pro);
    std::string body = paragraph("Your account " + account->email + " now has the Pro plan.");
    body += backToApp();
    respondHtml(response, 200, htmlPage("Upgraded", body));
}

void showDashboard(ServiceContext& context, const Request& request, Response& response)
{
    const auto visitor = pageVisitor(context, request, response, "Dashboard");
    if (!visitor)
        return;
    const Account* account = &visitor->account;
    const UsagePeriod period = monthContaining(secondsNow());
    // The current month is taken the same way as in the quota checks, so the dashboard shows the
    // count that those checks use.
    const WordCounts counts = context.accounts.wordCounts(account->id, period);
    const bool pro = account->plan == Plan::Pro;
    std::string body = "<table>\n";
    auto row = [&body](std::string_view name, std::string_view value) {
        body += "<tr><td>" + escapeHtml(name) + "</td><td>" + escapeHtml(value) + "</td></tr>\n";
    };
    row("Account", account->email);
    row("Plan", pro ? "Pro (local)" : "Free");
    // A free account sees, for example, "120 of 2000"; a Pro account sees only "120".
    row("Words this month", std::to_string(counts.period) +
                                (pro ? "" : " of " + std::to_string(context.options.freeWordLimit)));
    row("Words in total", std::to_string(counts.lifetime));
    body += "</table>\n";
    // Only Pro accounts get the cancel form.
    if (pro)
        body += "<form method=\"post\" action=\"/dashboard/cancel\">\n" + visitor->credential +
                "<button type=\"submit\">Go back to the free plan</button>\n</form>\n";
    body += "<form method=\"post\" action=\"/dashboard/sign-out-everywhere\">\n" + visitor->credential +
            "<button type=\"submit\">Sign out on every device</button>\n</form>\n";
    body += backToApp();
    respondHtml(response, 200, htmlPage("Dashboard", body));
}

void cancelSubscription(ServiceContext& context, const Request& request, Response& response)
{
    const auto visitor = pageVisitor(context, request, response, "Dashboard");
    if (!visitor)
        return;
    const Account* account = &visitor->account;
    context.accounts.setPlan(account->id, Plan::Free);
    respondHtml(response, 200,
                htmlPage("Plan changed", paragraph("Your account " + account->email + " is on the free plan again.") +
                                             backToApp()));
}

void signOutEverywhere(ServiceContext& context, const Request& request, Response& response)
{
    const auto visitor = pageVisitor(context, request, response, "Dashboard");
    if (!visitor)
        return;
    const Account* account = &visitor->account;
    // The number of ended sign-ins returned by revokeTokens is shown. Afterwards, an accessToken
    // credential held by open pages no longer signs in.
    const int revoked = context.accounts.revokeTokens(account->id);
    respondHtml(response, 200,
                htmlPage("Signed out", paragraph(std::to_string(revoked) + " sign-ins of " + account->email +
                                                 " were ended. Sign in again in Quillsay.")));
}

// The page is static and ignores the request.
void showInstallHelp(const Request&, Response& response)
{
    std::string body;
    body += "<h2>Microphone</h2>\n";
    body += paragraph("Quillsay records from the default input of your sound server (PulseAudio or PipeWire). "
                      "Choose the microphone in your desktop's sound settings, or with pavucontrol.");
    body += "<h2>Reading and typing text</h2>\n";
    body += paragraph("Quillsay reads the focused text field through the accessibility bus (AT-SPI) and pastes "
                      "with the XTest extension of your X11 session. On GNOME, turn on accessibility with: "
                      "gsettings set org.gnome.desktop.interface toolkit-accessibility true");
    body += paragraph("Qt applications also need QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in their environment.");
    body += "<h2>Shortcut</h2>\n";
    body += paragraph("Many desktops keep Alt+Space for their window menu. If Quillsay reports that its shortcut "
                      "is taken, pick another one on the Shortcut page of its settings.");
    respondHtml(response, 200, htmlPage("Installing Quillsay", body));
}

void showIndex(const Request&, Response& response)
{
    std::string body = "<ul>\n<li><a href=\"/signup?from=web\">Create an account</a></li>\n";
    body += "<li><a href=\"/install-help\">Install help</a></li>\n</ul>\n";
    // The upgrade and dashboard pages are not linked here, because they need a code or token that
    // the app supplies.
    body += paragraph("The upgrade and dashboard pages open from the Quillsay app, which signs you in to them.");
    respondHtml(response, 200, htmlPage("Quillsay", body));
}

} // namespace

void addWebRoutes(HttpListener& server, ServiceContext& context)
{
    server.Get("/", showIndex);
    server.Get("/signup", showSignup);
    // All four POST routes share these limits, and refuseCrossSite from them runs before each form
    // handler.
    const RouteLimits form{kMaxSmallBodyBytes, false, refuseCrossSite};
    // context is captured by reference, so it must outlive the listener.
    server.Post("/signup", [&context](const Request& q, Response& r) { signup(context, q, r); }, form);
    // GET routes are registered without the form limits, so a GET is never checked for Origin.
    server.Get("/upgrade", [&context](const Request& q, Response& r) { showUpgrade(context, q, r); });
    server.Post("/upgrade", [&context](const Request& q, Response& r) { upgrade(context, q, r); }, form);
    server.Get("/dashboard", [&context](const Request& q, Response& r) { showDashboard(context, q, r); });
    server.Post("/dashboard/cancel", [&context](const Request& q, Response& r) { cancelSubscription(context, q, r); },
                form);
    server.Post("/dashboard/sign-out-everywhere",
                [&context](const Request& q, Response& r) { signOutEverywhere(context, q, r); }, form);
    server.Get("/install-help", showInstallHelp);
}

ListenerSettings webListenerSettings()
{
    // The fallback keeps the status already set on the response and uses that status's reason
    // phrase as the page title.
    return {"web", [](const Request&, Response& response) {
                const std::string_view reason = reasonPhrase(response.status);
                respondHtml(response, response.status,
                            htmlPage(reason, paragraph("This page does not exist or the request was not understood.") +
                                                 "<p><a href=\"/\">Start page</a></p>"));
            }};
}

} // namespace quillsay::server
