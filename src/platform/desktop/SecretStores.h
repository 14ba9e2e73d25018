#pragma once

#include "platform/SecretStore.h"

#include <memory>

namespace quillsay::desktop {

// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret.
class SecretServiceStore final : public SecretStore {
public:
    std::optional<QString> read(const QString& key) override;
    bool store(const QString& key, const QString& secret) override;
    bool remove(const QString& key) override;

    // False after a call failed because no Secret Service could be reached.
    bool isReachable() const { return m_reachable; }

private:
    bool m_reachable = true;
};

// Secrets as files readable only by their owner, one per key, for desktops without a Secret Service.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(const QString& folder);

    std::optional<QString> read(const QString& key) override;
    bool store(const QString& key, const QString& secret) override;
    bool remove(const QString& key) override;

    QString pathForKey(const QString& key) const;
    QString folder() const { return m_folder; }

private:
    QString m_folder;
};

// Uses the Secret Service when one answers and the owner-only file otherwise, printing a warning
// the first time it has to fall back. A secret left in the file from an earlier session is still
// found, and moves into the Secret Service at its next write.
class DesktopSecretStore final : public SecretStore {
public:
    explicit DesktopSecretStore(const QString& fallbackFolder);

    std::optional<QString> read(const QString& key) override;
    bool store(const QString& key, const QString& secret) override;
    bool remove(const QString& key) override;

private:
    void warnFallback();

    SecretServiceStore m_service;
    FileSecretStore m_file;
    bool m_warned = false;
};

std::unique_ptr<SecretStore> createDesktopSecretStore();

} // namespace quillsay::desktop
