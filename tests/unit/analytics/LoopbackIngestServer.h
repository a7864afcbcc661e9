/*
 * Declares a local HTTP test server. start() listens, and baseUrl() builds addresses on it. The
 * mode set by answerWithStatus() or answerWith() decides how each request is answered. Parsed
 * requests and the connection count stay public so tests can inspect them.
 */
#pragma once

#include <QHash>
#include <QList>
#include <QTcpServer>
#include <QUrl>

// An HTTP/1.1 ingest endpoint on 127.0.0.1 that records each request and answers as told.
class LoopbackIngestServer : public QObject {
    Q_OBJECT
public:
    enum class Answer { status, dropConnection, notHttp, never };
    struct Request {
        QByteArray method;
        QByteArray target;
        QByteArray version;
        QHash<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };

    explicit LoopbackIngestServer(QObject *parent = nullptr);
    bool start();
    QUrl baseUrl(const QString &path = QStringLiteral("/")) const;

    // Also switches the mode back to status, so it undoes an earlier answerWith().
    void answerWithStatus(int status) { m_answer = Answer::status; m_status = status; }
    void answerWith(Answer answer) { m_answer = answer; }

    QList<Request> requests;
    int connections = 0;

private:
    void handleReadyRead(QTcpSocket *socket);

    QTcpServer m_server;
    Answer m_answer = Answer::status;
    int m_status = 200;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};
