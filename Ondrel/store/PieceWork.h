#pragma once

#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <vector>

// Runs work(0) to work(count - 1), each once, on the calling thread and on up to as many of
// `pool`'s threads as are free: each takes the next piece nobody has begun, so no piece waits
// behind a busy thread and the caller alone finishes them when none is free. Queued behind the
// pool's other work, which is what cannot be cut up. Waits for all.
template<typename Work>
void forEachPiece(QThreadPool *pool, int count, Work work)
{
    std::atomic<int> next{0};
    const auto takePieces = [&next, &work, count] {
        for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            work(k);
    };
    std::vector<QFuture<void>> helpers;
    const int helping = pool ? std::min(count - 1, pool->maxThreadCount()) : 0;
    for (int h = 0; h < helping; ++h)
        helpers.push_back(QtConcurrent::task([&takePieces] { takePieces(); }).onThreadPool(*pool).spawn());
    takePieces();
    // A helper no thread has started yet is run here, and finds nothing left.
    for (QFuture<void> &helper : helpers)
        helper.waitForFinished();
}
