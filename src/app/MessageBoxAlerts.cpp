#include "app/MessageBoxAlerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace quillsay {

int MessageBoxAlerts::run(const Alert& alert)
{
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Quillsay"));
    box.setText(alert.message);
    box.setInformativeText(alert.informativeText);
    switch (alert.style) {
    case Style::informational: box.setIcon(QMessageBox::Information); break;
    case Style::warning: box.setIcon(QMessageBox::Warning); break;
    case Style::critical: box.setIcon(QMessageBox::Critical); break;
    }
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < alert.buttons.size(); ++i) {
        // The first button is the default one; a button named "Cancel" answers Escape.
        const bool cancel = alert.buttons[i] == QLatin1String("Cancel");
        QPushButton* button = box.addButton(alert.buttons[i], cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        if (i == 0)
            box.setDefaultButton(button);
        if (cancel)
            box.setEscapeButton(button);
        buttons << button;
    }
    box.exec();
    const int chosen = int(buttons.indexOf(box.clickedButton()));
    return chosen >= 0 ? chosen : int(alert.buttons.size()) - 1;
}

} // namespace quillsay
