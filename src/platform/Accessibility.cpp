/*
 * Formats an AXError for logs as its number followed by its name in parentheses, as in "-25204
 * (cannotComplete)".
 */
#include "platform/Accessibility.h"

namespace quillsay {

QString describe(AXError error)
{
    // A value with no case in the switch keeps this name, so -1 gives "-1 (unknown)".
    const char* name = "unknown";
    switch (error) {
    case AXError::success: name = "success"; break;
    case AXError::failure: name = "failure"; break;
    case AXError::illegalArgument: name = "illegalArgument"; break;
    case AXError::invalidUIElement: name = "invalidUIElement"; break;
    case AXError::cannotComplete: name = "cannotComplete"; break;
    case AXError::attributeUnsupported: name = "attributeUnsupported"; break;
    case AXError::notImplemented: name = "notImplemented"; break;
    case AXError::apiDisabled: name = "apiDisabled"; break;
    case AXError::noValue: name = "noValue"; break;
    }
    return QString::number(static_cast<int>(error)) + QStringLiteral(" (") + QLatin1String(name) + QLatin1Char(')');
}

} // namespace quillsay
