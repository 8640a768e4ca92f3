/*
 * Computes SHA-256 digests through OpenSSL's EVP calls, one context per object; `ok` stays true
 * only while every call since the last initialization succeeded, so one failure makes result()
 * empty. ofFile streams a regular file in 1 MiB reads, and ofFiles runs ofFile on several threads
 * that claim indices from a shared atomic counter, largest files first, storing each digest at its
 * path's position.
 */
#include "sha256.h"

#include "uniquefd.h"

#include <QFile>
#include <QPair>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

Sha256::Sha256()
    : ctx(EVP_MD_CTX_new())
    , ok(false)
{
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(ctx);
}

void Sha256::reset()
{
    // When allocation of `ctx` failed, `ok` stays false for good and every result is empty.
    ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
}

void Sha256::addData(const char* data, qint64 length)
{
    if (ok && length > 0)
        ok = EVP_DigestUpdate(ctx, data, size_t(length)) == 1;
}

QByteArray Sha256::result()
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    const bool done =
        ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &length) == 1;
    // Reset even after a failed final step, so the object can hash again.
    reset();
    if (!done)
        return QByteArray();
    digest.truncate(int(length));
    return digest;
}

QByteArray Sha256::ofFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    // stat follows links, so a link to a regular file is hashed.
    if (::stat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QByteArray();
    // Without blocking, in case something else took the file's place since.
    const Platform::UniqueFd file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid())
        return QByteArray();
    const int fd = file.get();
    // Checked again on the descriptor: the path may name another file since the stat.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return QByteArray();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    constexpr size_t kChunk = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[kChunk]);
    Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        hash.addData(buffer.get(), n);
    }
    return hash.result();
}

QVector<QByteArray> Sha256::ofFiles(const QStringList& paths)
{
    QVector<QByteArray> digests(paths.size());
    // Largest first, so that a large file does not start last and finish alone.
    QVector<QPair<qint64, int>> order;
    order.reserve(paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        struct stat info;
        const bool known = ::stat(QFile::encodeName(paths.at(i)).constData(), &info) == 0;
        // A path that cannot be stat'ed sorts last as size 0; ofFile then gives it an empty
        // digest.
        order.append({known ? qint64(info.st_size) : 0, i});
    }
    std::stable_sort(
        order.begin(), order.end(),
        [](const QPair<qint64, int>& a, const QPair<qint64, int>& b) { return a.first > b.first; });

    QByteArray* results = digests.data();
    std::atomic<int> next{0};
    const auto work = [&] {
        // The atomic increment hands each index to exactly one thread, which stops at the first
        // index past the end.
        for (int i = next++; i < order.size(); i = next++)
            results[order.at(i).second] = ofFile(paths.at(order.at(i).second));
    };
    // At least the calling thread, at most one per path: 8 cores and 3 paths give 3 threads, 2 of
    // them helpers; an empty list gives 1.
    const int threads = qBound(1, QThread::idealThreadCount(), int(paths.size()));
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(threads - 1));
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer helpers: the calling thread takes what they would have done.
            break;
        }
    }
    // The helpers are joined before returning, since `work` refers to locals of this call.
    work();
    for (std::thread& helper : helpers)
        helper.join();
    return digests;
}
