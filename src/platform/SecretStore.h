#pragma once

#include <QString>

#include <optional>

namespace quillsay {

// Keeps secrets (the access token) out of the settings file and out of logs.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual std::optional<QString> read(const QString& key) = 0;
    virtual bool store(const QString& key, const QString& secret) = 0;
    virtual bool remove(const QString& key) = 0;
};

} // namespace quillsay
