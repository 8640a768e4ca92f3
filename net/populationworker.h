#pragma once

#include "abstractnetworker.h"

#include <QPointer>
#include <QString>
#include <QTimer>

// Polls the service every ten seconds for the population of the server the main window shows.
class PopulationWorker : public AbstractNetWorker
{
    Q_OBJECT

public:
    explicit PopulationWorker(QObject* parent = nullptr);
    ~PopulationWorker() override;

signals:
    void updatePopulation(QString gameserver, int population);

public slots:
    void setGameserver(const QString& gameserver);

private slots:
    void fetch();
    void start();
    void stop();

private:
    void onResponse(QSharedPointer<QNetworkReply> reply, QString gameserver);

    QPointer<QTimer> timer;
    QString gameserver;
    bool running = false;
};
