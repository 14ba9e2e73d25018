#include "app/MessageBoxAlerts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace quillsay {

int MessageBoxAlerts::run(const Alert& alert)
{
    QMessageBox box;
    switch (alert.style) {
    case Style::informational:
        box.setIcon(QMessageBox::Information);
        break;
    case Style::warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Style::critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.setWindowTitle(QStringLiteral("Quillsay"));
    box.setText(alert.message);
    box.setInformativeText(alert.informativeText);

    QList<QAbstractButton*> buttons;
    for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
        const QString& title = alert.buttons[i];
        const bool cancels = title == QLatin1String("Cancel");
        QPushButton* button = box.addButton(
            title, i == 0 ? QMessageBox::AcceptRole : cancels ? QMessageBox::RejectRole : QMessageBox::ActionRole);
        if (i == 0)
            box.setDefaultButton(button);
        if (cancels)
            box.setEscapeButton(button);
        buttons << button;
    }
    if (buttons.isEmpty())
        buttons << box.addButton(QMessageBox::Ok); // an alert without buttons still has one to close it
    // The alert must be seen even though Quillsay has no window of its own in front.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

} // namespace quillsay
