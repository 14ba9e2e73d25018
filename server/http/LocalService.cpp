/*
 * Builds and runs the whole local service from its options. Parts holds the store, the account,
 * code and analytics stores over it, the recognition engine, the context that the routes share,
 * the optional log and polisher, and three listeners. start registers routes on every listener,
 * binds each one, publishes the identity with owner-only, prints where speech and polishing go and
 * starts preload threads. stop stops the listeners and then joins those threads, and the
 * destructor calls stop.
 */
#include "http/LocalService.h"

#include "http/AnalyticsRoutes.h"
#include "http/ApiRoutes.h"
#include "http/StreamRoutes.h"
#include "http/AuthorizeRoutes.h"
#include "http/LocalIdentity.h"
#include "http/WebRoutes.h"
#include "polish/TextPolisher.h"
#include "speech/EngineModels.h"
#include "speech/OpenAiEngine.h"
#include "speech/PocketsphinxEngine.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace quillsay::server {

struct LocalService::Parts {
    // Members are initialised in declaration order, so each later initialiser reads the member
    // options, never the moved-from serverOptions; store precedes the stores built on it, and
    // recognizer precedes context.
    explicit Parts(ServerOptions serverOptions)
        : options(std::move(serverOptions)),
          store(openStore(options.database.string(), options.databaseConnections)),
          accounts(*store),
          codes(*store, std::chrono::seconds(options.codeLifetimeSeconds)),
          analytics(*store),
          recognizer(makeEngine(options)),
          context{options, accounts, codes, analytics, *recognizer, *store}
    {
        // Made after context and handed to it as plain pointers; Parts owns both, so they last as
        // long as context.
        if (!options.talkFieldsLog.empty()) {
            talkFields = std::make_unique<TalkFieldsLog>(options.talkFieldsLog);
            context.talkFields = talkFields.get();
        }
        if (!options.polish.url.empty()) {
            PolishSettings settings;
            settings.url = options.polish.url;
            settings.model = options.polish.model;
            if (!options.polish.keyFile.empty())
                settings.key = readKeyFile(options.polish.keyFile, "--polish-key-file");
            settings.deadline = std::chrono::milliseconds(options.polish.deadlineMs);
            // Two idle connections per recogniser: 3 recognisers keep up to 6.
            settings.idleConnections = 2 * options.recognizers;
            polisher = std::make_unique<TextPolisher>(std::move(settings));
            context.polisher = polisher.get();
        }
    }

    static std::unique_ptr<RecognitionEngine> makeEngine(const ServerOptions& options)
    {
        // Any engine name other than "openai" gives the Pocketsphinx engine over the model folder.
        if (options.engine.name != "openai")
            return std::make_unique<PocketsphinxEngine>(SpeechModel::inDirectory(options.modelDirectory),
                                                        options.recognizers);
        OpenAiEngineSettings settings;
        settings.url = options.engine.url;
        settings.model = options.engine.model;
        if (!options.engine.keyFile.empty())
            settings.key = readEngineKey(options.engine.keyFile);
        // "off" never sends a language, "keyboard" keeps the settings' default, and any other
        // value is sent as a fixed language.
        if (options.engine.language == "off") {
            settings.language = OpenAiEngineSettings::Language::Never;
        } else if (options.engine.language != "keyboard") {
            settings.language = OpenAiEngineSettings::Language::Fixed;
            settings.fixedLanguage = options.engine.language;
        }
        // Only "m4a" and "wav" pick a format; every other value gives Auto.
        settings.audio = options.engine.audio == "m4a"   ? OpenAiEngineSettings::Audio::M4a
                         : options.engine.audio == "wav" ? OpenAiEngineSettings::Audio::Wav
                                                         : OpenAiEngineSettings::Audio::Auto;
        settings.maxUploadBytes = options.engine.maxBytes;
        // "auto" keeps the default; "on" turns reuse on and any other value turns it off.
        if (options.engine.keepAlive != "auto")
            settings.reuseConnections = options.engine.keepAlive == "on";
        settings.parallelRequests = options.recognizers;
        return std::make_unique<OpenAiEngine>(std::move(settings));
    }

    ServerOptions options;
    std::unique_ptr<Store> store;
    AccountStore accounts;
    AuthorizationCodes codes;
    AnalyticsStore analytics;
    std::unique_ptr<RecognitionEngine> recognizer;
    ServiceContext context;
    std::unique_ptr<TalkFieldsLog> talkFields;
    std::unique_ptr<TextPolisher> polisher; // with --polish-url
    std::unique_ptr<LocalIdentity> identity; // with --owner-only

    // Declared after options, which they read; being declared after identity, context and the
    // store, they are destroyed before them.
    HttpListener api{apiListenerSettings(), options};
    HttpListener web{webListenerSettings(), options};
    HttpListener authorize{authorizeListenerSettings(), options};
    BoundPorts ports;
    // Each preload thread holds a reference into Parts, so stop joins them before Parts is
    // destroyed.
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
    // An incomplete model only warns, and only when the Pocketsphinx engine is in use; start goes
    // on.
    if (const std::string missing = SpeechModel::inDirectory(p.options.modelDirectory).missingParts();
        !missing.empty() && p.options.engine.name != "openai")
        std::fprintf(stderr, "quillsay-server: speech model incomplete (%s); /talk will answer 503\n", missing.c_str());

    addApiRoutes(p.api, p.context);
    addStreamRoute(p.api, p.context);
    addAnalyticsRoutes(p.api, p.context);
    addWebRoutes(p.web, p.context);
    addAuthorizeRoutes(p.authorize, p.context);
    // The pages are served at the API's address as well (their paths are all its own), so that
    // the one address a user gives the app reaches every part of the service.
    addWebRoutes(p.api, p.context);
    addAuthorizeRoutes(p.api, p.context);
    if (p.options.ownerOnly) {
        // localIdentityFolder throws here, before any port is bound, when XDG_RUNTIME_DIR is
        // unusable; the route is added now, but the file is written only after every listener has
        // bound.
        p.identity = std::make_unique<LocalIdentity>(localIdentityFolder());
        addLocalIdentityRoute(p.api, *p.identity);
    }

    const struct {
        HttpListener* listener;
        int requested;
        int* bound;
        const char* name;
    } listeners[] = {{&p.api, p.options.apiPort, &p.ports.api, "API"},
                     {&p.web, p.options.webPort, &p.ports.web, "web"},
                     {&p.authorize, p.options.authorizePort, &p.ports.authorize, "authorize"}};
    // Listeners bind in the order API, web, authorize; when one fails, stop() stops those already
    // started before the error is thrown.
    for (const auto& listener : listeners) {
        const auto port = listener.listener->start(p.options.address, listener.requested);
        if (!port) {
            stop();
            throw std::runtime_error(std::string("cannot listen for the ") + listener.name + " on " +
                                     p.options.address + ":" + std::to_string(listener.requested) +
                                     " (in use, or the address is not local)");
        }
        *listener.bound = *port;
    }
    // Only once the ports are this process's: a second service that cannot listen must not
    // replace the secret of the one that runs.
    if (p.identity) {
        try {
            p.identity->publish();
        } catch (const std::exception&) {
            // A failed publish also stops all three listeners, and the error goes on to the
            // caller.
            stop();
            throw;
        }
    }

    if (p.options.engine.name == "openai") {
        const EngineEndpoint endpoint = engineEndpoint(p.options.engine.url);
        // The model named is the one given, else the default when the endpoint has no models path,
        // else "from" that path.
        const std::string model = p.options.engine.model ? *p.options.engine.model
                                  : endpoint.modelsPath.empty() ? std::string(kDefaultEngineModel)
                                                                : "from " + endpoint.modelsPath;
        std::fprintf(stderr, "quillsay-server: speech goes to %s%s (model %s%s)\n", endpoint.origin.c_str(),
                     endpoint.path.c_str(), model.c_str(),
                     p.options.engine.keyFile.empty() ? ", no key" : ", with the key from --engine-key-file");
    }
    if (p.polisher) {
        const ServerEndpoint endpoint = polishEndpoint(p.options.polish.url);
        std::fprintf(stderr, "quillsay-server: dictations are polished at %s%s within %d ms%s\n", endpoint.origin.c_str(),
                     endpoint.path.c_str(), p.options.polish.deadlineMs,
                     p.options.polish.keyFile.empty() ? ", no key" : ", with the key from --polish-key-file");
        p.threads.emplace_back([&polisher = *p.polisher] { polisher.preload(); });
    }
    // The model takes a few hundred milliseconds to load: do it now, off the start-up path.
    p.threads.emplace_back([&recognizer = *p.recognizer] {
        // Caught because an exception escaping a std::thread calls std::terminate; a failed
        // preload is only reported.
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
    // Listeners stop first, then the threads are joined; clearing the vector lets a second call,
    // as from the destructor after a failed start, join nothing.
    for (HttpListener* listener : {&p.api, &p.web, &p.authorize})
        listener->stop();
    for (std::thread& thread : p.threads)
        if (thread.joinable())
            thread.join();
    p.threads.clear();
}

std::string LocalService::describe() const
{
    const Parts& p = *m_parts;
    // Before start, or after a failed one, the ports read 0.
    const std::string origin = "http://" + p.options.address + ":";
    return "api=" + origin + std::to_string(p.ports.api) + " web=" + origin + std::to_string(p.ports.web) +
           " authorize=" + origin + std::to_string(p.ports.authorize);
}

std::string LocalService::databaseLocation() const
{
    return m_parts->store->location();
}

} // namespace quillsay::server
