#pragma once

// Whether what answers on the port of the service on this computer is this user's own service.
// The service keeps a fresh secret in $XDG_RUNTIME_DIR/quillsay-server/identity, a file only its
// user can read, and answers a challenge with the challenge's HMAC-SHA256 under it. Another user's
// program on the same port, whatever address it listens on, cannot read the file and cannot answer.

#include "platform/HttpSession.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace quillsay::desktop {

// Where the service keeps the secret.
QString localServiceIdentityFile();

// The secret, read only from a file of this user that nobody else may read, in a folder of this
// user that nobody else may enter; none otherwise.
std::optional<QByteArray> readLocalServiceSecret();

// Sends a fresh challenge to serviceBase + "/local/identity" through the session; the completion
// (on the main thread) gets true only for the right answer. Nothing else is sent.
void proveLocalService(HttpSession& http, const QUrl& serviceBase, std::function<void(bool proven)> completion);

// What to tell the user when the program on the port did not prove itself: whose it is when the
// kernel's socket tables say (IPv4 and IPv6, any listening address).
QString unprovenLocalServiceProblem(int port);

} // namespace quillsay::desktop
