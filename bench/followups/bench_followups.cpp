// Text recognition and link previews: the recognition of a 1000x300 picture of two lines on one
// engine, the main thread's share of it, the engines' resident memory after ten recognitions,
// the main thread's share of a link-preview fetch from a loopback server, and the reading of a
// page whose head holds one tag with a huge number of attributes.
#include "links/LinkPreviewManager.h"
#include "recognition/OCRManager.h"

#include "platform/network/HtmlMetadata.h"
#include "platform/network/NetworkLinkMetadataProvider.h"
#include "platform/tesseract/TesseractTextRecognizer.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace {

QByteArray twoLinePicture()
{
    QImage image(1000, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(44);
    painter.setFont(font);
    painter.drawText(40, 115, QStringLiteral("Quarterly report ready"));
    painter.drawText(40, 215, QStringLiteral("Meeting moved to Friday"));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

double residentMB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Recognition as a worker does it: decode, recognise, on this one thread with one engine.
void BM_RecognizeTwoLines1000x300(benchmark::State &state)
{
    auto engine = platform::TesseractTextRecognizer::create();
    if (!engine) {
        state.SkipWithError("no Tesseract data");
        return;
    }
    const QImage image = QImage::fromData(twoLinePicture());
    const double cpu0 = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (auto _ : state) {
        auto lines = engine->recognize(image);
        benchmark::DoNotOptimize(lines);
    }
    // Near 1: the recognition keeps to one core.
    state.counters["cores_used"] = (processCpuSeconds() - cpu0) / (double(wall.nsecsElapsed()) / 1e9);
}
BENCHMARK(BM_RecognizeTwoLines1000x300)->Unit(benchmark::kMillisecond)->Iterations(10);

// CPU time of the calling thread alone.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What performOCR costs the main thread: reading the header, queueing the work, waking for the
// answer and running the completion; measured as the main thread's own CPU time while it
// waits in its event loop. The recognition itself runs meanwhile on the pool.
void BM_PerformOCRMainThreadHold(benchmark::State &state)
{
    OCRManager manager(platform::TesseractTextRecognizer::factory(), 1);
    const QByteArray bytes = twoLinePicture();
    QObject context;
    for (auto _ : state) {
        QEventLoop loop;
        const double cpu0 = threadCpuSeconds();
        manager.performOCR(bytes, &context, [&](const std::optional<QString> &) { loop.quit(); });
        loop.exec();
        state.SetIterationTime(threadCpuSeconds() - cpu0);
    }
}
BENCHMARK(BM_PerformOCRMainThreadHold)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// Resident memory the engines add: the pool as the program makes it, ten pictures.
void BM_EngineMemoryAfterTenRecognitions(benchmark::State &state)
{
    const QByteArray bytes = twoLinePicture();
    for (auto _ : state) {
        const double before = residentMB();
        OCRManager manager(platform::TesseractTextRecognizer::factory());
        QObject context;
        int done = 0;
        for (int i = 0; i < 10; ++i)
            manager.performOCR(bytes, &context, [&](const std::optional<QString> &) { ++done; });
        while (done < 10)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.counters["engines"] = manager.engineCount();
        state.counters["rss_added_MB"] = residentMB() - before;
        state.counters["rss_total_MB"] = residentMB();
    }
}
BENCHMARK(BM_EngineMemoryAfterTenRecognitions)->Unit(benchmark::kMillisecond)->Iterations(1);

// A tiny blocking HTTP server on loopback, on its own thread: a page with a picture.
class LoopbackServer {
public:
    LoopbackServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(m_fd, 16);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        QImage picture(600, 315, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QBuffer buffer(&m_png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    QUrl url(int n) const { return QUrl(QStringLiteral("http://127.0.0.1:%1/page?%2").arg(m_port).arg(n)); }

private:
    void serve()
    {
        while (!m_stop) {
            const int client = accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            char request[4096];
            const ssize_t n = read(client, request, sizeof request - 1);
            const QByteArray head(request, n > 0 ? int(n) : 0);
            QByteArray body, type;
            if (head.startsWith("GET /page")) {
                body = "<html><head><title>Benchmark page</title>"
                       "<meta property=\"og:image\" content=\"/cover.png\"></head><body></body></html>";
                type = "text/html";
            } else {
                body = m_png;
                type = "image/png";
            }
            const QByteArray answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: " + type +
                                      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            qsizetype sent = 0;
            while (sent < answer.size()) {
                const ssize_t w = write(client, answer.constData() + sent, size_t(answer.size() - sent));
                if (w <= 0)
                    break;
                sent += w;
            }
            close(client);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    QByteArray m_png;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The main thread's share of a preview fetch (page, picture, JPEG file): its own CPU time from
// the call to the completion, waiting in its event loop. Everything else runs on the
// fetcher's thread.
void BM_PreviewFetchMainThreadHold(benchmark::State &state)
{
    QTemporaryDir dir;
    LoopbackServer server;
    platform::NetworkLinkMetadataProvider provider;
    LinkPreviewManager manager(provider, dir.path());
    QObject context;
    int n = 0;
    qint64 wallNs = 0;
    for (auto _ : state) {
        bool gotPicture = false;
        QEventLoop loop;
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = threadCpuSeconds();
        manager.fetchPreview(server.url(++n), &context,
                             [&](const auto &, const auto &, const std::optional<QString> &file) {
                                 gotPicture = file.has_value();
                                 loop.quit();
                             });
        loop.exec();
        state.SetIterationTime(threadCpuSeconds() - cpu0);
        wallNs += wall.nsecsElapsed();
        if (!gotPicture)
            state.SkipWithError("the fetch brought no picture");
    }
    state.counters["fetch_wall_ms"] = benchmark::Counter(double(wallNs) / 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PreviewFetchMainThreadHold)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// A page whose head holds one tag with `count` distinct attributes after its title: the
// parse itself, on this thread.
void BM_ReadPageWithManyAttributes(benchmark::State &state)
{
    QByteArray html = "<html><head><title>Many attributes</title><meta";
    for (int64_t i = 0; i < state.range(0); ++i)
        html += " a" + QByteArray::number(i);
    html += "><meta property=\"og:image\" content=\"/p.png\"></head><body></body></html>";
    for (auto _ : state) {
        const platform::LinkMetadata metadata =
            platform::extractLinkMetadata(html, QUrl(QStringLiteral("https://example.org/")));
        if (!metadata.title)
            state.SkipWithError("no title");
    }
    state.counters["page_kb"] = double(html.size()) / 1024.0;
}
BENCHMARK(BM_ReadPageWithManyAttributes)->Arg(100000)->Arg(250000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false");
    QGuiApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
