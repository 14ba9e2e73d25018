#pragma once

#include "http/ServerOptions.h"

#include <memory>
#include <string>

namespace quillsay::server {

struct BoundPorts {
    int api = 0;
    int web = 0;
    int authorize = 0;
};

// The running service: the database, the recogniser and the three listeners.
class LocalService {
public:
    explicit LocalService(ServerOptions options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Binds all three listeners and starts serving; throws std::runtime_error when a port cannot
    // be bound. The speech model loads in the background meanwhile.
    BoundPorts start();
    // Stops accepting, lets running requests finish and joins every thread.
    void stop();

    // "api=http://ADDR:PORT web=... authorize=..." for the start-up line.
    std::string describe() const;
    // The store's location fit to print: a PostgreSQL URL without its password.
    std::string databaseLocation() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace quillsay::server
