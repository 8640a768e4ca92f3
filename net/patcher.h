#pragma once

#include "gamefilesink.h"
#include "manifest.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

// Keeps one game server's files up to date: a check decides from a manifest which files need downloading, and
// a run downloads, verifies and writes them one at a time, then removes what the previous install left
// behind. Lives on the network thread; only queuedFileCount() may be called from another thread.
class Patcher : public QObject
{
    Q_OBJECT

public:
    class PatchFile
    {
    public:
        QString target;
        int filetype = 0;
        qint64 filesize = 0;
        QByteArray hash;
    };

    // A download that receives nothing for this long ends with a network error.
    static constexpr int kDefaultTransferTimeoutMs = 60000;

    Patcher(const QString& name, int index, QObject* parent);
    ~Patcher() override;

    // Leaves every result alone while a run is under way.
    void checkManifest(QJsonObject manifest);
    static bool hashCheck(const QString& path, const QByteArray& expected);
    int queuedFileCount() const;

    void patch();
    void downloadOne();
    void prune();

    // True from patch() until its patchDone or patchError.
    bool isPatching() const { return running; }
    void setTransferTimeout(int ms) { transferTimeoutMs = ms; }

    QString name;
    int index;
    QString textureQuality;
    QString version;
    QSet<QString> previousFiles;
    QVector<Patcher::PatchFile> queue;
    bool supported = false;
    QPointer<QNetworkAccessManager> manager;
    QPointer<QNetworkReply> reply;
    QString endpointType;
    bool blobMode = false;
    QString blobBaseUrl;
    QSet<QString> manifestFiles;

signals:
    void patchDone(int gameserver_index);
    void patchError(int gameserver_index, int error_code);
    void fileStart(QString filename, qint64 size);
    void fileProgress(float progress);
    void fileFinish();
    // Sent when a run starts, with the number of files it downloads.
    void patchStart(int fileCount);

private slots:
    void onDownloaded();
    void onProgress(qulonglong received, qulonglong total);
    void onReadyRead();

private:
    QUrl addressOf(const PatchFile& file) const;
    bool makeServerFolder(const QString& serverFolder);
    bool makeEntryFolder(const QString& serverFolder);
    // Sends the request for the last queued file; its fileStart comes now or, while the file before is still
    // being put in place, once that one has finished.
    void startDownload(bool announce);
    void announce();
    // The steps of a finished download, once the file before it is in place.
    void finishDownload();
    void onWritten(GameFileSink::Result result, const GameFileFailure& cause);
    void onWriteFailed(const GameFileFailure& cause);
    // Makes both folders and begins the file when the body starts, so that it can go to disk as it arrives.
    // False when the body cannot be stored: the reply is then stopped, and the run ends with code 0 once it
    // has finished.
    bool openSink();
    // Begins the new file of the current entry. False, with the cause in `failure`, when it cannot.
    bool beginFile(const QString& serverFolder);
    // Removes the unfinished files of earlier runs below the server folder, and through links in the folders
    // that manifestFiles and previousFiles write into (UnfinishedFileSweep).
    void removeUnfinished(const QString& serverFolder);
    // The network thread stops before the patcher's deferred deletion can run.
    void onThreadFinished();
    // Passes the reply's bytes to the sink while it has room, or all of them once the reply has finished.
    void consumeBody(bool all);
    void dropReply();
    // The check's entries: fills manifestFiles and supported, hashes the present required files at once and
    // returns the queue.
    QVector<PatchFile> filesToDownload(const QString& serverFolder, const Manifest::ParsedManifest& parsed);
    void takeLast();
    void finishDone();
    void finishError(int code);

    QAtomicInt queuedCount;
    bool running = false;
    int transferTimeoutMs = kDefaultTransferTimeoutMs;

    // The download in flight.
    PatchFile current;
    bool announced = false;
    // Where the current body goes: nowhere yet (no byte of it has come), into the file begun for it, or
    // nowhere, since it cannot be stored; nothing more of it is then read.
    enum class SinkState
    {
        Unbegun,
        Begun,
        Refused
    };
    SinkState sinkState = SinkState::Unbegun;
    bool replyFinished = false;
    // Progress that came before the file's fileStart could be sent.
    bool progressHeld = false;
    qulonglong heldReceived = 0;
    qulonglong heldTotal = 0;
    // The file handed to the sink whose result has not come yet.
    bool writing = false;
    PatchFile written;
    // Why the run cannot store its file, for the log line of code 0.
    GameFileFailure failure;
    GameFileSink sink;
};
