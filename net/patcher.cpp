#include "patcher.h"

#include "manifest.h"
#include "serviceurls.h"
#include "storageutil.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace {

// Bounds what the network layer buffers ahead of the disk.
constexpr qint64 ReplyBufferBytes = 4 << 20;
constexpr int ReadChunkBytes = 256 << 10;
constexpr char kNoServerFolder[] = "patch: the server key names no server folder";

// A target that is absolute or climbs out with ".." never names a file of the server folder.
bool staysInside(const QString& target)
{
    return !target.startsWith(QLatin1Char('/')) &&
           !target.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// One spelling per file: "data//x.bin", "./data/x.bin" and "data/x.bin" name the same file, and the queue,
// the record of the install and the clean-up compare targets as text.
QString cleanTarget(const QString& target)
{
    QStringList segments = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    segments.removeAll(QStringLiteral("."));
    return segments.join(QLatin1Char('/'));
}

QString folderOf(const QString& target)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : target.left(slash);
}

} // namespace

Patcher::Patcher(const QString& name, int index, QObject* parent)
    : QObject(parent)
    , name(name)
    , index(index)
{}

Patcher::~Patcher()
{
    // A run under way ends silently, and its unfinished file goes with it.
    if (reply)
        disconnect(reply, nullptr, this, nullptr);
    sink.discard();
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
    if (!serverFolder.isEmpty())
        checked = filesToDownload(serverFolder, parsed);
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
        if (!staysInside(file.target))
            continue;
        Checked entry;
        entry.file.target = cleanTarget(file.target);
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
    failure = GameFileWriter::Failure();
    if (StorageUtil::getServerFolder(name).isEmpty()) {
        failure.what = kNoServerFolder;
        failure.path = name;
        finishError(0);
        return;
    }
    connect(thread(), &QThread::finished, this, &Patcher::onThreadFinished,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    running = true;
    clearedFolders.clear();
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
    if (!manager)
        manager = new QNetworkAccessManager(this);
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
    }

    current = queue.last();
    sink.discard();
    bodyHash.reset();
    sinkTried = false;
    folderFailed = false;
    emit fileStart(current.target, current.filesize);

    QNetworkRequest request(addressOf(current));
    request.setTransferTimeout(transferTimeoutMs);
    reply = manager->get(request);
    reply->setReadBufferSize(ReplyBufferBytes);
    connect(reply, &QNetworkReply::readyRead, this, &Patcher::onReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this](qint64 received, qint64 total) { onProgress(qulonglong(received), qulonglong(total)); });
    connect(reply, &QNetworkReply::finished, this, &Patcher::onDownloaded);
}

void Patcher::onProgress(qulonglong received, qulonglong total)
{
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
    const QString folder = folderOf(current.target);
    return folder.isEmpty() || GameFileWriter::makeFolders(serverFolder, folder, &failure);
}

void Patcher::openSink()
{
    sinkTried = true;
    const QString serverFolder = StorageUtil::getServerFolder(name);
    if (!makeServerFolder(serverFolder) || !makeEntryFolder(serverFolder)) {
        // Nothing can be stored; the finished reply reports the folder that failed.
        folderFailed = true;
        QPointer<QNetworkReply> pending = reply;
        QTimer::singleShot(0, this, [pending] {
            if (pending && pending->isRunning())
                pending->abort();
        });
        return;
    }
    // A file that cannot be created is reported once the body has been verified, like any failed write.
    openFile(serverFolder);
}

void Patcher::openFile(const QString& serverFolder)
{
    const QString folder = folderOf(current.target);
    if (!clearedFolders.contains(folder)) {
        clearedFolders.insert(folder);
        for (const QString& path : GameFileWriter::removeStaleFiles(serverFolder, folder))
            qDebug() << "removed unfinished download of an earlier run" << path;
    }
    sink.open(serverFolder, current.target);
}

void Patcher::onThreadFinished()
{
    // The run ends silently, as when the patcher is destroyed, and leaves no unfinished file behind.
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
    }
    sink.discard();
    running = false;
}

void Patcher::consumeBody()
{
    if (readBuffer.size() != ReadChunkBytes)
        readBuffer.resize(ReadChunkBytes);
    while (reply->bytesAvailable() > 0) {
        const qint64 n = reply->read(readBuffer.data(), readBuffer.size());
        if (n <= 0)
            break;
        if (folderFailed)
            continue;
        bodyHash.addData(readBuffer.constData(), n);
        sink.write(readBuffer.constData(), n);
    }
}

void Patcher::onReadyRead()
{
    if (!reply || sender() != reply)
        return;
    if (!sinkTried)
        openSink();
    consumeBody();
}

void Patcher::onDownloaded()
{
    if (!reply || sender() != reply)
        return;
    if (reply->bytesAvailable() > 0)
        onReadyRead();

    const QString serverFolder = StorageUtil::getServerFolder(name);
    if (!makeServerFolder(serverFolder)) {
        finishError(0);
        return;
    }

    takeLast();

    if (folderFailed || !makeEntryFolder(serverFolder)) {
        finishError(0);
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        finishError(1);
        return;
    }

    const QByteArray digest = bodyHash.result();
    if (digest.size() != 32 || digest != current.hash) {
        qDebug() << "Hash mismatch for" << current.target;
        finishError(2);
        return;
    }

    // An empty body never opened the file.
    if (!sinkTried) {
        sinkTried = true;
        openFile(serverFolder);
    }
    if (!sink.commit(current.filetype == 0)) {
        failure = sink.failure();
        finishError(0);
        return;
    }

    emit fileFinish();
    downloadOne();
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
        if (!staysInside(recorded))
            continue;
        // Older records may spell a file the manifest still lists another way.
        const QString file = cleanTarget(recorded);
        if (file.isEmpty() || manifestFiles.contains(file))
            continue;
        const QString path = absolute + QLatin1Char('/') + file;
        qDebug() << "prune: removing stale file" << path;
        GameFileWriter::removeFile(serverFolder, file);
    }

    QStringList folders;
    QDirIterator it(absolute, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(it.next());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& folder : qAsConst(folders))
        QDir().rmdir(folder);
}

void Patcher::finishDone()
{
    running = false;
    emit patchDone(index);
}

void Patcher::finishError(int code)
{
    // The other codes have their own trace: a hash mismatch its line, a network error the reply's.
    if (code == 0)
        failure.log();
    sink.discard();
    running = false;
    emit patchError(index, code);
}
