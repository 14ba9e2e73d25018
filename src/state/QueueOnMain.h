#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <utility>

namespace quillsay {

// Runs work(*object) on the main thread after everything already queued there, unless the object
// is gone by then. The object is looked at only once the work is back on the main thread, where it
// is destroyed; off the main thread, pass the QPointer taken while still on it.
template <typename Object, typename Work>
void queueOnMain(QPointer<Object> weak, Work work)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, work = std::move(work)]() mutable {
            if (weak)
                work(*weak);
        },
        Qt::QueuedConnection);
}

template <typename Object, typename Work>
void queueOnMain(Object* object, Work work)
{
    queueOnMain(QPointer<Object>(object), std::move(work));
}

} // namespace quillsay
