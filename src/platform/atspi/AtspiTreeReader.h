#pragma once

#include "platform/Accessibility.h"

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>

struct _GDBusConnection;

namespace quillsay::atspi {

// Reads the text of a whole subtree over the accessibility bus in bulk. libatspi asks one thing at
// a time and waits for each answer, so a window of thousands of elements costs thousands of round
// trips; here the questions about many elements go out together on a connection of our own and
// their answers are taken as they come, each answer sending the questions it makes possible. The elements it gives answer "AXValue",
// "AXDescription", "AXTitle" and "AXChildren" from memory, with the same meaning as the live
// elements of AtspiAccessibility (password text is never asked for).
class AtspiTreeReader {
public:
    explicit AtspiTreeReader(int callTimeoutMs) : m_callTimeoutMs(callTimeoutMs) {}
    ~AtspiTreeReader();
    AtspiTreeReader(const AtspiTreeReader&) = delete;
    AtspiTreeReader& operator=(const AtspiTreeReader&) = delete;

    // The subtree under the accessible at path of the application with busName, as far as bounds
    // allow; none when the accessibility bus cannot be reached. An application that answers nothing
    // for the time-out ends the read (it is busy or hung) with what was read before; an
    // application that answers nothing gives an element without text. Any thread.
    AccessibleRef read(const QString& busName, const QString& path, AXTreeBounds& bounds);

private:
    _GDBusConnection* connection();
    // Whether the application with busName answers GetAll on its elements (remembered per application).
    bool answersGetAll(_GDBusConnection* bus, const QString& busName);

    int m_callTimeoutMs;
    std::mutex m_mutex;
    _GDBusConnection* m_connection = nullptr;
    QHash<QString, bool> m_answersGetAll;
};

} // namespace quillsay::atspi
