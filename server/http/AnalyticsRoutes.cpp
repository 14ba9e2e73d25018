#include "http/AnalyticsRoutes.h"

#include "account/TextChecks.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quillsay::server {
namespace {

void ingest(ServiceContext& context, std::string_view kind, const httplib::Request& request, httplib::Response& response)
{
    // Each client address may send so many batches and bytes a minute, so nobody can fill the
    // disk through this unauthenticated route.
    const std::string& client = request.remote_addr;
    const auto wait = std::max(context.analyticsBatches.take(client, 1),
                               context.analyticsBytes.take(client, static_cast<double>(request.body.size())));
    if (wait.count() > 0) {
        response.set_header("Retry-After", std::to_string(wait.count()));
        respondText(response, 429, "0");
        return;
    }
    const std::string ip = parameter(request, "ip");
    // The body is stored as received; a JSON parse also proves it is valid UTF-8.
    const auto batch = nlohmann::json::parse(request.body, nullptr, false);
    if (batch.is_discarded() || !batch.is_array() || !isCleanText(ip)) {
        respondText(response, 400, "0");
        return;
    }
    const ServerOptions::AnalyticsFailure& failure = context.options.analytics;
    const std::int64_t seen = context.analyticsBatchesSeen.fetch_add(1);
    if (failure.status != 0 && (!failure.count || seen < *failure.count)) {
        if (failure.retryAfter)
            response.set_header("Retry-After", std::to_string(*failure.retryAfter));
        respondText(response, failure.status, "0");
        return;
    }
    const bool accepted = !failure.rejectItems;
    context.analytics.storeBatch(kind, ip, request.body, static_cast<std::int64_t>(batch.size()),
                                 accepted);
    respondText(response, 200, accepted ? "1" : "0");
}

} // namespace

void addAnalyticsRoutes(HttpListener& server, ServiceContext& context)
{
    for (const char* kind : {"track", "people", "groups"}) {
        // The client sends the trailing slash; the path without it is accepted too.
        const std::string path = std::string(kAnalyticsBasePath) + "/" + kind;
        const auto handler = [&context, kind](const httplib::Request& request, httplib::Response& response) {
            ingest(context, kind, request, response);
        };
        server.Post(path + "/", handler);
        server.Post(path, handler);
    }
}

} // namespace quillsay::server
