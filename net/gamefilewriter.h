#pragma once

#include <QString>
#include <QStringList>

// Writes one game file under a server folder: the body goes to a new hidden file in the target's folder,
// which takes the target's place by one rename. No folder below the server folder is followed through a
// symbolic link, and a link standing at the target is replaced, so nothing is ever written outside the server
// folder.
class GameFileWriter
{
public:
    GameFileWriter() = default;
    ~GameFileWriter();

    GameFileWriter(const GameFileWriter&) = delete;
    GameFileWriter& operator=(const GameFileWriter&) = delete;

    // Makes every missing folder of `folder` (relative, "/"-separated) below `serverFolder`. False when a
    // level cannot be made or is not a real folder.
    static bool makeFolders(const QString& serverFolder, const QString& folder);
    // Removes the file at `target` below `serverFolder`; a folder there stays. False when nothing was
    // removed.
    static bool removeFile(const QString& serverFolder, const QString& target);

    // Removes the new files that unfinished writes of earlier runs left in `folder` (relative, "/"-separated,
    // empty for the server folder itself): regular files named exactly as this writer names them. Returns
    // their paths.
    static QStringList removeStaleFiles(const QString& serverFolder, const QString& folder);

    // Creates the new file for `target`, whose folder must exist. False when it cannot be created.
    bool open(const QString& serverFolder, const QString& target);
    bool isOpen() const { return fd >= 0; }
    // False once any write has failed; later writes are then dropped.
    bool write(const char* data, qint64 length);
    bool failed() const { return writeFailed; }
    // Flushes the new file to disk, gives it the permissions of the file it replaces (or those of a new
    // file), adds execute permission when asked and renames it over the target. On failure the new file is
    // removed and the target stays as it was.
    bool commit(bool executable);
    // Removes the new file, if any.
    void discard();

    // The new file's path, for diagnostics and tests; empty when none is open.
    QString temporaryPath() const;

private:
    void startWriteBack();

    int folderFd = -1;
    int fd = -1;
    bool writeFailed = false;
    qint64 written = 0;
    qint64 writeBackStarted = 0;
    QString folderPath;
    QByteArray tempName;
    QByteArray targetName;
};
