/*
 * Queues the begin, data and finish steps of each game file for a writing thread, which push
 * starts on demand and which takes them in order, hashing and writing each body and then
 * committing or discarding the file. Finish results and room calls go back to the context's thread
 * through post, tagged with the generation they belong to. cancel bumps that generation so those
 * calls are dropped. pendingBytes counts queued body bytes, so hasRoom can hold the network thread
 * back.
 */
#include "gamefilesink.h"

#include <QMetaObject>

namespace {

// With the reply's own buffer this bounds what a download holds in memory, however large the file.
constexpr qint64 kPendingBound = 2 << 20;

} // namespace

GameFileSink::GameFileSink(QObject* context, FinishedCallback onFinished, std::function<void()> onRoom)
    : context(context)
    , onFinished(std::move(onFinished))
    , onRoom(std::move(onRoom))
{}

GameFileSink::~GameFileSink()
{
    stop();
}

void GameFileSink::push(Job&& job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The thread starts on the first job, or again after stop joined it; stopping is cleared
        // so the new thread does not end at once.
        if (!thread.joinable()) {
            stopping = false;
            thread = std::thread([this] { run(); });
        }
        if (job.kind == Job::Data)
            pendingBytes += job.data.size();
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void GameFileSink::begin(const QString& serverFolder, const QString& target)
{
    Job job{Job::Begin, QByteArray(), serverFolder, target};
    push(std::move(job));
}

void GameFileSink::append(const QByteArray& data)
{
    if (data.isEmpty())
        return;
    Job job{Job::Data, data, QString(), QString()};
    push(std::move(job));
}

void GameFileSink::finish(const QByteArray& expected, bool executable)
{
    Job job{Job::Finish, expected, QString(), QString(), executable};
    push(std::move(job));
}

bool GameFileSink::hasRoom()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (pendingBytes < kPendingBound)
        return true;
    wantRoom = true;
    return false;
}

void GameFileSink::cancel()
{
    std::unique_lock<std::mutex> lock(mutex);
    ++generation;
    jobs.clear();
    // A job the thread has already taken may still use the writer, so the writer is reset only
    // after that job ends.
    idle.wait(lock, [this] { return !busy; });
    pendingBytes = 0;
    wantRoom = false;
    // The writing thread waits for a job, so its state may be touched here.
    writer.discard();
    hash.reset();
    opened = false;
}

void GameFileSink::stop()
{
    cancel();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
    thread = std::thread();
}

void GameFileSink::run()
{
    for (;;) {
        Job job;
        quint64 jobGeneration;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            // While jobs remain they are still processed, so the thread ends only once stopping is
            // set and the queue is empty.
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
            jobGeneration = generation;
            busy = true;
        }
        const Result result = process(job);
        bool room = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            busy = false;
            // A data job taken before a cancel must not subtract, because cancel already set
            // pendingBytes to zero.
            if (job.kind == Job::Data && jobGeneration == generation) {
                pendingBytes -= job.data.size();
                room = wantRoom && pendingBytes <= kPendingBound / 2;
                if (room)
                    wantRoom = false;
            }
        }
        idle.notify_all();
        if (job.kind == Job::Finish) {
            const GameFileWriter::Failure failure = writer.failure();
            post([this, result, failure] { onFinished(result, failure); }, jobGeneration);
        }
        if (room)
            post(onRoom, jobGeneration);
    }
}

void GameFileSink::post(std::function<void()> call, quint64 jobGeneration)
{
    QMetaObject::invokeMethod(
        context,
        [this, call, jobGeneration] {
            // The generation is read again on the context's thread, so a cancel that came after
            // the job was posted still drops the call.
            if (jobGeneration == generation)
                call();
        },
        Qt::QueuedConnection);
}

GameFileSink::Result GameFileSink::process(const Job& job)
{
    switch (job.kind) {
    case Job::Begin:
        writer.discard();
        hash.reset();
        opened = writer.open(job.serverFolder, job.target);
        // Only a Finish job's result is used, so Begin and Data jobs return a placeholder.
        return Failed;
    case Job::Data:
        hash.addData(job.data.constData(), job.data.size());
        if (opened)
            writer.write(job.data.constData(), job.data.size());
        return Failed;
    case Job::Finish:
        break;
    }
    const QByteArray digest = hash.result();
    const bool wasOpened = opened;
    opened = false;
    // A SHA-256 digest is 32 bytes long. The hash is checked before the open state, so a wrong
    // body reports Mismatch even when the file could not be created.
    if (digest.size() != 32 || digest != job.data) {
        writer.discard();
        return Mismatch;
    }
    // A file that could not be created or written whole never takes the target's place.
    if (!wasOpened) {
        writer.discard();
        return Failed;
    }
    return writer.commit(job.executable) ? Written : Failed;
}
