#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

// Writes one game file under a server folder: the body goes to a new hidden file in the target's folder,
// which takes the target's place by one rename. A link standing at the target is replaced, never written
// through. Links at folders below the server folder are the user's own layout (the launcher never makes one,
// and a manifest cannot) and are followed when writing; nothing but the writer's own unfinished files is ever
// removed through a link, and never a link.
class GameFileWriter
{
public:
    // Why an operation failed, for the log line of the run it ends.
    class Failure
    {
    public:
        bool isSet() const { return what != nullptr; }
        void log() const;

        const char* what = nullptr;
        QString path;
        int error = 0;
    };

    GameFileWriter() = default;
    ~GameFileWriter();

    GameFileWriter(const GameFileWriter&) = delete;
    GameFileWriter& operator=(const GameFileWriter&) = delete;

    // Makes every missing folder of `folder` (relative, "/"-separated) below `serverFolder`. False, with the
    // cause in `failure`, when a level cannot be made or is not a folder.
    static bool makeFolders(const QString& serverFolder, const QString& folder, Failure* failure);
    // Removes the file at `target` below `serverFolder`. A folder there stays, and so does a link, and
    // nothing is removed through a link on the way. False when nothing was removed.
    static bool removeFile(const QString& serverFolder, const QString& target);

    // Removes the new files that unfinished writes of earlier runs left behind: in every folder below the
    // server folder that is reached without a link, hidden ones included, and in each of `folders` (relative,
    // "/"-separated, empty for the server folder itself) reached through links as the writer reaches them.
    // Each folder is cleared once, whatever names lead to it. Only regular files named exactly as this writer
    // names them go, and only when no writer of this or another process holds them. Returns their paths.
    static QStringList removeStaleFiles(const QString& serverFolder, const QSet<QString>& folders);

    // Creates the new file for `target`, whose folder the caller has made. A folder that went again before
    // the file exists (another launcher's pass over the empty folders) is made again. False when the file
    // cannot be created.
    bool open(const QString& serverFolder, const QString& target);
    bool isOpen() const { return fd >= 0; }
    // False once any write has failed; later writes are then dropped.
    bool write(const char* data, qint64 length);
    bool failed() const { return writeFailed; }
    // Flushes what has been written so far to disk; false, with the cause, when that fails.
    bool sync();
    // Flushes the new file to disk, gives it the permissions of the file it replaces (or those of a new
    // file), adds execute permission when asked and renames it over the target. On failure the new file is
    // removed and the target stays as it was.
    bool commit(bool executable);
    // Removes the new file, if any.
    void discard();

    // Why the last open, write or commit failed.
    const Failure& failure() const { return lastFailure; }

    // The new file's path, for diagnostics and tests; empty when none is open.
    QString temporaryPath() const;

private:
    void startWriteBack();
    void fail(const char* what, const QString& path, int error);

    int folderFd = -1;
    int fd = -1;
    bool writeFailed = false;
    qint64 written = 0;
    qint64 writeBackStarted = 0;
    bool synced = false;
    QString folderPath;
    QByteArray tempName;
    QByteArray targetName;
    Failure lastFailure;
};
