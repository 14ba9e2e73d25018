/*
 * Maps the app's design symbol names to freedesktop theme icon names and loads them through
 * QIcon's theme lookup, optionally recoloured. symbolIcon first makes sure a theme and a fallback
 * theme are set and that the system data folders are searched, and only then looks the name up.
 * The coloured overload builds on the plain one and repaints several sizes in a single colour.
 */
#include "views/Icons.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>

namespace quillsay {

// Unknown symbols give an empty name, for which QIcon::fromTheme returns a null icon. Several
// symbols share one theme icon, for example both clock symbols and both refresh arrows.
QString themeIconName(const QString& symbolName)
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("mic"), QStringLiteral("audio-input-microphone-symbolic")},
        {QStringLiteral("note.text"), QStringLiteral("text-x-generic-symbolic")},
        {QStringLiteral("envelope"), QStringLiteral("mail-unread-symbolic")},
        {QStringLiteral("text.bubble"), QStringLiteral("chat-message-new-symbolic")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("view-refresh-symbolic")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("window-close-symbolic")},
        {QStringLiteral("text.insert"), QStringLiteral("insert-text-symbolic")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy-symbolic")},
        {QStringLiteral("checkmark"), QStringLiteral("object-select-symbolic")},
        {QStringLiteral("stop.circle.fill"), QStringLiteral("media-playback-stop-symbolic")},
        {QStringLiteral("record.circle"), QStringLiteral("media-record-symbolic")},
        {QStringLiteral("arrow.left.arrow.right"), QStringLiteral("media-playlist-shuffle-symbolic")},
        // The settings window and the sign-in view.
        {QStringLiteral("person.circle"), QStringLiteral("avatar-default-symbolic")},
        {QStringLiteral("person.circle.fill"), QStringLiteral("avatar-default-symbolic")},
        {QStringLiteral("gear"), QStringLiteral("emblem-system-symbolic")},
        {QStringLiteral("text.badge.star"), QStringLiteral("format-text-rich-symbolic")},
        {QStringLiteral("lock"), QStringLiteral("changes-prevent-symbolic")},
        {QStringLiteral("keyboard"), QStringLiteral("input-keyboard-symbolic")},
        {QStringLiteral("text.book.closed"), QStringLiteral("accessories-dictionary-symbolic")},
        {QStringLiteral("clock"), QStringLiteral("document-open-recent-symbolic")},
        {QStringLiteral("clock.fill"), QStringLiteral("document-open-recent-symbolic")},
        {QStringLiteral("chart.bar.fill"), QStringLiteral("network-cellular-signal-excellent-symbolic")},
        {QStringLiteral("star.circle.fill"), QStringLiteral("starred-symbolic")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh-symbolic")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-ok-symbolic")},
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("dialog-warning-symbolic")},
        {QStringLiteral("questionmark.circle.fill"), QStringLiteral("dialog-question-symbolic")},
        {QStringLiteral("lock.shield"), QStringLiteral("security-high-symbolic")},
        {QStringLiteral("trash"), QStringLiteral("user-trash-symbolic")},
        {QStringLiteral("link.circle.fill"), QStringLiteral("insert-link-symbolic")},
        {QStringLiteral("progress"), QStringLiteral("process-working-symbolic")},
    };
    return names.value(symbolName);
}

// Checks the fallback theme on every call, so a fallback set elsewhere to anything other than
// hicolor is kept. The search-path set-up runs only once per process.
QIcon symbolIcon(const QString& symbolName)
{
    // Outside a full desktop Qt may have no icon theme at all; Adwaita comes with GTK.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    // Some platform plugins (offscreen, minimal) look for themes in Qt's resources only.
    static const bool searchesDataFolders = [] {
        // The static initialiser runs this lambda once. It appends each GenericDataLocation
        // folder's icons subfolder unless already present, so existing paths keep their priority.
        QStringList paths = QIcon::themeSearchPaths();
        for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
            const QString icons = folder + QStringLiteral("/icons");
            if (!paths.contains(icons))
                paths << icons;
        }
        QIcon::setThemeSearchPaths(paths);
        // Without a theme of its own the fallback is never consulted.
        if (QIcon::themeName().isEmpty())
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    // The flag exists only to trigger the one-time set-up and is never read.
    Q_UNUSED(searchesDataFolders);
    return QIcon::fromTheme(themeIconName(symbolName));
}

// Returns the null icon unchanged when the symbol has no theme icon, so callers can test isNull on
// either overload.
QIcon symbolIcon(const QString& symbolName, const QColor& color)
{
    const QIcon plain = symbolIcon(symbolName);
    if (plain.isNull())
        return plain;
    QIcon tinted;
    // Renders fixed sizes from 12 to 48 pixels, so QIcon has a tinted pixmap to choose from at
    // each of those sizes.
    for (int size : {12, 16, 24, 32, 48}) {
        QPixmap pixmap = plain.pixmap(size, size);
        QPainter painter(&pixmap);
        // SourceIn keeps each pixel's alpha from the icon and takes its colour from the fill, so
        // the shape stays the same and only its colour changes.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        painter.end();
        tinted.addPixmap(pixmap);
    }
    return tinted;
}

} // namespace quillsay
