#include "http/LocalService.h"

#include "http/AnalyticsRoutes.h"
#include "http/ApiRoutes.h"
#include "http/AuthorizeRoutes.h"
#include "http/WebRoutes.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace quillsay::server {

struct LocalService::Parts {
    explicit Parts(ServerOptions serverOptions)
        : options(std::move(serverOptions)),
          database(prepareDatabaseFile(options.database)),
          accounts(database),
          codes(database, std::chrono::seconds(options.codeLifetimeSeconds)),
          analytics(database),
          recognizer(SpeechModel::inDirectory(options.modelDirectory), options.recognizers),
          context{options, accounts, codes, analytics, recognizer}
    {
    }

    static const std::filesystem::path& prepareDatabaseFile(const std::filesystem::path& file)
    {
        if (file.has_parent_path())
            std::filesystem::create_directories(file.parent_path());
        return file;
    }

    ServerOptions options;
    SqliteDatabase database;
    AccountStore accounts;
    AuthorizationCodes codes;
    AnalyticsStore analytics;
    SpeechRecognizer recognizer;
    ServiceContext context;

    httplib::Server api;
    httplib::Server web;
    httplib::Server authorize;
    BoundPorts ports;
    std::vector<std::thread> threads;
};

LocalService::LocalService(ServerOptions options) : m_parts(std::make_unique<Parts>(std::move(options))) {}

LocalService::~LocalService()
{
    stop();
}

BoundPorts LocalService::start()
{
    Parts& p = *m_parts;
    if (const std::string missing = SpeechModel::inDirectory(p.options.modelDirectory).missingParts(); !missing.empty())
        std::fprintf(stderr, "quillsay-server: speech model incomplete (%s); /talk will answer 503\n", missing.c_str());

    configureListener(p.api, apiListenerSettings(), p.options);
    addApiRoutes(p.api, p.context);
    addAnalyticsRoutes(p.api, p.context);
    configureListener(p.web, webListenerSettings(), p.options);
    addWebRoutes(p.web, p.context);
    configureListener(p.authorize, authorizeListenerSettings(), p.options);
    addAuthorizeRoutes(p.authorize, p.context);

    const struct {
        httplib::Server* server;
        int requested;
        int* bound;
        const char* name;
    } listeners[] = {{&p.api, p.options.apiPort, &p.ports.api, "API"},
                     {&p.web, p.options.webPort, &p.ports.web, "web"},
                     {&p.authorize, p.options.authorizePort, &p.ports.authorize, "authorize"}};
    for (const auto& listener : listeners) {
        const auto port = bindListener(*listener.server, p.options.address, listener.requested);
        if (!port)
            throw std::runtime_error(std::string("cannot listen for the ") + listener.name + " on " +
                                     p.options.address + ":" + std::to_string(listener.requested) +
                                     " (in use, or the address is not local)");
        *listener.bound = *port;
    }
    for (const auto& listener : listeners)
        p.threads.emplace_back([server = listener.server] { server->listen_after_bind(); });
    // stop() only reaches a listener that has started running, so wait for all of them.
    for (const auto& listener : listeners)
        while (!listener.server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The model takes a few hundred milliseconds to load: do it now, off the start-up path.
    p.threads.emplace_back([&recognizer = p.recognizer] {
        try {
            recognizer.preload();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quillsay-server: speech model not loaded: %s\n", error.what());
        }
    });
    return p.ports;
}

void LocalService::stop()
{
    Parts& p = *m_parts;
    for (httplib::Server* server : {&p.api, &p.web, &p.authorize})
        server->stop();
    for (std::thread& thread : p.threads)
        if (thread.joinable())
            thread.join();
    p.threads.clear();
}

std::string LocalService::describe() const
{
    const Parts& p = *m_parts;
    const std::string origin = "http://" + p.options.address + ":";
    return "api=" + origin + std::to_string(p.ports.api) + " web=" + origin + std::to_string(p.ports.web) +
           " authorize=" + origin + std::to_string(p.ports.authorize);
}

} // namespace quillsay::server
