#pragma once

#include <QString>

namespace quillsay {

// Whether the app starts with the user's session.
class LoginItem {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    virtual ~LoginItem() = default;
    virtual Status status() const = 0;
    // Each returns an empty text on success, else what went wrong.
    virtual QString registerItem() = 0;
    virtual QString unregisterItem() = 0;
};

} // namespace quillsay
