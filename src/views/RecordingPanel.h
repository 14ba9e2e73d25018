#pragma once

#include "state/TalkMode.h"

#include <QPoint>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QStackedWidget;
class QTextBrowser;
class QToolButton;

namespace quillsay {

class DictationSession;
class Settings;
class WaveformView;

// What the panel's buttons do. The shell connects them to the dictation session.
struct RecordingPanelActions {
    std::function<void()> stopRecording;   // "Stop Recording"
    std::function<void()> cancelRecording; // "Cancel"
    std::function<void()> dismissResult;   // the close button, and a successful Insert
    std::function<void()> copyResult;      // "Copy"
    std::function<bool(const QString&)> insertText;
    std::function<void()> dismissNotice;   // the close button of a failure notice
    std::function<void()> sendAgain;       // "Send Again" on a failure notice
};

// The floating card shown while recording, while the text is polished, when a transcription
// could not be inserted, and when a dictation ended without text. Everything it shows comes from
// the dictation session's published fields and the selected mode.
class RecordingPanel : public QWidget {
    Q_OBJECT

public:
    enum class Content { recording, processing, result, notice };

    RecordingPanel(DictationSession& session, Settings& settings, RecordingPanelActions actions,
                   QWidget* parent = nullptr);

    Content content() const;
    QMenu* modeMenu() const { return m_modeMenu; }
    bool showsCopiedFeedback() const { return m_showCopiedFeedback; }
    // Re-reads the shortcut for the "Stop Recording" hint; a changed shortcut does this by itself.
    void refreshShortcutHint();

signals:
    // The content switched between the status states and the result card.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildStatusPage();
    QWidget* buildResultPage();
    QWidget* buildNoticePage();
    void render();
    void renderModeMenu();
    // The words heard so far, while recording to our own service; gives whether the row shows.
    bool renderLiveWords();
    // Colours taken from the palette once (waves, icons, secondary texts), taken again when the
    // desktop switches between light and dark while Quillsay runs.
    void applyTheme();
    void crossFade(bool uploading);
    void copy();
    void insert();

    DictationSession& m_session;
    Settings& m_settings;
    RecordingPanelActions m_actions;
    QStackedWidget* m_pages = nullptr;
    WaveformView* m_recordingWave = nullptr;
    WaveformView* m_processingWave = nullptr;
    QVariantAnimation m_fade;
    QToolButton* m_modeButton = nullptr;
    QMenu* m_modeMenu = nullptr;
    QLabel* m_liveWords = nullptr;
    bool m_liveWordsShown = false;
    QWidget* m_polishingRow = nullptr;
    QWidget* m_spinner = nullptr;
    QWidget* m_hintsRow = nullptr;
    QWidget* m_shortcutBadges = nullptr;
    QTextBrowser* m_resultText = nullptr;
    QLabel* m_resultNote = nullptr;
    QToolButton* m_copyButton = nullptr;
    bool m_showCopiedFeedback = false;
    std::optional<QPoint> m_dragOffset; // where the panel was taken, while the user drags it itself
    QLabel* m_noticeMessage = nullptr;
    QLabel* m_noticeDetail = nullptr;
    QToolButton* m_sendAgainButton = nullptr;
    int m_shownPage = -1;
};

} // namespace quillsay
