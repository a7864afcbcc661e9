/*
 * A minimal HTTP endpoint on the loopback interface for tests. Each accepted socket's bytes
 * collect in its own buffer until the headers and the Content-Length body have arrived. The parsed
 * request is then appended to requests before any answer. The reply depends on m_answer: a fixed
 * status response, a non-HTTP line, an abort or silence. The connections counter counts every
 * accepted socket.
 */
#include "LoopbackIngestServer.h"

#include <QTcpSocket>

namespace {
// 16 MiB (16777216 bytes); a connection whose buffer grows past this is aborted.
constexpr int kMaxRequestBytes = 16 * 1024 * 1024;
}

LoopbackIngestServer::LoopbackIngestServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting sockets, so all of them are
        // taken.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++connections;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // The buffer entry goes before the socket is deleted, so no entry outlives its
                // socket.
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

bool LoopbackIngestServer::start()
{
    // Port 0 lets the system choose a free port; baseUrl reads the chosen one back.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl LoopbackIngestServer::baseUrl(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void LoopbackIngestServer::handleReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > kMaxRequestBytes) {
        socket->abort();
        return;
    }
    const auto headerEnd = buffer.indexOf("\r\n\r\n");
    // Headers not yet complete: the bytes stay buffered for the next readyRead.
    if (headerEnd < 0)
        return;
    // Splitting on '\n' and trimming each line also removes the '\r' of CRLF.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    Request request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        socket->abort();
        return;
    }
    request.method = requestLine.at(0);
    request.target = requestLine.at(1);
    request.version = requestLine.at(2);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const auto colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    // A missing or non-numeric Content-Length counts as 0, so the body is empty.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The body must be complete: with headerEnd 100 and length 5, 109 bytes are needed.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    // The whole buffer is cleared, so any bytes past the body are dropped too.
    buffer.clear();
    requests.append(request);

    switch (m_answer) {
    case Answer::dropConnection:
        socket->abort();
        return;
    case Answer::never:
        return; // the connection stays open, unanswered
    case Answer::notHttp:
        socket->write("hello there\r\n\r\n");
        socket->disconnectFromHost();
        return;
    case Answer::status:
        socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(m_status)
                      + " Answer\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        socket->disconnectFromHost();
        return;
    }
}
