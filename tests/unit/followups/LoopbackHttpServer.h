#pragma once

#include <QHash>
#include <QList>
#include <QTcpServer>
#include <QUrl>

#include <functional>

// An HTTP/1.1 server on 127.0.0.1 that answers each path as the test says and records what
// the client sent. One request per connection.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Route {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool hang = false;          // read the request, never answer
        qint64 streamedBytes = 0;   // after `body`, this many filler bytes, written as the client reads
        bool sendLength = true;     // Content-Length (else the end of the body is the close)
    };
    struct Request {
        QByteArray path;
        QByteArray head; // request line and headers as received
        QByteArray header(const QByteArray &name) const;
    };

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    bool start();
    QUrl url(const QString &path) const;

    void route(const QByteArray &path, Route route) { m_routes.insert(path, std::move(route)); }
    static Route html(const QByteArray &body) { return Route{200, {{"Content-Type", "text/html; charset=utf-8"}}, body}; }
    static Route redirect(const QByteArray &location) { return Route{302, {{"Location", location}}, {}}; }

    QList<Request> requests;
    qint64 streamedBytesWritten = 0; // filler bytes the client took before it stopped

private:
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Route &route);

    QHash<QByteArray, Route> m_routes;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QTcpServer m_server; // last: its sockets go first, while the buffers still exist
};
