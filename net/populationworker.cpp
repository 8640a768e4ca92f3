/*
 * Starts a ten-second timer once a server is set and fetches that server's population on each
 * tick. Each answer is emitted with the server the request was made for, or -1 when no figure
 * could be read. The thread's finished signal stops the timer on the network thread before the
 * worker is destroyed.
 */
#include "populationworker.h"

#include "serviceurls.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

PopulationWorker::PopulationWorker(QObject* parent)
    : AbstractNetWorker(parent)
{
    // The toolkit stops a timer only from its own thread, and the worker is destroyed after the network
    // thread has ended; the thread's last signal, emitted on that thread, is the last chance.
    connect(thread(), &QThread::finished, this, &PopulationWorker::stop, Qt::DirectConnection);
}

PopulationWorker::~PopulationWorker()
{
    stop();
}

void PopulationWorker::setGameserver(const QString& gameserver)
{
    this->gameserver = gameserver;
    // While the timer runs, a new server only changes what the next tick fetches.
    if (!running)
        start();
}

void PopulationWorker::start()
{
    if (!timer)
        timer = new QTimer(this);
    timer->setInterval(10000);
    // UniqueConnection keeps repeated starts from connecting fetch more than once.
    connect(timer.data(), &QTimer::timeout, this, &PopulationWorker::fetch, Qt::UniqueConnection);
    timer->start();
    running = true;
}

void PopulationWorker::stop()
{
    if (timer) {
        disconnect(timer.data(), &QTimer::timeout, this, &PopulationWorker::fetch);
        timer->stop();
    }
    running = false;
}

void PopulationWorker::fetch()
{
    if (gameserver.isEmpty() || !running)
        return;
    // Captured by value, so an answer arriving after setGameserver changed the server is still
    // reported under the one it was asked for.
    const QString key = gameserver;
    get(ServiceUrls::population(key),
        [this, key](QSharedPointer<QNetworkReply> reply) { onResponse(reply, key); });
}

void PopulationWorker::onResponse(QSharedPointer<QNetworkReply> reply, QString gameserver)
{
    qDebug() << "PopulationWorker::onResponse";
    // Stays -1 on a network error, a body that is not a JSON object, or one without a population
    // key.
    int population = -1;
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Unexpected error while getting population: " << reply->error();
    } else {
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        qDebug() << "got pop for" << gameserver;
        if (document.isObject() && document.object().contains(QLatin1String("population")))
            population = document.object().value(QLatin1String("population")).toInt(0);
        qDebug() << population;
    }
    emit updatePopulation(gameserver, population);
}
