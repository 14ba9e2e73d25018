#pragma once

#include <QObject>

namespace quillsay {

// The update command: whether a check can run now, and the check itself, which tells the user
// whether a newer Quillsay exists.
class Updater : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;

signals:
    void canCheckForUpdatesChanged(bool canCheck);
};

} // namespace quillsay
