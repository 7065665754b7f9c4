// A tile server on 127.0.0.1 for cache tests: answers /tiles/{z}/{x}/{y}.png with a PNG that
// the response lets a browser keep for a week, as public tile servers do, and counts what it
// sends. Tiles are noise, which PNG cannot compress: a few of them weigh what the test needs.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <vector>

namespace skevlin::test {

class TileServer : public QObject {
public:
    int tiles_served = 0;
    qint64 bytes_served = 0;

    // `side`: the tiles' width and height in pixels (the page draws them at 256 whatever they are).
    explicit TileServer(int side = 256)
    {
        QRandomGenerator random(side);
        for (int n = 0; n < 4; ++n) {
            QImage tile(side, side, QImage::Format_RGB32);
            for (int y = 0; y < side; ++y) {
                auto* line = reinterpret_cast<quint32*>(tile.scanLine(y));
                for (int x = 0; x < side; ++x)
                    line[x] = 0xff000000u | (random.generate() & 0xffffffu);
            }
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            tile.save(&buffer, "PNG");
            _pngs.push_back(png);
        }
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    _pending.remove(socket);
                    socket->deleteLater();
                });
            }
        });
        _server.listen(QHostAddress::LocalHost);
    }

    bool listening() const { return _server.isListening(); }
    QString url_template() const
    {
        return QStringLiteral("http://127.0.0.1:%1/tiles/{z}/{x}/{y}.png").arg(_server.serverPort());
    }
    qint64 tile_bytes() const { return _pngs.front().size(); }

    // From now on no connection is taken, as when the network is gone.
    void stop() { _server.close(); }

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& pending = _pending[socket];
        pending += socket->readAll();
        if (!pending.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> request_line = pending.left(pending.indexOf("\r\n")).split(' ');
        _pending.remove(socket);
        const QByteArray path = request_line.size() > 1 ? request_line[1] : QByteArray();
        QByteArray head;
        QByteArray body;
        if (path.startsWith("/tiles/")) {
            body = _pngs[std::size_t(qHash(path) % _pngs.size())];
            head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=604800\r\n";
            ++tiles_served;
            bytes_served += body.size();
        } else {
            body = "not here";
            head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
        }
        socket->write(head + "Content-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    std::vector<QByteArray> _pngs;
    QHash<QTcpSocket*, QByteArray> _pending;
};

}  // namespace skevlin::test
