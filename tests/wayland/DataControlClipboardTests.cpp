// The Wayland clipboard backend against a real headless compositor
// (scripts/desktop-session --wayland=kwin|sway|mutter), judged by other clients: wl-copy and
// wl-paste, X11 applications on XWayland (xclip), wayland-info, and a small client of the test's own.
#include "platform/wayland/DataControlClipboard.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using quillsay::ClipboardSnapshot;
using quillsay::wayland::DataControlClipboard;
using namespace std::chrono_literals;

namespace {

struct Output {
    int exitCode = -1;
    QByteArray out;
};

// A tool that runs past ten seconds is killed and yields the default Output, exit code -1 with no
// output. A crash also reports -1, so callers compare only against 0.
Output runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    Output result;
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    return result;
}

QSet<QString> offeredTypes();

// What another application pastes: the bytes of one type, or nothing when the clipboard is empty.
std::optional<QByteArray> paste(const QString& type = {})
{
    // An empty list of types returns nullopt before wl-paste is started, so an empty clipboard
    // never reaches it.
    if (offeredTypes().isEmpty())
        return std::nullopt;
    // --no-newline keeps wl-paste from appending a newline, so the bytes compare exactly with what
    // was set. Without --type, wl-paste chooses the type itself.
    QStringList arguments{QStringLiteral("--no-newline")};
    if (!type.isEmpty())
        arguments << QStringLiteral("--type") << type;
    const Output output = runTool(QStringLiteral("wl-paste"), arguments);
    if (output.exitCode != 0)
        return std::nullopt;
    return output.out;
}

// wl-paste would wait for ever on an empty clipboard under KWin: the test's own client lists instead.
QSet<QString> offeredTypes()
{
    // A failing helper, such as one finding no data-control protocol or running out of time, gives
    // an empty set, the same as an empty clipboard.
    const Output output = runTool(QStringLiteral(QUILLSAY_CLIPBOARD_OWNER), {QStringLiteral("--types")});
    QSet<QString> types;
    if (output.exitCode == 0) {
        // The helper prints one type a line, and the empty piece after the final newline is
        // skipped.
        for (const QByteArray& line : output.out.split('\n')) {
            if (!line.isEmpty())
                types.insert(QString::fromUtf8(line));
        }
    }
    return types;
}

// Polls every 20 ms for up to ten seconds, then checks once more after the deadline, so a
// condition that turns true during the last sleep still counts.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// wl-copy in the foreground: it holds the clipboard until another client takes it.
class Copier {
public:
    explicit Copier(const QStringList& arguments)
    {
        // --foreground keeps wl-copy in this child process instead of forking, so the destructor
        // and freeze() reach the process that actually owns the selection.
        m_process.start(QStringLiteral("wl-copy"), QStringList{QStringLiteral("--foreground")} + arguments);
        m_process.waitForStarted();
    }
    ~Copier()
    {
        // wl-copy leaves by itself once another client takes the clipboard, and then there is
        // nothing to stop.
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.kill();
        m_process.waitForFinished();
    }
    // SIGSTOP leaves wl-copy owning the selection while it answers no request, which is how the
    // frozen-owner test gets an owner that never answers.
    void freeze() { ::kill(pid_t(m_process.processId()), SIGSTOP); }

private:
    QProcess m_process;
};

// The test's own owner of several types at once (see ClipboardOwnerClient.cpp).
class Owner {
public:
    explicit Owner(const QStringList& typeFiles)
    {
        m_process.start(QStringLiteral(QUILLSAY_CLIPBOARD_OWNER), typeFiles);
        // Ready only when the helper's first line within ten seconds is exactly "ready", which it
        // prints after setting its selection. Otherwise tests print errors() to show why.
        m_ready = m_process.waitForReadyRead(10000) && m_process.readLine().trimmed() == "ready";
    }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }
    ~Owner()
    {
        // Killed unconditionally, because the helper otherwise serves requests until another
        // client takes the clipboard.
        m_process.kill();
        m_process.waitForFinished();
    }
    bool ready() const { return m_ready; }

private:
    QProcess m_process;
    bool m_ready = false;
};

// Random pixels keep PNG from compressing much, which is what lets the tests assert sizes above a
// pipe's buffer, 256 KiB for a 400-point side and 1 MiB for 600.
QByteArray noisePng(int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    auto* random = QRandomGenerator::global();
    for (int y = 0; y < side; ++y) {
        // Format_RGB32 stores one 32-bit QRgb per pixel, so each scan line can be filled as an
        // array of random words.
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = random->generate();
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Compared type by type, with sizes: a dump of a whole image says nothing.
void expectSameFormats(const std::vector<std::pair<QString, QByteArray>>& got,
                       const std::vector<std::pair<QString, QByteArray>>& expected)
{
    // ASSERT stops before indexing when the counts differ, since the loop indexes both vectors by
    // the same i.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first);
        EXPECT_EQ(got[i].second.size(), expected[i].second.size()) << expected[i].first.toStdString();
        // EXPECT_TRUE on == keeps a failure from printing both byte arrays; the size line above
        // already reports the lengths.
        EXPECT_TRUE(got[i].second == expected[i].second) << "the bytes of " << expected[i].first.toStdString() << " differ";
    }
}

// The tests search this listing for quoted interface names such as 'wl_seat'.
QString interfacesSeenByWaylandInfo()
{
    return QString::fromUtf8(runTool(QStringLiteral("wayland-info"), {}).out);
}

class ScopedEnvironment {
public:
    // A null value unsets the variable, while an empty but non-null one sets it empty. m_old and
    // m_had are read in the initialiser list, before the body changes the variable, and the
    // destructor puts back that value or unsets it.
    ScopedEnvironment(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace

// ---- The availability probe ----

TEST(DataControlProbe, NamesTheProtocolTheCompositorOffers)
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        GTEST_SKIP() << "needs a compositor (scripts/desktop-session --wayland=...)";
    const QString globals = interfacesSeenByWaylandInfo();
    // Without wl_seat in the listing, wayland-info did not connect, and an empty expectation would
    // wrongly pass against an unreachable compositor.
    ASSERT_TRUE(globals.contains(QStringLiteral("'wl_seat'"))) << "wayland-info did not reach the compositor";
    QString expected;
    // ext is checked first, so when both managers are offered the probe is expected to name ext.
    // When neither is offered, expected stays empty.
    if (globals.contains(QStringLiteral("'ext_data_control_manager_v1'")))
        expected = DataControlClipboard::extProtocol;
    else if (globals.contains(QStringLiteral("'zwlr_data_control_manager_v1'")))
        expected = DataControlClipboard::wlrProtocol;

    EXPECT_EQ(DataControlClipboard::availableProtocol(), expected);
    DataControlClipboard clipboard;
    EXPECT_EQ(clipboard.isAvailable(), !expected.isEmpty());
    EXPECT_EQ(clipboard.protocol(), expected);
}

TEST(DataControlProbe, SaysNothingWithoutAnAnsweringCompositor)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A socket that accepts connections and never answers: a hung compositor.
    const QByteArray silent = QDir(folder.path()).filePath(QStringLiteral("silent")).toUtf8();
    // The socket listens but never accepts. Connections still complete into the backlog of 4 and
    // then receive no bytes, which the probe sees as a compositor that never answers.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size − 1 bytes keeps the last byte of the zeroed address as the string's
    // terminator.
    std::strncpy(address.sun_path, silent.constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    // The first case's null QByteArray makes ScopedEnvironment unset WAYLAND_DISPLAY rather than
    // set it empty.
    const struct {
        const char* what;
        QByteArray display;
    } cases[] = {
        {"no WAYLAND_DISPLAY", QByteArray()},
        {"no such socket", QDir(folder.path()).filePath(QStringLiteral("absent")).toUtf8()},
        {"a compositor that never answers", silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnvironment display("WAYLAND_DISPLAY", c.display);
        EXPECT_EQ(DataControlClipboard::availableProtocol(), QString());
        DataControlClipboard::Options options;
        // The short limit keeps the silent-socket case to about 200 ms. Every call below must
        // still report failure or nothing.
        options.connectTimeout = 200ms;
        DataControlClipboard clipboard(options);
        EXPECT_FALSE(clipboard.isAvailable());
        EXPECT_FALSE(clipboard.setString(QStringLiteral("nowhere")));
        EXPECT_EQ(clipboard.string(), std::nullopt);
    }
    ::close(listener);
}

// ---- The clipboard, where a compositor offers data control ----

class DataControlClipboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (DataControlClipboard::availableProtocol().isEmpty())
            GTEST_SKIP() << "the compositor offers no data-control protocol";
        // Each test starts from an empty clipboard: wl-copy --clear empties it, and eventually()
        // waits until no type is listed. Only then is the clipboard under test created.
        ASSERT_EQ(runTool(QStringLiteral("wl-copy"), {QStringLiteral("--clear")}).exitCode, 0);
        ASSERT_TRUE(eventually([] { return !paste(); }));
        clipboard = std::make_unique<DataControlClipboard>(options);
        ASSERT_TRUE(clipboard->isAvailable());
    }

    // Kept as a member so a test can change timeouts and build a new clipboard with them, as the
    // frozen-owner test does.
    DataControlClipboard::Options options;
    std::unique_ptr<DataControlClipboard> clipboard;
};

TEST_F(DataControlClipboardTest, OtherApplicationsPasteTheTextInEveryTextType)
{
    const QString text = QStringLiteral("Grüße aus Köln – 2×3 ✓\nzweite Zeile");
    // STRING is expected in Latin-1, so its case uses text whose characters all exist in Latin-1.
    // The other text includes characters Latin-1 lacks, and a newline.
    const QString latin1 = QStringLiteral("Grüße, café");
    const struct {
        QString type;
        QString set;
        QByteArray expected;
    } cases[] = {
        {QStringLiteral("text/plain;charset=utf-8"), text, text.toUtf8()},
        {QStringLiteral("text/plain"), text, text.toUtf8()},
        {QStringLiteral("UTF8_STRING"), text, text.toUtf8()},
        {QStringLiteral("TEXT"), text, text.toUtf8()},
        {QStringLiteral("STRING"), latin1, QByteArray("Gr\xfc\xdf" "e, caf\xe9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        ASSERT_TRUE(clipboard->setString(c.set));
        EXPECT_EQ(paste(c.type), c.expected);
    }
    // All five text types are offered at once, not only the last one asked for.
    EXPECT_EQ(offeredTypes(), (QSet<QString>{QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"),
                                             QStringLiteral("UTF8_STRING"), QStringLiteral("TEXT"),
                                             QStringLiteral("STRING")}));
}

TEST_F(DataControlClipboardTest, TransientTextAsksClipboardManagersNotToKeepIt)
{
    ASSERT_TRUE(clipboard->setTransientString(QStringLiteral("dictated words")));
    EXPECT_EQ(paste(), QByteArray("dictated words"));
    EXPECT_TRUE(offeredTypes().contains(QStringLiteral("x-kde-passwordManagerHint")));
    // The hint type is offered next to the text, and its content is the word "secret".
    EXPECT_EQ(paste(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    // The clipboard also reads its own transient text back.
    EXPECT_EQ(clipboard->string(), QStringLiteral("dictated words"));
}

TEST_F(DataControlClipboardTest, ReadsWhatAnotherApplicationCopied)
{
    const struct {
        const char* what;
        QStringList arguments;
        QString expected;
    } cases[] = {
        {"wl-copy's text types", {QStringLiteral("Straße ✓ from another app")}, QStringLiteral("Straße ✓ from another app")},
        {"text/plain only", {QStringLiteral("--type"), QStringLiteral("text/plain"), QStringLiteral("plain ünïcode")},
         QStringLiteral("plain ünïcode")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The count is read again for each case, because the previous copier leaving also changes
        // it.
        const std::uint64_t before = clipboard->changeCount();
        Copier copier(c.arguments);
        ASSERT_TRUE(eventually([&] { return clipboard->changeCount() != before; }))
            << "the copy of another application went unnoticed";
        // The previous case's copier leaving empties the clipboard, a change that may come first.
        EXPECT_TRUE(eventually([&] { return clipboard->string() == c.expected; }))
            << clipboard->string().value_or(QStringLiteral("nothing")).toStdString();
    }
}

TEST_F(DataControlClipboardTest, EveryChangeOfHandsIsCounted)
{
    const std::uint64_t start = clipboard->changeCount();
    ASSERT_TRUE(clipboard->setString(QStringLiteral("ours")));
    const std::uint64_t afterOurs = clipboard->changeCount();
    // Our own setString counts as a change, as do another client's copy and clearContents().
    EXPECT_GT(afterOurs, start);
    Copier copier({QStringLiteral("theirs")});
    EXPECT_TRUE(eventually([&] { return clipboard->changeCount() > afterOurs; }));
    const std::uint64_t afterTheirs = clipboard->changeCount();
    clipboard->clearContents();
    EXPECT_GT(clipboard->changeCount(), afterTheirs);
}

TEST_F(DataControlClipboardTest, ClearedClipboardIsEmptyForEveryone)
{
    ASSERT_TRUE(clipboard->setString(QStringLiteral("soon gone")));
    ASSERT_EQ(paste(), QByteArray("soon gone"));
    clipboard->clearContents();
    EXPECT_EQ(paste(), std::nullopt);
    EXPECT_EQ(clipboard->string(), std::nullopt);
    const ClipboardSnapshot snapshot = clipboard->snapshot();
    EXPECT_TRUE(snapshot.isEmpty());
    // An empty clipboard still gives a complete snapshot; complete is false only when an owner
    // failed to answer.
    EXPECT_TRUE(snapshot.complete);
}

TEST_F(DataControlClipboardTest, SnapshotOfAnotherOwnerIsPutBackByteForByte)
{
    // Larger than a pipe's buffer, so both directions must stream.
    const QByteArray png = noisePng(400);
    ASSERT_GT(png.size(), 256 * 1024);
    const QByteArray html = QByteArrayLiteral("<p>Grüße <b>bold</b></p>");
    const QByteArray text = QByteArrayLiteral("Grüße bold");
    QTemporaryDir folder;
    // Each file is named after the hex of its type, because types such as text/plain;charset=utf-8
    // contain a slash.
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(QDir(folder.path()).filePath(QString::fromLatin1(name)));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    };
    const std::vector<std::pair<QString, QByteArray>> offered = {
        {QStringLiteral("image/png"), png},
        {QStringLiteral("text/html"), html},
        {QStringLiteral("text/plain;charset=utf-8"), text},
    };
    QStringList arguments;
    for (const auto& [type, bytes] : offered)
        arguments << type + QLatin1Char('=') + write(type.toLatin1().toHex().constData(), bytes);

    ClipboardSnapshot snapshot;
    {
        // The owner lives only in this block. restore() below runs after it was killed, so the
        // bytes must come from the snapshot alone.
        Owner owner(arguments);
        ASSERT_TRUE(owner.ready()) << owner.errors().toStdString();
        // A successful paste of text/html from another client shows that the owner's selection has
        // reached the compositor.
        ASSERT_TRUE(eventually([] { return paste(QStringLiteral("text/html")).has_value(); }));
        snapshot = clipboard->snapshot();
        EXPECT_TRUE(snapshot.complete);
        expectSameFormats(snapshot.formats, offered);

        // The dictation passes through the clipboard, and the owner sees its selection taken.
        ASSERT_TRUE(clipboard->setTransientString(QStringLiteral("dictated")));
        EXPECT_EQ(paste(), QByteArray("dictated"));
    }
    // restore() is given a snapshot whose original owner is gone, and must serve all three types
    // itself, including the image larger than a pipe's buffer.
    ASSERT_TRUE(clipboard->restore(snapshot));
    EXPECT_EQ(offeredTypes(), (QSet<QString>{QStringLiteral("image/png"), QStringLiteral("text/html"),
                                             QStringLiteral("text/plain;charset=utf-8")}));
    for (const auto& [type, bytes] : offered) {
        SCOPED_TRACE(type.toStdString());
        const auto pasted = paste(type);
        ASSERT_TRUE(pasted.has_value());
        EXPECT_EQ(pasted->size(), bytes.size());
        EXPECT_TRUE(*pasted == bytes) << "the bytes differ";
    }
}

TEST_F(DataControlClipboardTest, SnapshotTakenWhileTheClipboardChangesHandsHoldsTheNewContents)
{
    QTemporaryDir folder;
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(QDir(folder.path()).filePath(QString::fromLatin1(name)));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    };
    const std::vector<std::pair<QString, QByteArray>> newer = {
        {QStringLiteral("text/html"), QByteArrayLiteral("<i>newer</i>")},
        {QStringLiteral("text/plain;charset=utf-8"), QByteArrayLiteral("newer")},
    };
    const std::uint64_t before = clipboard->changeCount();
    // The first type asked for makes the owner copy something else before it answers.
    Owner owner({QStringLiteral("text/plain;charset=utf-8=") + write("old-text", "older"),
                 QStringLiteral("text/html=") + write("old-html", "<i>older</i>"), QStringLiteral("--then"),
                 QStringLiteral("text/html=") + write("new-html", newer[0].second),
                 QStringLiteral("text/plain;charset=utf-8=") + write("new-text", newer[1].second)});
    ASSERT_TRUE(owner.ready()) << owner.errors().toStdString();
    ASSERT_TRUE(eventually([&] { return clipboard->changeCount() != before; }));

    const ClipboardSnapshot snapshot = clipboard->snapshot();
    EXPECT_TRUE(snapshot.complete);
    // Only the newer bytes are expected, though the snapshot's first request was made to the older
    // selection.
    expectSameFormats(snapshot.formats, newer);
}

TEST_F(DataControlClipboardTest, EmptyClipboardIsPutBackEmptyButANewerCopyStays)
{
    const ClipboardSnapshot empty = clipboard->snapshot();
    ASSERT_TRUE(empty.isEmpty());
    ASSERT_TRUE(empty.complete);

    ASSERT_TRUE(clipboard->setTransientString(QStringLiteral("dictated")));
    ASSERT_EQ(paste(), QByteArray("dictated"));
    // Restoring the empty snapshot takes the dictated text off the clipboard, leaving nothing to
    // paste.
    ASSERT_TRUE(clipboard->restore(empty));
    EXPECT_EQ(paste(), std::nullopt);

    // The user copied something while the text was being pasted: that copy is not thrown away.
    ASSERT_TRUE(clipboard->setTransientString(QStringLiteral("dictated again")));
    // The count is read after our transient text, so the wait below sees only the copier's copy.
    const std::uint64_t before = clipboard->changeCount();
    Copier copier({QStringLiteral("copied meanwhile")});
    ASSERT_TRUE(eventually([&] { return clipboard->changeCount() != before; }));
    // restore() still reports success, but leaves the newer copy in place instead of emptying the
    // clipboard.
    ASSERT_TRUE(clipboard->restore(empty));
    EXPECT_EQ(paste(), QByteArray("copied meanwhile"));
}

TEST_F(DataControlClipboardTest, WaitForReadSeesOnlyAPasteAfterTheMark)
{
    const struct {
        const char* what;
        bool readBeforeMark;
        // readBeforeMark pastes once before expectRead(), and that paste must not count.
        QStringList readerArguments; // empty: nobody reads
        bool expected;
    } cases[] = {
        {"another application pastes", false, {QStringLiteral("--no-newline")}, true},
        {"nobody pastes", false, {}, false},
        {"only the clipboard manager's look at the hint",
         false,
         {QStringLiteral("--type"), QStringLiteral("x-kde-passwordManagerHint")},
         false},
        {"a paste before the mark", true, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(clipboard->setTransientString(QStringLiteral("to be pasted")));
        if (c.readBeforeMark) {
            ASSERT_EQ(paste(), QByteArray("to be pasted"));
        }
        // expectRead() sets the mark; waitForRead() then reports only a paste made after it.
        clipboard->expectRead();
        QProcess reader;
        if (!c.readerArguments.isEmpty())
            reader.start(QStringLiteral("wl-paste"), c.readerArguments);
        // A paste that should be seen gets ten seconds; one that should not costs only 500 ms of
        // waiting.
        EXPECT_EQ(clipboard->waitForRead(c.expected ? 10000ms : 500ms), c.expected);
        if (!c.readerArguments.isEmpty()) {
            // The hint-only reader also finishes and exits 0: it was served, just not counted as a
            // paste.
            ASSERT_TRUE(reader.waitForFinished(10000));
            EXPECT_EQ(reader.exitCode(), 0);
        }
    }
}

// A target given a new clipboard while it still reads the old one drops what it read (GTK does):
// the paste counts only once the reader has emptied the pipe, and a reader that asked and went
// away without reading has taken nothing.
TEST_F(DataControlClipboardTest, APasteCountsOnlyOnceTheReaderHasTakenEveryByte)
{
    ASSERT_TRUE(clipboard->setTransientString(QStringLiteral("to be pasted")));
    clipboard->expectRead();
    QProcess asking;
    // The helper asks for the text, then never reads the pipe, so the bytes may be written but
    // never taken.
    asking.start(QStringLiteral(QUILLSAY_CLIPBOARD_OWNER), {QStringLiteral("--hold"), QStringLiteral("text/plain;charset=utf-8")});
    ASSERT_TRUE(asking.waitForReadyRead(10000));
    ASSERT_EQ(asking.readLine().trimmed(), QByteArray("asked"));
    EXPECT_FALSE(clipboard->waitForRead(500ms)) << "the text is still in the reader's pipe";
    asking.kill();
    asking.waitForFinished();
    // After the kill, the read end is gone unread, and waitForRead() still reports nothing.
    EXPECT_FALSE(clipboard->waitForRead(500ms)) << "the reader went away without the text";

    QProcess reader;
    reader.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
    // A full read by wl-paste is the first to count, so the same mark from expectRead() above is
    // still in force.
    EXPECT_TRUE(clipboard->waitForRead(10000ms));
    ASSERT_TRUE(reader.waitForFinished(10000));
    EXPECT_EQ(reader.readAllStandardOutput(), QByteArray("to be pasted"));
}

TEST_F(DataControlClipboardTest, FrozenOwnerGivesAnIncompleteSnapshotWithinItsTimeLimit)
{
    // The options are passed at construction, so the old clipboard is dropped and a new one is
    // built with the shorter limits.
    clipboard.reset();
    options.requestTimeout = 1000ms;
    // Five types at one second each would take five seconds. The 4-second check below allows the
    // 1.5-second budget with a margin.
    options.snapshotBudget = 1500ms;
    clipboard = std::make_unique<DataControlClipboard>(options);
    const std::uint64_t before = clipboard->changeCount();
    Copier copier({QStringLiteral("held by a frozen application")});
    ASSERT_TRUE(eventually([&] { return clipboard->changeCount() != before; }));
    // The freeze comes after the change was seen, so the frozen copier still owns the selection
    // when the snapshot asks it.
    copier.freeze();

    const auto start = std::chrono::steady_clock::now();
    const ClipboardSnapshot snapshot = clipboard->snapshot();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(snapshot.complete);
    // Nothing was read from the frozen owner, so the snapshot is both incomplete and empty.
    EXPECT_TRUE(snapshot.isEmpty());
    // The owner is asked for its five types; one that never answers must not cost five time-outs.
    EXPECT_LT(took, 4s);

    // Nothing of the frozen owner lingers in the clipboard's own work.
    ASSERT_TRUE(clipboard->setString(QStringLiteral("after the freeze")));
    EXPECT_EQ(paste(), QByteArray("after the freeze"));
}

TEST_F(DataControlClipboardTest, AReaderThatStopsReadingBlocksNothing)
{
    ClipboardSnapshot large;
    large.formats.emplace_back(QStringLiteral("image/png"), noisePng(600));
    // Above 1 MiB, far more than a pipe holds, so the stuck reader below leaves a write
    // unfinished.
    ASSERT_GT(large.formats.front().second.size(), 1024 * 1024);
    ASSERT_TRUE(clipboard->restore(large));

    // A reader that asked for the image and never reads it: our writes fill its pipe and stop.
    QProcess stuck;
    // --hold asks the current owner, our clipboard serving the restored image, and never reads.
    stuck.start(QStringLiteral(QUILLSAY_CLIPBOARD_OWNER), {QStringLiteral("--hold"), QStringLiteral("image/png")});
    ASSERT_TRUE(stuck.waitForReadyRead(10000));
    ASSERT_EQ(stuck.readLine().trimmed(), QByteArray("asked"));

    ASSERT_TRUE(clipboard->setTransientString(QStringLiteral("still served")));
    clipboard->expectRead();
    // The transient text is still served to another paste while the image's write to the stuck
    // reader has stopped.
    EXPECT_EQ(paste(), QByteArray("still served"));
    EXPECT_TRUE(clipboard->waitForRead(10000ms));
    // string() reads the current selection back, so the stuck transfer does not block that either.
    EXPECT_EQ(clipboard->string(), QStringLiteral("still served"));
    stuck.kill();
    stuck.waitForFinished();
}

// The app's own windows and many paste targets are X11 applications on XWayland: the compositor's
// bridge carries the clipboard between the two worlds, while an X11 window has the keyboard (as the
// target of a paste has).
TEST_F(DataControlClipboardTest, X11ApplicationsOnXWaylandPasteAndCopyThroughIt)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "the session has no XWayland";
    const QString title = QStringLiteral("X11 paste target");
    QProcess window;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // GDK_BACKEND=x11 makes zenity open an X11 window on XWayland.
    environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
    window.setProcessEnvironment(environment);
    window.start(QStringLiteral("zenity"), {QStringLiteral("--entry"), QStringLiteral("--title"), title});
    // The X11 window must be the active one before the paste, as the comment above explains.
    ASSERT_TRUE(eventually([&] {
        return runTool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")})
                   .out.trimmed() == title.toUtf8();
    })) << "the X11 window did not get the keyboard";
    // The guard closes the window on every way out, including a failed assertion.
    const auto closeWindow = qScopeGuard([&] {
        window.kill();
        window.waitForFinished();
    });
    const QString dictated = QStringLiteral("über XWayland ✓");
    ASSERT_TRUE(clipboard->setTransientString(dictated));
    // The mark is set before xclip runs, so its read through the XWayland bridge must be seen as a
    // paste.
    clipboard->expectRead();
    const Output x11Paste = runTool(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                              QStringLiteral("clipboard")});
    EXPECT_EQ(x11Paste.exitCode, 0);
    EXPECT_EQ(x11Paste.out, dictated.toUtf8());
    EXPECT_TRUE(clipboard->waitForRead(10000ms)) << "the X11 application's paste was not seen";

    const QString copied = QStringLiteral("copied in an X11 application, ünïcode");
    const std::uint64_t before = clipboard->changeCount();
    QTemporaryDir folder;
    QFile source(QDir(folder.path()).filePath(QStringLiteral("copied.txt")));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(copied.toUtf8());
    source.close();
    QProcess x11Copy;
    // -quiet keeps xclip in the foreground, holding the X11 selection until the kill below.
    x11Copy.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                            QStringLiteral("clipboard"), QStringLiteral("-i"), source.fileName()});
    // The X11 copy must reach the Wayland side as a change of owner.
    EXPECT_TRUE(eventually([&] { return clipboard->changeCount() != before; }))
        << "the X11 application's copy went unnoticed";
    EXPECT_TRUE(eventually([&] { return clipboard->string() == copied; }));
    // Killing xclip ends its ownership, so the next test does not find this copy on the clipboard.
    x11Copy.kill();
    x11Copy.waitForFinished();
}
