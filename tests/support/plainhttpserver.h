#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QUrl>

// A plain HTTP service on 127.0.0.1 that answers every request with the same body: what a network
// attacker can offer in place of an https answer. It runs in the thread that made it.
class PlainHttpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit PlainHttpServer(const QByteArray& body, QObject* parent = nullptr);

    // Listens on a free port; false when it cannot.
    bool start();
    QUrl url(const QString& path) const;
    int connections() const { return m_connections; }

private:
    QByteArray m_body;
    int m_connections = 0;
};
