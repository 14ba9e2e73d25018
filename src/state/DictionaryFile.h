#pragma once

// The dictionary as a plain text file, for import and export. UTF-8, one entry per line:
//
//   Quillsay                 a word or phrase as it should be written
//   Siobhan | shivawn        the same, with how it is said
//   quill say -> Quillsay    a replacement: what is said, then how it is written
//
// White space around the parts does not count; empty lines and lines starting with "#" are skipped.

#include "state/Dictionary.h"

#include <QList>
#include <QString>

namespace quillsay {

// The file's text for these entries, with a comment line that explains the format first.
QString dictionaryFileText(const QList<DictionaryEntry>& entries);

// What an import brings: the entries taken, in file order, after those already in the dictionary,
// and each refused line with its number (counting from 1) and the reason.
struct DictionaryImport {
    struct RefusedLine {
        int line = 0;
        QString reason;
    };
    QList<DictionaryEntry> added;
    QList<RefusedLine> refused;
};
DictionaryImport readDictionaryFile(const QString& text, const QList<DictionaryEntry>& existing);

} // namespace quillsay
