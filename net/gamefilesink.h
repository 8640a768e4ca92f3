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
#include <mutex>
#include <thread>

// Hashes and writes the bodies of game files on a thread of its own, one file after another in the order they
// were begun, so that the network thread only moves bytes along and a file's sync overlaps the next
// download. What waits to be written is bounded: hasRoom() turns false at the bound, and the room callback
// runs once it has drained to half.
class GameFileSink
{
public:
    enum Result
    {
        Written,
        Mismatch,
        Failed
    };

    // The callbacks run on `context`'s thread, queued; none runs after cancel() or once `context` is gone.
    // A failed write comes with its cause.
    using FinishedCallback = std::function<void(Result, const GameFileWriter::Failure&)>;
    GameFileSink(QObject* context, FinishedCallback onFinished, std::function<void()> onRoom);
    ~GameFileSink();

    GameFileSink(const GameFileSink&) = delete;
    GameFileSink& operator=(const GameFileSink&) = delete;

    // A new file for `target` below `serverFolder`, whose folder must exist.
    void begin(const QString& serverFolder, const QString& target);
    void append(const QByteArray& data);
    // Compares the body's SHA-256 with `hash`; on a match the file takes the target's place once it is on
    // disk. The result comes through the finished callback.
    void finish(const QByteArray& hash, bool executable);
    // False while the bytes waiting to be written have reached the bound; the room callback follows later.
    bool hasRoom();
    // Drops everything not yet written and removes the unfinished file; returns once that is done.
    void cancel();
    // cancel(), then ends the thread; a later begin() starts it again.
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
    };

    void push(Job&& job);
    void run();
    // The result counts for a Finish job only.
    Result process(const Job& job);
    // Runs `call` on the context's thread unless a cancel() came after the job of `jobGeneration`.
    void post(std::function<void()> call, quint64 jobGeneration);

    // Outlives the thread: the owner stops the sink before it goes.
    QObject* context;
    FinishedCallback onFinished;
    std::function<void()> onRoom;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Job> jobs;
    qint64 pendingBytes = 0;
    bool busy = false;
    bool stopping = false;
    bool wantRoom = false;
    // Results and room calls of an earlier generation are dropped.
    std::atomic<quint64> generation{0};
    std::thread thread;

    // Used by the writing thread only, or under the mutex while it is idle.
    GameFileWriter writer;
    Sha256 hash;
    bool opened = false;
};
