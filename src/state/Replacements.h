#pragma once

#include "state/Dictionary.h"

#include <QList>
#include <QString>

namespace quillsay {

// The text with every spoken form of the dictionary's replacements written as its written form.
// A spoken form matches whole words only (no letter, digit or mark of a word may touch it, nor an
// apostrophe joined to one, as in "don't"), whatever its case, with any white space between its
// words. Where spoken forms overlap, the longest wins. The characters around a match, punctuation
// included, stay; a match that starts a sentence with a capital gets its written form with a
// capital first letter. Word entries are left out: they only help the service hear.
QString applyReplacements(const QString& text, const QList<DictionaryEntry>& entries);

} // namespace quillsay
