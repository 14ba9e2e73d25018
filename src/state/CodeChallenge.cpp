/*
 * Computes a PKCE S256 code challenge: the SHA-256 digest of the verifier's bytes, encoded in
 * base64url with trailing '=' padding removed.
 */
#include "state/CodeChallenge.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace quillsay::pkce {

std::string generateCodeChallenge(std::string_view verifier)
{
    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(verifier.data(), qsizetype(verifier.size())),
                                                       QCryptographicHash::Sha256);
    return digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

} // namespace quillsay::pkce
