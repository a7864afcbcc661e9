/*
 * Serves canned HTTP answers on loopback for tests. Each accepted socket gathers bytes in its own
 * buffer until the blank line that ends the head. The request is then recorded in requests and
 * answered from the route table, with 404 for unknown paths. answer writes the head and body and
 * then either closes, or streams filler paced by bytesWritten, counting it in
 * streamedBytesWritten.
 */
#include "LoopbackHttpServer.h"

#include <QTcpSocket>

namespace {
// A new chunk of filler is queued only while the socket's unsent bytes are at most this much.
constexpr qint64 kFillerChunk = 64 * 1024;
}

// Lines are split on '\n' alone, so trimmed() drops each trailing '\r'. The name match ignores
// case and the first match wins; the result is empty when no line matches.
QByteArray LoopbackHttpServer::Request::header(const QByteArray &name) const
{
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The buffer goes with its socket, so a reused pointer never inherits stale bytes.
            connect(socket, &QObject::destroyed, this, [this, socket] { m_buffers.remove(socket); });
        }
    });
}

bool LoopbackHttpServer::start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    // start() listens on port 0, so the URL must carry the port that was actually bound.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Only the head is used; any request body is ignored when the buffer is cleared.
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    Request request;
    request.head = buffer.left(end);
    // The second space-separated field of the request line, e.g. "/page" from "GET /page
    // HTTP/1.1".
    request.path = request.head.split(' ').value(1);
    buffer.clear();
    requests.append(request);
    answer(socket, m_routes.value(request.path, Route{404, {}, "not here"}));
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const Route &route)
{
    // A hanging route leaves the connection open with no answer, for client timeouts.
    if (route.hang)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " X\r\nConnection: close\r\n";
    for (const auto &[name, value] : route.headers)
        head += name + ": " + value + "\r\n";
    if (route.sendLength)
        head += "Content-Length: " + QByteArray::number(route.body.size() + route.streamedBytes) + "\r\n";
    socket->write(head + "\r\n" + route.body);
    if (route.streamedBytes <= 0) {
        socket->disconnectFromHost();
        return;
    }
    // Written only as fast as the client takes it, so the count shows where it stopped.
    auto remaining = std::make_shared<qint64>(route.streamedBytes);
    auto more = [this, socket, remaining] {
        if (*remaining <= 0 || socket->bytesToWrite() > kFillerChunk)
            return;
        const qint64 n = std::min(kFillerChunk, *remaining);
        *remaining -= n;
        streamedBytesWritten += n;
        socket->write(QByteArray(n, ' '));
        if (*remaining <= 0)
            socket->disconnectFromHost();
    };
    // Every bytesWritten calls more again. With the socket as context, the connection ends when
    // the socket does.
    connect(socket, &QTcpSocket::bytesWritten, socket, more);
    more();
}
