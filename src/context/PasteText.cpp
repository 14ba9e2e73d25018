#include "context/PasteText.h"

#include "state/SafeText.h"

namespace quillsay {

QString textForPaste(const QString& text, bool intoTerminal)
{
    QString pasted = safeText(text);
    if (intoTerminal) {
        // A raw tab asks a shell to complete; a space keeps the words apart.
        pasted.replace(QLatin1Char('\n'), QLatin1Char(' '));
        pasted.replace(QLatin1Char('\t'), QLatin1Char(' '));
    }
    return pasted;
}

} // namespace quillsay
