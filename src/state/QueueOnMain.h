#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <thread>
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

// Runs ask() on a thread of its own and hands what it returns to answer(*object, result) on the
// main thread, unless the object is gone by then. For calls that may never come back (a keyring
// waiting for an unlock): the thread is not one of the shared pool, so it holds up no other work,
// and nothing ever waits for it.
template <typename Object, typename Ask, typename Answer>
void askOffMain(Object* object, Ask ask, Answer answer)
{
    std::thread([weak = QPointer<Object>(object), ask = std::move(ask), answer = std::move(answer)]() mutable {
        auto result = ask();
        queueOnMain(weak, [result = std::move(result), answer = std::move(answer)](Object& self) mutable {
            answer(self, std::move(result));
        });
    }).detach();
}

} // namespace quillsay
