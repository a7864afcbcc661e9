#include "recognition/OCRManager.h"

#include "crashlog/CrashLogger.h"
#include "images/BoundedImage.h"

#include <QLoggingCategory>
#include <QThread>

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

Q_LOGGING_CATEGORY(lcOCR, "com.morvane.clipboard.OCRManager")

namespace {

// Recognition is background work: it yields to everything the user is doing.
constexpr int kWorkerNice = 10;

// An engine's language model takes about 30 MB: a thread that has had no picture for this long
// lets its engine go, and a burst of pictures still shares one.
constexpr auto kEngineIdleRelease = std::chrono::seconds(2);

// The engine keeps coordinates in 16 bits and refuses a longer side.
constexpr int kEngineMaxSide = 32767;

bool isLarge(const QSize &size)
{
    return size.isValid() && qint64(size.width()) * size.height() > OCRManager::largePicturePixels;
}

QSize recognitionSize(const QSize &size)
{
    double scale = std::min(1.0, double(kEngineMaxSide) / std::max(size.width(), size.height()));
    if (isLarge(size))
        scale = std::min(scale, std::sqrt(double(OCRManager::largePicturePixels) / (double(size.width()) * size.height())));
    if (scale >= 1.0)
        return size;
    return QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale)));
}

// The picture at `to`, in grey, transparent areas white, each pixel the mean of the area it
// covers. It converts a few rows at a time: Qt's smooth scale, and its conversion of a 1-bit
// picture to grey, both make a 32-bit copy of the whole picture (144 MB for 36 megapixels).
QImage shrunkToGray(const QImage &picture, const QSize &to)
{
    constexpr int kStripRows = 64;
    const bool alpha = picture.hasAlphaChannel();
    const QImage::Format work = alpha ? QImage::Format_ARGB32 : QImage::Format_Grayscale8;
    QImage result(to, QImage::Format_Grayscale8);
    if (result.isNull())
        return result;
    std::vector<quint64> sums(size_t(to.width()));
    std::vector<quint32> counts(size_t(to.width()));
    std::vector<int> column(size_t(picture.width()));
    for (int x = 0; x < picture.width(); ++x)
        column[size_t(x)] = int(qint64(x) * to.width() / picture.width());
    int row = 0;
    QImage strip;
    for (int y = 0; y <= picture.height(); ++y) {
        const int target = y < picture.height() ? int(qint64(y) * to.height() / picture.height()) : to.height();
        if (target != row) {
            uchar *out = result.scanLine(row);
            for (int x = 0; x < to.width(); ++x)
                out[x] = counts[size_t(x)] ? uchar(sums[size_t(x)] / counts[size_t(x)]) : 255;
            std::fill(sums.begin(), sums.end(), 0);
            std::fill(counts.begin(), counts.end(), 0);
            row = target;
        }
        if (y == picture.height())
            break;
        if (y % kStripRows == 0) {
            strip = picture.format() == work ? picture.copy(0, y, picture.width(), kStripRows)
                                             : picture.copy(0, y, picture.width(), kStripRows).convertToFormat(work);
        }
        const uchar *in = strip.constScanLine(y % kStripRows);
        for (int x = 0; x < picture.width(); ++x) {
            int value = in[x];
            if (alpha) {
                const QRgb pixel = reinterpret_cast<const QRgb *>(in)[x];
                value = (qGray(pixel) * qAlpha(pixel) + 255 * (255 - qAlpha(pixel))) / 255;
            }
            sums[size_t(column[size_t(x)])] += quint64(value);
            ++counts[size_t(column[size_t(x)])];
        }
    }
    return result;
}


} // namespace

OCRManager::OCRManager(platform::TextRecognizerFactory factory, int workerCount, QObject *parent)
    : QObject(parent), m_factory(std::move(factory)), m_maxWorkers(std::max(1, workerCount))
{
}

OCRManager::~OCRManager()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
        for (platform::TextRecognizer *engine : m_engines)
            engine->cancel();
    }
    m_wake.notify_all();
    // No worker retires once stopping is set: the list stays as it is.
    for (std::thread &worker : m_workers)
        worker.join();
    {
        std::lock_guard lock(m_mutex);
        m_reaperStopping = true;
    }
    m_retiredWake.notify_all();
    if (m_reaper.joinable())
        m_reaper.join();
}

void OCRManager::logLine(const QString &message) const
{
    if (CrashLogger *logger = m_log.load())
        logger->log(message);
    else
        qCWarning(lcOCR, "%s", qPrintable(message));
}

int OCRManager::defaultWorkerCount()
{
    // Each engine holds its language model in memory: a small pool is enough for copies.
    return std::clamp(QThread::idealThreadCount() / 2, 1, 2);
}

void OCRManager::setDeadline(std::chrono::milliseconds deadline)
{
    std::lock_guard lock(m_mutex);
    m_deadline = deadline;
}

void OCRManager::setWallClockDeadline(std::chrono::milliseconds deadline)
{
    std::lock_guard lock(m_mutex);
    m_wallClockDeadline = deadline;
}

bool OCRManager::isStopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

int OCRManager::workerThreadCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_workers.size());
}

int OCRManager::engineCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_engines.size());
}

void OCRManager::performOCR(const QByteArray &imageBytes, QObject *context, Completion completion)
{
    const QPointer<QObject> guard(context);
    const BoundedImage::Header header = BoundedImage::inspect(imageBytes);
    if (header.verdict != BoundedImage::Verdict::ok) {
        if (header.verdict == BoundedImage::Verdict::tooLarge)
            logLine(BoundedImage::tooLargeMessage(QStringLiteral("text recognition"), header.size));
        deliver(guard, completion, std::nullopt);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(Job{imageBytes, header.size, guard, std::move(completion)});
        if (m_idleWorkers < int(m_queue.size()) && int(m_workers.size()) < m_maxWorkers)
            m_workers.emplace_back([this] { workerLoop(); });
    }
    m_wake.notify_one();
}

void OCRManager::deliver(QPointer<QObject> context, const Completion &completion, const std::optional<QString> &text)
{
    // Always a later turn of this thread's loop, never inside the caller.
    QMetaObject::invokeMethod(
        this,
        [context, completion, text] {
            if (context && completion)
                completion(text);
        },
        Qt::QueuedConnection);
}

void OCRManager::workerLoop()
{
    setpriority(PRIO_PROCESS, 0, kWorkerNice); // on Linux: this thread only
    std::unique_ptr<platform::TextRecognizer> engine;
    bool engineTried = false;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            ++m_idleWorkers;
            const auto woken = [this] { return m_stopping || !m_queue.empty(); };
            if (engine && !m_wake.wait_for(lock, kEngineIdleRelease, woken)) {
                // The thread ends with its engine: the blocks the allocator keeps for this
                // thread alone, and the stack the recognition used, go back only then.
                --m_idleWorkers;
                m_engines.erase(std::remove(m_engines.begin(), m_engines.end(), engine.get()), m_engines.end());
                const auto self = std::find_if(m_workers.begin(), m_workers.end(), [](const std::thread &t) {
                    return t.get_id() == std::this_thread::get_id();
                });
                if (self != m_workers.end()) { // always: added before this thread could lock
                    m_retired.push_back(std::move(*self));
                    m_workers.erase(self);
                }
                if (!m_reaper.joinable())
                    m_reaper = std::thread([this] { reaperLoop(); });
                lock.unlock();
                m_retiredWake.notify_one();
                engine.reset();
                return;
            }
            m_wake.wait(lock, woken);
            --m_idleWorkers;
            if (m_stopping)
                break;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (!engineTried) {
            // Made once for this thread: making an engine costs more than a recognition.
            engineTried = true;
            engine = m_factory ? m_factory() : nullptr;
            std::lock_guard lock(m_mutex);
            if (engine) {
                engine->setDeadlines(m_deadline, m_wallClockDeadline);
                m_engines.push_back(engine.get());
                if (m_stopping)
                    engine->cancel();
            }
        }
        const std::optional<QString> text = engine ? recognize(engine.get(), job) : std::nullopt;
        deliver(job.context, job.completion, text);
    }
    std::lock_guard lock(m_mutex);
    m_engines.erase(std::remove(m_engines.begin(), m_engines.end(), engine.get()), m_engines.end());
}

void OCRManager::reaperLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_retiredWake.wait(lock, [this] { return m_reaperStopping || !m_retired.empty(); });
        if (m_retired.empty())
            return;
        std::vector<std::thread> ended = std::exchange(m_retired, {});
        lock.unlock();
        for (std::thread &thread : ended)
            thread.join();
#ifdef __GLIBC__
        // The model was many small blocks on the ended thread's heap: hand the pages back.
        malloc_trim(0);
#endif
        lock.lock();
    }
}

std::optional<QString> OCRManager::recognize(platform::TextRecognizer *engine, const Job &job)
{
    // A large picture costs the memory of many small ones until it is scaled down: one at a time.
    std::unique_lock large(m_largePicture, std::defer_lock);
    if (isLarge(job.size))
        large.lock();
    if (isStopping())
        return std::nullopt;
    BoundedImage::Verdict verdict = BoundedImage::Verdict::ok;
    // A decode of a large picture takes seconds: a quit stops it.
    std::optional<QImage> image = BoundedImage::decode(job.bytes, &verdict, &m_stopping);
    if (!image) {
        if (verdict == BoundedImage::Verdict::tooLarge)
            logLine(BoundedImage::tooLargeMessage(QStringLiteral("text recognition"), job.size));
        else if (verdict == BoundedImage::Verdict::undecodable)
            logLine(BoundedImage::undecodableMessage(QStringLiteral("text recognition"), job.size));
        return std::nullopt;
    }
    const QSize size = image->size();
    if (isLarge(size) && !large.owns_lock())
        large.lock();
    if (recognitionSize(size) != size && !m_stopping)
        image = shrunkToGray(*image, recognitionSize(size));
    const std::optional<QStringList> lines = engine->recognize(*image);
    image.reset();
    if (!lines) {
        std::chrono::milliseconds deadline;
        std::chrono::milliseconds wallClockDeadline;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return std::nullopt;
            deadline = m_deadline;
            wallClockDeadline = m_wallClockDeadline;
        }
        const QString picture = QStringLiteral("a picture of %1 x %2 pixels").arg(size.width()).arg(size.height());
        switch (engine->overrun()) {
        case platform::TextRecognizer::Overrun::work:
            logLine(QStringLiteral("Text recognition of %1 stopped at its deadline of %2 s of work; the clip keeps no "
                                   "recognised text")
                        .arg(picture)
                        .arg(deadline.count() / 1000.0));
            break;
        case platform::TextRecognizer::Overrun::wallClock:
            logLine(QStringLiteral("Text recognition of %1 stopped at its wall-clock deadline of %2 s; the clip keeps "
                                   "no recognised text")
                        .arg(picture)
                        .arg(wallClockDeadline.count() / 1000.0));
            break;
        case platform::TextRecognizer::Overrun::none:
            logLine(QStringLiteral("Text recognition failed for %1; the clip keeps no recognised text").arg(picture));
            break;
        }
        return std::nullopt;
    }
    const QString joined = lines->join(QLatin1Char(' ')).trimmed();
    if (joined.isEmpty())
        return std::nullopt;
    return joined;
}
