#include "patcher.h"

#include "manifest.h"
#include "serviceurls.h"
#include "storageutil.h"
#include "targetpath.h"
#include "unfinishedfilesweep.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <sys/stat.h>

namespace {

// Bounds what the network layer buffers ahead of the disk.
constexpr qint64 kReplyBufferBytes = 2 << 20;
// What one read hands to the sink.
constexpr qint64 kReadChunkBytes = 256 << 10;
constexpr char kNoServerFolder[] = "patch: the server key names no server folder";

} // namespace

Patcher::Patcher(const QString& name, int index, QObject* parent)
    : QObject(parent)
    , name(name)
    , index(index)
    , sink(
          this,
          [this](GameFileSink::Result result, const GameFileFailure& cause) { onWritten(result, cause); },
          [this] {
              if (reply && sinkState == SinkState::Begun && !replyFinished)
                  consumeBody(false);
          },
          [this](const GameFileFailure& cause) { onWriteFailed(cause); })
{}

Patcher::~Patcher()
{
    // A run under way ends silently, and its unfinished file goes with it.
    if (reply)
        disconnect(reply, nullptr, this, nullptr);
    sink.stop();
}

int Patcher::queuedFileCount() const
{
    return queuedCount.loadAcquire();
}

void Patcher::takeLast()
{
    if (!queue.isEmpty())
        queue.removeLast();
    queuedCount.storeRelease(queue.size());
}

bool Patcher::hashCheck(const QString& path, const QByteArray& expected)
{
    // No well-formed digest has another length, so the file need not be read.
    if (expected.size() != 32)
        return false;
    const QByteArray actual = Sha256::ofFile(path);
    return actual.size() == expected.size() && actual == expected;
}

void Patcher::checkManifest(QJsonObject manifest)
{
    // A run takes each file from the end of the queue as its reply arrives: the queue and what the finished
    // run records must stay those of the check that the run started from.
    if (running) {
        qDebug() << "patch in progress; check leaves the results of" << name << "alone";
        return;
    }
    const QString serverFolder = StorageUtil::getServerFolder(name);
    const Manifest::ParsedManifest parsed = Manifest::parse(manifest);
    blobMode = parsed.schemaVersion >= 2;
    blobBaseUrl = parsed.blobBaseUrl;
    endpointType = parsed.endpointType;
    version = parsed.version;

    manifestFiles.clear();
    supported = false;
    QVector<PatchFile> checked;
    if (!serverFolder.isEmpty()) {
        checked = filesToDownload(serverFolder, parsed);
        // After the entries: they name the folders this install writes into.
        removeUnfinished(serverFolder);
    }
    // The window may read the count at any moment: it only ever sees that of a whole queue.
    queue = checked;
    queuedCount.storeRelease(queue.size());
    if (!serverFolder.isEmpty())
        qDebug() << "Files to download:" << queue.size();
}

QVector<Patcher::PatchFile> Patcher::filesToDownload(const QString& serverFolder,
                                                     const Manifest::ParsedManifest& parsed)
{
    // Entries in manifest order; `digest` indexes the files to hash, -1 when the entry needs no hash.
    struct Checked
    {
        PatchFile file;
        bool queued = false;
        int digest = -1;
    };
    QVector<Checked> entries;
    QStringList toHash;
    QHash<QString, int> hashed;
    for (const Manifest::ManifestFile& file : parsed.files) {
        if (!file.platformMatches())
            continue;
        if (blobMode && !file.qualityMatches(textureQuality))
            continue;
        if (!TargetPath::staysInside(file.target))
            continue;
        Checked entry;
        entry.file.target = TargetPath::clean(file.target);
        entry.file.filetype = file.filetype;
        entry.file.filesize = file.filesize;
        entry.file.hash = file.filehash;
        manifestFiles.insert(entry.file.target);
        if (file.filetype == 0)
            supported = true;

        const QString path = serverFolder + entry.file.target;
        if (!QFileInfo::exists(path)) {
            entry.queued = true;
        } else if (file.required()) {
            // No well-formed digest has another length, so such a file need not be read.
            if (file.filehash.size() != 32) {
                entry.queued = true;
            } else {
                auto known = hashed.constFind(path);
                if (known == hashed.constEnd()) {
                    known = hashed.insert(path, toHash.size());
                    toHash.append(path);
                }
                entry.digest = known.value();
            }
        }
        entries.append(entry);
    }

    const QVector<QByteArray> digests = Sha256::ofFiles(toHash);
    QVector<PatchFile> files;
    for (const Checked& entry : qAsConst(entries)) {
        if (entry.queued || (entry.digest >= 0 && digests.at(entry.digest) != entry.file.hash))
            files.append(entry.file);
    }
    return files;
}

void Patcher::patch()
{
    qDebug() << "Files to download left: " << queuedFileCount();
    if (running) {
        qDebug() << "patch already running for" << name;
        return;
    }
    failure = GameFileFailure();
    if (StorageUtil::getServerFolder(name).isEmpty()) {
        failure.what = kNoServerFolder;
        failure.path = name;
        finishError(0);
        return;
    }
    connect(thread(), &QThread::finished, this, &Patcher::onThreadFinished,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    running = true;
    removeUnfinished(StorageUtil::getServerFolder(name));
    // The window may have read the count before a check changed the queue.
    emit patchStart(queue.size());
    if (queue.isEmpty()) {
        prune();
        finishDone();
        return;
    }
    downloadOne();
}

QUrl Patcher::addressOf(const PatchFile& file) const
{
    if (blobMode) {
        const QUrl url(blobBaseUrl + QString::fromLatin1(file.hash.toHex()));
        // A game file over any other scheme could be replaced on the way; no URL fails the request.
        if (url.scheme() != QLatin1String("https")) {
            qDebug() << "Refusing to download a game file of scheme" << url.scheme()
                     << "- only https is allowed";
            return QUrl();
        }
        return url;
    }
    if (endpointType == QLatin1String("moorcdn"))
        return ServiceUrls::contentFile(name, file.target);
    return ServiceUrls::rawFile(name, file.target);
}

void Patcher::downloadOne()
{
    if (queue.isEmpty()) {
        qDebug() << "done patching..";
        prune();
        finishDone();
        return;
    }
    startDownload(true);
}

void Patcher::startDownload(bool announceNow)
{
    if (!manager)
        manager = new QNetworkAccessManager(this);
    dropReply();

    // While a file is being put in place it is still the last entry; the next one stands before it.
    current = queue.at(queue.size() - (writing ? 2 : 1));
    announced = false;
    sinkState = SinkState::Unbegun;
    replyFinished = false;
    progressHeld = false;
    if (announceNow)
        announce();

    QNetworkRequest request(addressOf(current));
    request.setTransferTimeout(transferTimeoutMs);
    reply = manager->get(request);
    reply->setReadBufferSize(kReplyBufferBytes);
    connect(reply, &QNetworkReply::readyRead, this, &Patcher::onReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this](qint64 received, qint64 total) { onProgress(qulonglong(received), qulonglong(total)); });
    connect(reply, &QNetworkReply::finished, this, &Patcher::onDownloaded);
}

void Patcher::announce()
{
    announced = true;
    emit fileStart(current.target, current.filesize);
    if (progressHeld) {
        progressHeld = false;
        onProgress(heldReceived, heldTotal);
    }
}

void Patcher::dropReply()
{
    if (!reply)
        return;
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
    reply = nullptr;
}

void Patcher::onProgress(qulonglong received, qulonglong total)
{
    if (!announced) {
        progressHeld = true;
        heldReceived = received;
        heldTotal = total;
        return;
    }
    if (total == 0)
        return;
    emit fileProgress(float(received) / float(total));
}

bool Patcher::makeServerFolder(const QString& serverFolder)
{
    if (serverFolder.isEmpty()) {
        failure.what = kNoServerFolder;
        failure.path = name;
        return false;
    }
    if (QDir(serverFolder).exists())
        return true;
    // Only the last level: the root folder is not made here.
    if (::mkdir(QFile::encodeName(serverFolder).constData(), 0777) == 0)
        return true;
    failure.error = errno;
    failure.what = "patch: cannot make the server folder";
    failure.path = QDir::cleanPath(serverFolder);
    return false;
}

bool Patcher::makeEntryFolder(const QString& serverFolder)
{
    const QString folder = TargetPath::folderOf(current.target);
    return folder.isEmpty() || GameFileWriter::makeFolders(serverFolder, folder, &failure);
}

bool Patcher::openSink()
{
    const QString serverFolder = StorageUtil::getServerFolder(name);
    if (makeServerFolder(serverFolder) && makeEntryFolder(serverFolder) && beginFile(serverFolder)) {
        sinkState = SinkState::Begun;
        return true;
    }
    // The body has nowhere to go. The file before may still be being put in place, so the run ends once this
    // reply has, which is stopped here; its finished signal must not come inside this one.
    sinkState = SinkState::Refused;
    QPointer<QNetworkReply> pending = reply;
    QTimer::singleShot(0, this, [pending] {
        if (pending && pending->isRunning())
            pending->abort();
    });
    return false;
}

bool Patcher::beginFile(const QString& serverFolder)
{
    return sink.begin(serverFolder, current.target, &failure);
}

void Patcher::removeUnfinished(const QString& serverFolder)
{
    // The writer follows links at folders, so the folders this install and the one before write into are
    // cleared through them too.
    QSet<QString> written;
    for (const QString& target : qAsConst(manifestFiles))
        written.insert(TargetPath::folderOf(target));
    for (const QString& recorded : qAsConst(previousFiles)) {
        if (TargetPath::staysInside(recorded))
            written.insert(TargetPath::folderOf(TargetPath::clean(recorded)));
    }
    for (const QString& path : UnfinishedFileSweep::run(serverFolder, written))
        qDebug() << "removed unfinished download of an earlier run" << path;
}

void Patcher::onThreadFinished()
{
    // The run ends silently, as when the patcher is destroyed, and leaves no unfinished file behind.
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
    }
    sink.stop();
    writing = false;
    running = false;
}

void Patcher::consumeBody(bool all)
{
    if (sinkState == SinkState::Refused)
        return;
    while (reply->bytesAvailable() > 0 && (all || sink.hasRoom())) {
        const QByteArray data = reply->read(qMin(reply->bytesAvailable(), kReadChunkBytes));
        if (data.isEmpty())
            break;
        sink.append(data);
    }
}

void Patcher::onReadyRead()
{
    if (!reply || sender() != reply)
        return;
    if (sinkState == SinkState::Unbegun && !openSink())
        return;
    consumeBody(false);
}

void Patcher::onDownloaded()
{
    if (!reply || sender() != reply)
        return;
    if (reply->bytesAvailable() > 0 && (sinkState != SinkState::Unbegun || openSink()))
        consumeBody(true);
    replyFinished = true;
    if (!writing)
        finishDownload();
}

void Patcher::finishDownload()
{
    const QString serverFolder = StorageUtil::getServerFolder(name);
    // Every failure leaves the entry queued, so that the next run fetches it again.
    if (!makeServerFolder(serverFolder)) {
        finishError(0);
        return;
    }

    // The cause of a refused body is in `failure` already.
    if (sinkState == SinkState::Refused || !makeEntryFolder(serverFolder)) {
        finishError(0);
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        finishError(1);
        return;
    }

    // An empty body never began the file.
    if (sinkState == SinkState::Unbegun) {
        if (!beginFile(serverFolder)) {
            sinkState = SinkState::Refused;
            finishError(0);
            return;
        }
        sinkState = SinkState::Begun;
    }
    written = current;
    writing = true;
    sink.finish(current.hash, current.filetype == 0);
    // The next request goes out while this file is verified and synced; its signals wait for this one's.
    if (queue.size() > 1)
        startDownload(false);
}

void Patcher::onWritten(GameFileSink::Result result, const GameFileFailure& cause)
{
    if (!writing)
        return;
    writing = false;
    if (result == GameFileSink::Mismatch) {
        qDebug() << "Hash mismatch for" << written.target;
        finishError(2);
        return;
    }
    if (result != GameFileSink::Written) {
        failure = cause;
        finishError(0);
        return;
    }
    // Only a file that is in place leaves the queue.
    takeLast();
    emit fileFinish();
    // The next file's request is out already unless the queue was used up.
    if (reply && !announced) {
        announce();
        if (replyFinished)
            finishDownload();
        return;
    }
    downloadOne();
}

void Patcher::onWriteFailed(const GameFileFailure& cause)
{
    // A full disk takes no more of the body.
    if (!running)
        return;
    failure = cause;
    finishError(0);
}

void Patcher::prune()
{
    if (!blobMode || manifestFiles.isEmpty())
        return;
    const QString serverFolder = StorageUtil::getServerFolder(name);
    if (serverFolder.isEmpty() || !QDir(serverFolder).exists())
        return;
    const QString absolute = QDir(serverFolder).absolutePath();

    for (const QString& recorded : qAsConst(previousFiles)) {
        if (!TargetPath::staysInside(recorded))
            continue;
        // Older records may spell a file the manifest still lists another way.
        const QString file = TargetPath::clean(recorded);
        if (file.isEmpty() || manifestFiles.contains(file))
            continue;
        const QString path = absolute + QLatin1Char('/') + file;
        qDebug() << "prune: removing stale file" << path;
        GameFileWriter::removeFile(serverFolder, file);
    }
    GameFileWriter::removeEmptyFolders(absolute);
}

void Patcher::finishDone()
{
    running = false;
    emit patchDone(index);
}

void Patcher::finishError(int code)
{
    // A request sent ahead for the next file goes unanswered; that file stays queued.
    if (reply && reply->isRunning())
        dropReply();
    sink.cancel();
    writing = false;
    // The other codes have their own trace: a hash mismatch its line, a network error the reply's.
    if (code == 0)
        failure.log();
    running = false;
    emit patchError(index, code);
}
