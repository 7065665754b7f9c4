// A web server on 127.0.0.1 for page tests: logs the path of every request it gets and
// answers paths under /tiles/ with a small PNG, everything else with 404.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace skevlin::test {

// Each connection gets one answer: read() gathers bytes up to the blank line that ends the request
// head, logs the path, replies and closes. This runs from the event loop, so a test must let
// events run before it looks at paths.
class RequestLogger : public QObject {
public:
    QStringList paths;   // in the order the requests were read

    RequestLogger()
    {
        QImage tile(256, 256, QImage::Format_RGB32);
        tile.fill(QColor(200, 220, 240));
        QBuffer buffer(&_png);
        buffer.open(QIODevice::WriteOnly);
        tile.save(&buffer, "PNG");
        // One signal may stand for several waiting connections, so the loop takes them all.
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    // Also drops what a client left half sent, so no entry outlives its socket.
                    _pending.remove(socket);
                    socket->deleteLater();
                });
            }
        });
        // With no port given the system picks a free one, so origin() is of use only once this has
        // succeeded.
        _server.listen(QHostAddress::LocalHost);
    }

    bool listening() const { return _server.isListening(); }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }
    // The paths beginning with `prefix` among the requests from the `from`-th on.
    QStringList paths_starting(const QString& prefix, qsizetype from = 0) const
    {
        QStringList found;
        // A test can note paths.size() before a step and pass it as from to see just the later
        // requests.
        for (const QString& path : paths.mid(from))
            if (path.startsWith(prefix))
                found << path;
        return found;
    }

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& pending = _pending[socket];
        pending += socket->readAll();
        const qsizetype head_end = pending.indexOf("\r\n\r\n");
        // The head may arrive in pieces; the bytes stay in _pending until the next readyRead.
        if (head_end < 0)
            return;
        const QList<QByteArray> request_line = pending.left(pending.indexOf("\r\n")).split(' ');
        // pending refers into the hash and dangles from here on, so the request line is split off
        // first.
        _pending.remove(socket);
        const QString path = request_line.size() > 1 ? QString::fromLatin1(request_line[1]) : QString();
        paths << path;
        const bool tile = path.startsWith(QLatin1String("/tiles/"));
        const QByteArray body = tile ? _png : QByteArray("not here");
        socket->write((tile ? "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
                            : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n") +
                      QByteArray("Content-Length: ") + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        // Closes only once the written bytes have gone out.
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    QByteArray _png;
    QHash<QTcpSocket*, QByteArray> _pending;
};

}  // namespace skevlin::test
