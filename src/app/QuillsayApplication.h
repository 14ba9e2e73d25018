#pragma once

#include <QApplication>
#include <QEvent>

namespace quillsay {

// The Qt application object, which is what receives the desktop's locale-change event.
class QuillsayApplication : public QApplication {
    Q_OBJECT

public:
    using QApplication::QApplication;

signals:
    void localeChanged();

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange)
            emit localeChanged();
        return QApplication::event(event);
    }
};

} // namespace quillsay
