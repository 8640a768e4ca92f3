/*
 * Each begin(), append() and finish() call becomes a Job pushed under one mutex onto the queues of
 * both stages; the hashing thread runs hashJob() and the writing thread runs writeJob(). At Finish
 * the hashing thread stores a verdict for the file's number, and the writer syncs, waits for that
 * verdict, then commits or discards. Each stage's pendingBytes bounds memory: hasRoom() sets
 * wantRoom at the bound, and run() posts onRoom once both stages have drained to half. cancel()
 * bumps generation, clears the queues, waits for both threads to be idle and resets the writer and
 * the hash, while every posted callback checks generation, so results from before the cancel are
 * dropped.
 */
#include "gamefilesink.h"

#include <QMetaObject>
#include <algorithm>
#include <system_error>

namespace {

// With the reply's own buffer this bounds what a download holds in memory, however large the file.
constexpr qint64 kPendingBound = 2 << 20;

} // namespace

GameFileSink::GameFileSink(QObject* context, FinishedCallback onFinished, std::function<void()> onRoom,
                           FailedCallback onFailed)
    : context(context)
    , onFinished(std::move(onFinished))
    , onRoom(std::move(onRoom))
    , onFailed(std::move(onFailed))
{}

GameFileSink::~GameFileSink()
{
    stop();
}

bool GameFileSink::startThreads(const QString& target, GameFileFailure* failure)
{
    // Both threads are started and ended on the owner's thread only.
    if (hashing.thread.joinable() && writing.thread.joinable())
        return true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared so that threads started after an endThreads() do not exit as soon as they run.
        stopping = false;
    }
    try {
        if (!hashing.thread.joinable())
            hashing.thread = std::thread([this] { run(hashing); });
        writing.thread = std::thread([this] { run(writing); });
        return true;
    } catch (const std::system_error& error) {
        // At the process limit, for instance.
        endThreads();
        // Written without a null check, so begin() has to be given a failure to fill.
        failure->what = "patch: cannot start a thread to write";
        failure->path = target;
        failure->error = error.code().value();
        return false;
    }
}

void GameFileSink::endThreads()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    hashing.wake.notify_one();
    writing.wake.notify_one();
    if (hashing.thread.joinable())
        hashing.thread.join();
    if (writing.thread.joinable())
        writing.thread.join();
    hashing.thread = std::thread();
    writing.thread = std::thread();
}

void GameFileSink::push(Job&& job)
{
    // Nothing to do it with: begin() has reported why.
    if (!writing.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (job.kind == Job::Begin)
            ++files;
        // Begin bumps the counter, so its Data and Finish jobs carry the same number; the third
        // begin() numbers its jobs 3.
        job.file = files;
        if (job.kind == Job::Data) {
            hashing.pendingBytes += job.data.size();
            writing.pendingBytes += job.data.size();
        }
        // The data is shared, not copied, between the two.
        hashing.jobs.push_back(job);
        writing.jobs.push_back(std::move(job));
    }
    hashing.wake.notify_one();
    writing.wake.notify_one();
}

bool GameFileSink::begin(const QString& serverFolder, const QString& target, GameFileFailure* failure)
{
    if (!startThreads(serverFolder + target, failure))
        return false;
    push(Job{Job::Begin, QByteArray(), serverFolder, target});
    return true;
}

void GameFileSink::append(const QByteArray& data)
{
    if (!data.isEmpty())
        push(Job{Job::Data, data, QString(), QString()});
}

void GameFileSink::finish(const QByteArray& expected, bool executable)
{
    push(Job{Job::Finish, expected, QString(), QString(), executable});
}

bool GameFileSink::hasRoom()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The larger of the two counts decides, so either stage lagging holds the bound.
    if (std::max(hashing.pendingBytes, writing.pendingBytes) < kPendingBound)
        return true;
    wantRoom = true;
    return false;
}

void GameFileSink::cancel()
{
    std::unique_lock<std::mutex> lock(mutex);
    ++generation;
    hashing.jobs.clear();
    writing.jobs.clear();
    // A writer waiting for a verdict gives up on the new generation.
    verdict.notify_all();
    // A job taken before the generation bump still runs to its end; waiting here keeps the writer
    // and hash untouched until no thread is inside a job.
    idle.wait(lock, [this] { return !hashing.busy && !writing.busy; });
    // Reset here because run() subtracts bytes only for jobs of the current generation.
    hashing.pendingBytes = 0;
    writing.pendingBytes = 0;
    wantRoom = false;
    verdicts.clear();
    // Both threads wait for a job, so their state may be touched here.
    writer.discard();
    hash.reset();
    opened = false;
}

void GameFileSink::stop()
{
    cancel();
    // Runs after cancel(), so both threads find empty queues with stopping set and return.
    endThreads();
}

void GameFileSink::run(Stage& stage)
{
    for (;;) {
        Job job;
        quint64 jobGeneration;
        {
            std::unique_lock<std::mutex> lock(mutex);
            stage.wake.wait(lock, [this, &stage] { return stopping || !stage.jobs.empty(); });
            // With stopping set a thread still does the jobs it has queued; only an empty queue
            // ends it.
            if (stage.jobs.empty())
                return;
            job = std::move(stage.jobs.front());
            stage.jobs.pop_front();
            // Read under the same lock as the job is taken, so a cancel() either clears this job
            // or comes after its generation is recorded.
            jobGeneration = generation;
            stage.busy = true;
        }
        Result result = Failed;
        if (&stage == &hashing)
            hashJob(job);
        else
            result = writeJob(job, jobGeneration);
        bool room = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stage.busy = false;
            // Bytes of a cancelled generation are not subtracted, since cancel() has already set
            // the counts to zero.
            if (job.kind == Job::Data && jobGeneration == generation) {
                stage.pendingBytes -= job.data.size();
                // Room is reported at half the bound: after a stall at 2097152 bytes, onRoom is
                // posted once, when both stages are at or below 1048576.
                room = wantRoom && std::max(hashing.pendingBytes, writing.pendingBytes) <= kPendingBound / 2;
                if (room)
                    wantRoom = false;
            }
        }
        // Wakes cancel(), which waits for both busy flags to clear.
        idle.notify_all();
        if (&stage == &writing && job.kind == Job::Finish) {
            // Copied on the writer thread before posting, since the next Begin reuses the writer.
            const GameFileFailure failure = writer.failure();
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
            // Checked on the context thread when the call runs, so a cancel() that came after the
            // post still drops it.
            if (jobGeneration == generation)
                call();
        },
        Qt::QueuedConnection);
}

void GameFileSink::reportFailure(quint64 jobGeneration)
{
    const GameFileFailure failure = writer.failure();
    post([this, failure] { onFailed(failure); }, jobGeneration);
}

void GameFileSink::hashJob(const Job& job)
{
    switch (job.kind) {
    case Job::Begin:
        hash.reset();
        break;
    case Job::Data:
        hash.addData(job.data.constData(), job.data.size());
        break;
    case Job::Finish: {
        const QByteArray digest = hash.result();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The hash matches only when the expected value is the same 32 bytes; an empty
            // expected hash never matches.
            verdicts[job.file] = digest.size() == 32 && digest == job.data;
        }
        verdict.notify_all();
        break;
    }
    }
}

GameFileSink::Result GameFileSink::writeJob(const Job& job, quint64 jobGeneration)
{
    switch (job.kind) {
    case Job::Begin:
        writer.discard();
        opened = writer.open(job.serverFolder, job.target);
        // With opened false, the rest of this file's Data jobs are skipped, so the open failure is
        // reported once.
        if (!opened)
            reportFailure(jobGeneration);
        return Failed;
    case Job::Data:
        // After the first failed write the remaining data is skipped, so a file reports at most
        // one write failure.
        if (opened && !writer.failed() && !writer.write(job.data.constData(), job.data.size()))
            reportFailure(jobGeneration);
        return Failed;
    case Job::Finish:
        break;
    }
    const bool wasOpened = opened;
    // Cleared before the wait, so a later Data job without a Begin writes nothing.
    opened = false;
    // The sync runs while the hash finishes; a file that fails its hash is removed all the same.
    const bool synced = wasOpened && writer.sync();
    bool matched = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The writer waits for its own file's verdict, or gives up when a cancel() changes the
        // generation.
        verdict.wait(lock, [&] { return verdicts.count(job.file) || jobGeneration != generation; });
        if (jobGeneration != generation) {
            lock.unlock();
            writer.discard();
            return Failed;
        }
        matched = verdicts[job.file];
        verdicts.erase(job.file);
    }
    // Checked before the sync result, so a file whose hash fails reports Mismatch even when its
    // sync also failed.
    if (!matched) {
        writer.discard();
        return Mismatch;
    }
    // A file that could not be created or written whole never takes the target's place.
    if (!synced) {
        writer.discard();
        return Failed;
    }
    // A failed commit reaches the finished callback through writer.failure(), which run() reads
    // after this returns.
    return writer.commit(job.executable) ? Written : Failed;
}
