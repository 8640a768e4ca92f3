#pragma once

#include "gamefilewriter.h"
#include "sha256.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// Takes the bodies of game files from the network thread, one file after another in the order they were
// begun, and hashes them on one thread while another writes and syncs them, so that the network thread only
// moves bytes along, the hash never waits for the disk and a file's sync overlaps the next file. What waits
// to be hashed or written is bounded: hasRoom() turns false at the bound, and the room callback runs once
// both have drained to half.
class GameFileSink
{
public:
    enum Result
    {
        Written,
        Mismatch,
        Failed
    };

    // A failed write comes with its cause.
    using FinishedCallback = std::function<void(Result, const GameFileFailure&)>;
    // The first failure to create or write a file, as soon as it happens: the rest of that file is dropped.
    using FailedCallback = std::function<void(const GameFileFailure&)>;

    // The callbacks run on `context`'s thread, queued; none runs for a file of before the last cancel().
    GameFileSink(QObject* context, FinishedCallback onFinished, std::function<void()> onRoom,
                 FailedCallback onFailed);
    ~GameFileSink();

    GameFileSink(const GameFileSink&) = delete;
    GameFileSink& operator=(const GameFileSink&) = delete;

    // A new file for `target` below `serverFolder`, whose folder must exist. False, with the cause, when the
    // threads cannot be started; nothing of the file is then done.
    bool begin(const QString& serverFolder, const QString& target, GameFileFailure* failure);
    void append(const QByteArray& data);
    // Compares the body's SHA-256 with `hash`; on a match the file takes the target's place once it is on
    // disk. The result comes through the finished callback.
    void finish(const QByteArray& hash, bool executable);
    // False while the bytes waiting to be hashed or written have reached the bound.
    bool hasRoom();
    // Drops everything not yet done and removes the unfinished file; returns once that is done.
    void cancel();
    // cancel(), then ends the threads; a later begin() starts them again.
    void stop();

private:
    struct Job
    {
        enum Kind
        {
            Begin,
            Data,
            Finish
        } kind;
        QByteArray data; // the body's bytes, or the expected hash
        QString serverFolder;
        QString target;
        bool executable = false;
        quint64 file = 0; // numbers the files, so the writer takes the verdict of its own
    };

    // One of the two threads with the jobs it has still to do.
    struct Stage
    {
        std::deque<Job> jobs;
        std::condition_variable wake;
        qint64 pendingBytes = 0;
        bool busy = false;
        std::thread thread;
    };

    // Starts the threads unless they run; false, with the cause, when the system refuses one.
    bool startThreads(const QString& target, GameFileFailure* failure);
    void endThreads();
    void push(Job&& job);
    void run(Stage& stage);
    void hashJob(const Job& job);
    // The result counts for a Finish job only.
    Result writeJob(const Job& job, quint64 jobGeneration);
    // Tells the owner at once why the writer failed.
    void reportFailure(quint64 jobGeneration);
    // Runs `call` on the context's thread unless a cancel() came after the job of `jobGeneration`.
    void post(std::function<void()> call, quint64 jobGeneration);

    // Outlives the threads: the owner stops the sink before it goes.
    QObject* context;
    FinishedCallback onFinished;
    std::function<void()> onRoom;
    FailedCallback onFailed;

    std::mutex mutex;
    Stage hashing;
    Stage writing;
    std::condition_variable idle;
    bool stopping = false;
    bool wantRoom = false;
    quint64 files = 0;
    // The hash's verdict on each finished file: true when it matched.
    std::map<quint64, bool> verdicts;
    std::condition_variable verdict;
    // Results and room calls of an earlier generation are dropped.
    std::atomic<quint64> generation{0};

    // Each used by its own thread only, or under the mutex while both threads are idle.
    Sha256 hash;
    GameFileWriter writer;
    bool opened = false;
};
