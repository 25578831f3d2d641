#include "Transport/XMLStream.h"

#include "XML/FragmentScanner.h"

#include <QMutex>
#include <QPointer>

#include <iterator>

namespace zeph {

TXMLStream::TXMLStream(const QString& rootName, QObject* parent)
    : QObject(parent), rootName_(rootName), maxElementSize_(TFragmentScanner::kDefaultMaxElementSize)
{
}

TXMLStream::~TXMLStream() = default;

void TXMLStream::NotifyCallbacks(const QString& event, TXMLTag* element)
{
    // A callback may let go of the stream; stop calling once it is gone.
    if (callbacks_.size() == 1) {
        callbacks_.front()(event, element);
        return;
    }
    QPointer<TXMLStream> self(this);
    for (size_t i = 0; self && i < callbacks_.size(); ++i) {
        const TCallback& callback = callbacks_[i];
        callback(event, element);
    }
}

namespace {

// Notices waiting for the main thread. While the main thread has not come
// round to them, new ones join the waiting ones instead of asking for
// another turn: a fast server then costs few wake-ups, and order holds.
struct TNoticeQueue {
    QMutex lock;
    TNoticeBatch waiting;
    bool called = false;
};

}  // namespace

std::function<void(TNoticeBatch)> TXMLStream::makePoster()
{
    const quint64 generation = generation_;
    QPointer<TXMLStream> self(this);
    auto queue = std::make_shared<TNoticeQueue>();
    return [self, generation, queue](TNoticeBatch batch) {
        {
            QMutexLocker locker(&queue->lock);
            const bool call = !queue->called;
            queue->called = true;
            if (queue->waiting.empty())
                queue->waiting = std::move(batch);
            else
                std::move(batch.begin(), batch.end(), std::back_inserter(queue->waiting));
            if (!call)
                return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, queue] {
                TNoticeBatch ready;
                {
                    QMutexLocker locker(&queue->lock);
                    ready.swap(queue->waiting);
                    queue->called = false;
                }
                if (self && self->generation_ == generation)
                    self->handleBatch(ready);
                if (self && self->generation_ == generation)
                    self->disposeBatch(std::move(ready));
            },
            Qt::QueuedConnection);
    };
}

void TXMLStream::noticeConnected(TStreamNotice&)
{
    running_ = true;
    NotifyCallbacks(QStringLiteral("connected"), nullptr);
}

void TXMLStream::noticeTls(TStreamNotice& notice)
{
    if (notice.Code == TStreamNotice::kTlsFailed)
        NotifyCallbacks(QStringLiteral("tlserror"), nullptr);
}

void TXMLStream::handleBatch(TNoticeBatch& batch)
{
    QPointer<TXMLStream> self(this);
    const quint64 generation = generation_;
    const auto gone = [&] { return !self || generation_ != generation; };
    for (TStreamNotice& notice : batch) {
        if (gone())
            return;
        switch (notice.Code) {
        case TStreamNotice::kData:
            raiseRawData(false, notice.Text);
            break;
        case TStreamNotice::kTagReady:
            NotifyCallbacks(QStringLiteral("xml"), notice.Element.get());
            break;
        case TStreamNotice::kConnected:
            if (notice.Info)
                localIP_ = notice.Info->LocalIP;
            noticeConnected(notice);
            break;
        case TStreamNotice::kTlsStarted:
        case TStreamNotice::kTlsFailed:
            noticeTls(notice);
            break;
        case TStreamNotice::kStreamError:
        case TStreamNotice::kTimeOut:
        case TStreamNotice::kClosed: {
            running_ = false;
            teardown();
            if (notice.Code != TStreamNotice::kClosed) {
                raiseRawData(false, notice.Text);
                if (!self)
                    return;
                NotifyCallbacks(notice.Code == TStreamNotice::kTimeOut ? QStringLiteral("commtimeout")
                                                                       : QStringLiteral("commerror"),
                                nullptr);
            }
            if (self)
                NotifyCallbacks(QStringLiteral("disconnected"), nullptr);
            return;
        }
        default:
            break;
        }
    }
}

void TXMLStream::raiseRawData(bool sent, const QString& text)
{
    if (OnRawData && !text.isEmpty())
        OnRawData(sent, text);
}

}  // namespace zeph
