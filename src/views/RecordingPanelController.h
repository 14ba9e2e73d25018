#pragma once

#include "state/Collaborators.h"
#include "views/RecordingPanel.h"

#include <QObject>
#include <QPoint>

#include <memory>

namespace quillsay {

class DictationSession;
class Settings;

// Owns the floating panel window: creates it on the first showPanel, sizes it to its content and
// places it at the top centre of the screen, or where the user dragged it. The window never takes
// the keyboard focus and never activates Quillsay.
class RecordingPanelController : public QObject, public RecordingPanelPresenter {
    Q_OBJECT

public:
    // An unmanaged panel is placed by Quillsay alone and never handed to the window manager, for
    // desktops that would give a new window the keyboard whatever it asks for.
    RecordingPanelController(DictationSession& session, Settings& settings, RecordingPanelActions actions,
                             bool unmanagedWindow = false, QObject* parent = nullptr);
    ~RecordingPanelController() override;

    void showPanel() override;
    void hidePanel() override;
    // Resizes the window to its content and places it.
    void updatePanelFrame();

    RecordingPanel* window() const { return m_window.get(); }
    bool hasUserMovedPanel() const { return m_hasUserMovedPanel; }
    bool isFirstTimeShowingForCurrentRecording() const { return m_isFirstTimeShowingForCurrentRecording; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createWindow();
    void handleContentChange();

    DictationSession& m_session;
    Settings& m_settings;
    RecordingPanelActions m_actions;
    std::unique_ptr<RecordingPanel> m_window;
    bool m_hasUserMovedPanel = false;
    bool m_isFirstTimeShowingForCurrentRecording = true;
    bool m_placing = false;
    bool m_unmanagedWindow = false;
};

} // namespace quillsay
