#pragma once

#include <QImage>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// One text-recognition engine. An engine is costly to make and is not thread-safe: each
// worker thread makes its own once and reuses it for every picture.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;

    // The picture's lines of text, in reading order, each already trimmed; empty when the
    // picture shows none. None when the recognition itself failed.
    virtual std::optional<QStringList> recognize(const QImage &image) = 0;
    // Asks a recognition running on another thread to stop early (at quit); it then gives none.
    virtual void cancel() {}
    // Bounds each later recognition: `work` is the engine's own processor time, so a busy
    // machine does not cut it short; `wallClock`, well above it, also ends an engine that
    // stalls without working. One that reaches either stops and gives none.
    virtual void setDeadlines(std::chrono::milliseconds work, std::chrono::milliseconds wallClock)
    {
        (void)work;
        (void)wallClock;
    }
    enum class Overrun { none, work, wallClock };
    // Which deadline, if any, made the last recognition give none.
    virtual Overrun overrun() const { return Overrun::none; }
};

// Makes one engine; called once on each worker thread that needs one. May give null when the
// engine cannot start (missing language data), which makes every recognition give none.
using TextRecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;

} // namespace platform
