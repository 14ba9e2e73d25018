#pragma once

#include "platform/LoginItem.h"

namespace quillsay::desktop {

// Launch at login through the desktop's autostart folder: an entry "quillsay.desktop" in
// $XDG_CONFIG_HOME/autostart that starts the executable Quillsay runs from.
class AutostartLoginItem final : public LoginItem {
public:
    // The entry lives at entryPath and starts executablePath; by default the autostart folder's
    // "quillsay.desktop" and this process's own executable.
    AutostartLoginItem();
    AutostartLoginItem(QString entryPath, QString executablePath);

    static QString defaultEntryPath();

    // enabled when the entry exists, is not hidden (Hidden=true is how desktops switch an
    // autostart entry off) and starts this executable; otherwise notRegistered.
    Status status() const override;
    // Writes the entry atomically, replacing a hidden one or one that starts another program.
    QString registerItem() override;
    QString unregisterItem() override;

    QString entryPath() const { return m_entryPath; }

private:
    QString m_entryPath;
    QString m_executablePath;
};

// The Exec value that starts program with no arguments, quoted and escaped by the desktop entry rules.
QString desktopEntryExec(const QString& program);

} // namespace quillsay::desktop
