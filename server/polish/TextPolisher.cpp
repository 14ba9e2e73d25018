/*
 * Polishes a dictation through a chat-completions server and falls back to the input text on any
 * failure. polish trims the surrounding whitespace, caps the deadline and calls rewrite. rewrite
 * picks the model through model, posts on a leased connection with one retry when a reused
 * connection has gone stale, and checks the status, the reply's shape and its plausibility. Each
 * failure throws PolishFailure, which polish logs. model caches its answer under m_modelMutex, and
 * preload can fill that cache at startup.
 */
#include "polish/TextPolisher.h"

#include "polish/PolishPlausibility.h"
#include "speech/EngineConnections.h"
#include "speech/EngineModels.h"

#include <cstdio>
#include <stdexcept>

namespace quillsay::server {
namespace {

// A chat completion of a dictation is a few kilobytes; past this the answer is no rewrite anyway.
constexpr std::size_t kMaxAnswerBytes = 256 * 1024;

struct PolishFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The order matters: a missed deadline is reported before an answer over the limit, and both
// before a transport error.
std::string why(const BoundedAnswer& answer, const std::string& origin, RequestDeadline deadline)
{
    // The client's read limit ends with the deadline too, and may fire just before the watchdog.
    if (answer.timedOut || std::chrono::steady_clock::now() >= deadline)
        return "the chat server at " + origin + " did not answer within the polishing deadline";
    if (answer.overLimit)
        return "the chat server's answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
    return "the chat server at " + origin + " cannot be reached or broke off (" + httplib::to_string(answer.error) + ")";
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

ServerEndpoint polishEndpoint(const std::string& url)
{
    return serverEndpoint(url, "/chat/completions", "--polish-url", "--polish-key-file");
}

TextPolisher::TextPolisher(PolishSettings settings)
    : m_settings(std::move(settings)),
      m_endpoint(polishEndpoint(m_settings.url))
{
    // As with the recognition engine: over https a kept connection saves the TLS handshake; over
    // http it saves next to nothing and, with a server that sends its answer in two writes
    // (cpp-httplib's, so llama.cpp's), costs a delayed acknowledgement each time.
    m_connections = std::make_unique<EngineConnections>(m_endpoint.origin, m_settings.key,
                                                        m_endpoint.origin.starts_with("https://"),
                                                        m_settings.idleConnections);
}

TextPolisher::~TextPolisher() = default;

void TextPolisher::preload()
{
    // There is nothing to ask when a model is configured or the endpoint has no model list.
    if (m_settings.model || m_endpoint.modelsPath.empty())
        return;
    try {
        // The startup lookup gets its own 10 seconds. A failure only logs; m_modelKnown stays
        // false, so the next dictation asks again.
        const std::optional<std::string> chosen = model(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        std::fprintf(stderr, "quillsay-server: the polishing model is %s\n",
                     chosen ? chosen->c_str() : "left to the chat server (it lists none)");
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quillsay-server: no polishing model chosen yet (asked again with the next dictation): %s\n",
                     failure.what());
    }
}

std::optional<std::string> TextPolisher::model(RequestDeadline deadline)
{
    if (m_settings.model)
        return m_settings.model;
    std::unique_lock lock(m_modelMutex, std::defer_lock);
    // Waiting with try_lock_until makes a request stuck behind another thread's lookup give up at
    // its own deadline.
    if (!lock.try_lock_until(deadline))
        throw PolishFailure("the chat server's model list was still being asked for at the polishing deadline");
    // Even an empty result is cached, so a server that lists no models is asked only once.
    if (m_modelKnown)
        return m_model;
    if (m_endpoint.modelsPath.empty()) {
        m_modelKnown = true;
        return m_model;
    }
    EngineConnections::Lease lease = m_connections->take();
    httplib::Request get;
    get.method = "GET";
    get.path = m_endpoint.modelsPath;
    const BoundedAnswer answer = sendBefore(lease.client(), get, deadline, kMaxAnswerBytes, timeLeft(deadline));
    if (!answer.answered) {
        // A connection that gave no answer is dropped rather than returned to the pool.
        lease.discard();
        throw PolishFailure(why(answer, m_endpoint.origin, deadline));
    }
    // A server error leaves m_modelKnown false, so the list is asked for again next time.
    if (answer.response.status >= 500)
        throw PolishFailure("the chat server's model list answered with status " + std::to_string(answer.response.status));
    // Any other status: no list, so the server takes what it has loaded.
    if (answer.response.status == 200) {
        const std::vector<std::string> listed = listedModels(answer.body);
        if (!listed.empty())
            m_model = listed.front();
    }
    m_modelKnown = true;
    return m_model;
}

std::string TextPolisher::rewrite(const PolishInput& input, RequestDeadline deadline)
{
    httplib::Request post;
    post.method = "POST";
    post.path = m_endpoint.path;
    post.headers.emplace("Content-Type", "application/json");
    // The model is looked up before the loop, so any wait for it counts against the same deadline.
    post.body = chatRequestBody(model(deadline), input);
    BoundedAnswer answer;
    for (int attempt = 0;; ++attempt) {
        EngineConnections::Lease lease = m_connections->take();
        answer = sendBefore(lease.client(), post, deadline, kMaxAnswerBytes, timeLeft(deadline));
        if (answer.answered)
            break;
        lease.discard();
        // A retry happens only once, and only when brokeOnStaleConnection judges that the failure
        // came from a reused connection that had gone stale; any other failure throws at once.
        if (attempt > 0 || !brokeOnStaleConnection(answer, lease.reused()))
            throw PolishFailure(why(answer, m_endpoint.origin, deadline));
    }
    // Any status outside 2xx is refused.
    if (answer.response.status < 200 || answer.response.status > 299)
        throw PolishFailure("the chat server answered with status " + std::to_string(answer.response.status));
    std::optional<std::string> text = chatAnswerText(answer.body);
    if (!text)
        throw PolishFailure("the chat server's answer is not a chat completion");
    const std::size_t start = text->find_first_not_of(" \t\r\n");
    const std::size_t end = text->find_last_not_of(" \t\r\n");
    *text = start == std::string::npos ? std::string() : text->substr(start, end - start + 1);
    if (const std::optional<std::string> reason = implausibility(input.text, *text))
        throw PolishFailure("the chat server's answer is not taken: " + *reason);
    return *text;
}

std::string TextPolisher::polish(const PolishInput& input, RequestDeadline notAfter)
{
    const std::size_t start = input.text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return input.text; // nothing to polish, and no time spent on it
    std::size_t end = input.text.size();
    // Stops at `start` at the latest, because a character there is not whitespace; isSpace tests
    // the same four characters as the search above.
    while (isSpace(input.text[end - 1]))
        --end;
    // The deadline is the earlier of the caller's limit and now plus the configured polishing
    // time.
    const RequestDeadline deadline = std::min(notAfter, std::chrono::steady_clock::now() + m_settings.deadline);
    PolishInput core = input;
    core.text = input.text.substr(start, end - start);
    try {
        // The original surrounding whitespace is put back: for "  hello world\n", start is 2 and
        // end is 13, so the result is "  " + the polished text + "\n".
        return input.text.substr(0, start) + rewrite(core, deadline) + input.text.substr(end);
    } catch (const std::exception& failure) {
        // Never the text itself: it is the user's.
        std::fprintf(stderr, "quillsay-server: the dictation goes unpolished: %s\n", failure.what());
        return input.text;
    }
}

} // namespace quillsay::server
