/*
 * Builds the "Check for Updates…" button and a small model that mirrors the updater's
 * canCheckForUpdates flag, enabling the button whenever the updater reports it can check. Clicking
 * asks the updater to check.
 */
#include "views/CheckForUpdatesView.h"

#include "platform/Updater.h"

namespace quillsay {

CheckForUpdatesViewModel::CheckForUpdatesViewModel(Updater* updater, QObject* parent) : QObject(parent)
{
    // With no updater the flag stays false, so the button is built disabled and never changes.
    if (!updater)
        return;
    m_canCheckForUpdates = updater->canCheckForUpdates();
    connect(updater, &Updater::canCheckForUpdatesChanged, this, [this](bool canCheck) {
        m_canCheckForUpdates = canCheck;
        emit canCheckForUpdatesChanged(canCheck);
    });
}

CheckForUpdatesView::CheckForUpdatesView(Updater* updater, QWidget* parent)
    : QPushButton(QString::fromUtf8("Check for Updates\u2026"), parent), m_updater(updater), m_model(updater)
{
    setObjectName(QStringLiteral("checkForUpdatesButton"));
    setEnabled(m_model.canCheckForUpdates());
    connect(&m_model, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, this, &QPushButton::setEnabled);
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_updater)
            m_updater->checkForUpdates();
    });
}

} // namespace quillsay
