// A Qt window for the context and paste tests: a focused QLineEdit (or QPlainTextEdit, or a
// password QLineEdit), optional filler labels in nested groups, and a command channel on stdin:
//   value            prints "value:" + the edit's text, JSON-quoted
//   keys             prints "keys:" + the key chords the window received, comma separated
//   clip TEXT FILE   owns the clipboard with TEXT as text/plain and FILE's bytes as image/png
//   caret N          moves the cursor to N
// It prints "ready WINDOW-ID" once the edit has the keyboard focus. Options: --kind line|plain|password,
// --text TEXT (\n is a line break), --repeat N (the text N times), --labels N, --depth N (labels N groups deep),
// --edit-position first|last (the edit before or after the labels).
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

class KeyRecorder : public QObject {
public:
    QStringList chords;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Each press is seen on its way through the window and again at the focused widget.
        if (event->type() == QEvent::KeyPress && watched == QApplication::focusWidget()) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (!key->isAutoRepeat() && key->key() != Qt::Key_Control && key->key() != Qt::Key_Shift &&
                key->key() != Qt::Key_Alt && key->key() != Qt::Key_Meta)
                chords << QKeySequence(key->keyCombination()).toString();
        }
        return QObject::eventFilter(watched, event);
    }
};

void say(const QString& line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QString kind = QStringLiteral("line");
    QString text;
    int labels = 0;
    int depth = 0;
    int repeat = 1;
    bool editLast = false;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--kind"))
            kind = args[i + 1];
        else if (args[i] == QLatin1String("--text"))
            text = args[i + 1];
        else if (args[i] == QLatin1String("--labels"))
            labels = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--depth"))
            depth = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--edit-position"))
            editLast = args[i + 1] == QLatin1String("last");
        else if (args[i] == QLatin1String("--repeat"))
            repeat = args[i + 1].toInt();
    }

    text = text.replace(QStringLiteral("\\n"), QStringLiteral("\n")).repeated(repeat);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Quillsay text fixture"));
    auto* layout = new QVBoxLayout(&window);
    QWidget* edit = nullptr;
    QLineEdit* line = nullptr;
    QPlainTextEdit* plain = nullptr;
    if (kind == QLatin1String("plain")) {
        plain = new QPlainTextEdit(text);
        edit = plain;
    } else {
        line = new QLineEdit(text);
        if (kind == QLatin1String("password"))
            line->setEchoMode(QLineEdit::Password);
        edit = line;
    }
    if (!editLast)
        layout->addWidget(edit);

    // Filler: labels spread over a chain of nested groups.
    QWidget* parent = &window;
    QVBoxLayout* parentLayout = layout;
    for (int level = 0; level < depth; ++level) {
        auto* group = new QWidget(parent);
        auto* groupLayout = new QVBoxLayout(group);
        groupLayout->setContentsMargins(0, 0, 0, 0);
        parentLayout->addWidget(group);
        parent = group;
        parentLayout = groupLayout;
    }
    for (int i = 0; i < labels; ++i)
        parentLayout->addWidget(new QLabel(QStringLiteral("label %1").arg(i)));

    if (editLast)
        layout->addWidget(edit);

    KeyRecorder recorder;
    app.installEventFilter(&recorder);

    auto value = [&] {
        return line ? line->text() : plain->toPlainText();
    };

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, int(got));
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            const QStringList parts = command.split(QLatin1Char(' '));
            if (parts[0] == QLatin1String("value")) {
                say(QStringLiteral("value:") +
                    QString::fromUtf8(QJsonDocument(QJsonArray{value()}).toJson(QJsonDocument::Compact)));
            } else if (parts[0] == QLatin1String("keys")) {
                say(QStringLiteral("keys:") + recorder.chords.join(QLatin1Char(',')));
            } else if (parts[0] == QLatin1String("clip") && parts.size() >= 3) {
                QFile image(parts[2]);
                image.open(QIODevice::ReadOnly);
                auto* data = new QMimeData;
                data->setText(parts[1]);
                data->setData(QStringLiteral("image/png"), image.readAll());
                QGuiApplication::clipboard()->setMimeData(data);
                say(QStringLiteral("clip:ok"));
            } else if (parts[0] == QLatin1String("caret") && parts.size() >= 2) {
                if (line)
                    line->setCursorPosition(parts[1].toInt());
                say(QStringLiteral("caret:ok"));
            }
        }
    });

    window.resize(400, 300);
    window.show();
    window.activateWindow();
    edit->setFocus();
    QTimer ready;
    ready.setInterval(20);
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (edit->hasFocus() && window.isActiveWindow()) {
            ready.stop();
            if (line)
                line->deselect();
            say(QStringLiteral("ready %1").arg(window.winId()));
        }
    });
    ready.start();
    return app.exec();
}
