#pragma once

#include <QSet>
#include <QString>

#include <chrono>

namespace quillsay {

// The recordings on disk: one file per recording in a private folder, so a new recording never
// truncates one whose upload has not read it yet. A file stays until its transcription arrived
// (then it is discarded) or until it is older than the keep period and a later recording prunes it;
// a recording the history still offers to send again stays until its item goes.
class RecordingFiles {
public:
    explicit RecordingFiles(QString folder);

    const QString& folder() const { return m_folder; }
    // A fresh path in the folder (created owner-only when missing); empty when the folder cannot
    // be made.
    QString newRecordingPath();
    // Deletes a recording of this folder; paths elsewhere are left alone.
    void discard(const QString& path) const;
    // Deletes the folder's recordings last written longer ago than age, except those in keep.
    void pruneOlderThan(std::chrono::hours age, const QSet<QString>& keep = {}) const;

    static constexpr const char* fileSuffix = ".m4a";

private:
    bool owns(const QString& path) const;

    QString m_folder;
    quint64 m_serial = 0;
};

} // namespace quillsay
