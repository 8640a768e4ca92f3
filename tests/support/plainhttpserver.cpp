/*
 * Serves one fixed body over plain HTTP on 127.0.0.1. Each accepted connection is counted, sent a
 * 200 response whose Content-Length matches the body, and closed without its request being read.
 */
#include "plainhttpserver.h"

#include <QTcpSocket>

PlainHttpServer::PlainHttpServer(const QByteArray& body, QObject* parent)
    : QTcpServer(parent)
    , m_body(body)
{
    connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = nextPendingConnection()) {
            ++m_connections;
            // The socket is parented to the server, so deleting it on disconnect keeps finished
            // connections from piling up.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body);
            socket->disconnectFromHost();
        }
    });
}

bool PlainHttpServer::start()
{
    return listen(QHostAddress::LocalHost);
}

QUrl PlainHttpServer::url(const QString& path) const
{
    // serverPort() is 0 until start() succeeds, so call this afterwards.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
}
