#include "http/AnalyticsRoutes.h"

#include <nlohmann/json.hpp>

namespace quillsay::server {
namespace {

void ingest(ServiceContext& context, std::string_view kind, const httplib::Request& request, httplib::Response& response)
{
    if (refuseLargeBody(request, response))
        return;
    const auto batch = nlohmann::json::parse(request.body, nullptr, false);
    if (batch.is_discarded() || !batch.is_array()) {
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
    context.analytics.storeBatch(kind, parameter(request, "ip"), request.body, static_cast<std::int64_t>(batch.size()),
                                 accepted);
    respondText(response, 200, accepted ? "1" : "0");
}

} // namespace

void addAnalyticsRoutes(httplib::Server& server, ServiceContext& context)
{
    for (const char* kind : {"track", "people", "groups"}) {
        // The client sends the trailing slash; the path without it is accepted too.
        const std::string pattern = std::string(kAnalyticsBasePath) + "/" + kind + "/?";
        server.Post(pattern, [&context, kind](const httplib::Request& request, httplib::Response& response) {
            ingest(context, kind, request, response);
        });
    }
}

} // namespace quillsay::server
