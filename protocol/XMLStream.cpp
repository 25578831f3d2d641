/*
 * Turns batches of stream notices into named events such as "connected", "xml" and "disconnected"
 * for the registered callbacks, and passes raw text to OnRawData. makePoster hands out a function
 * that queues a batch onto this object's thread, where handleBatch dispatches its notices in
 * order. A generation counter drops batches meant for an earlier generation, and QPointer guards
 * stop the work once a callback destroys the stream.
 */
#include "XMLStream.h"

#include "FragmentScanner.h"

#include <QPointer>

namespace zeph {

TXMLStream::TXMLStream(const QString& rootName, QObject* parent)
    : QObject(parent), rootName_(rootName), maxElementSize_(TFragmentScanner::kDefaultMaxElementSize)
{
}

TXMLStream::~TXMLStream() = default;

void TXMLStream::NotifyCallbacks(const QString& event, TXMLTag* element)
{
    // A callback may let go of the stream; stop calling once it is gone.
    QPointer<TXMLStream> self(this);
    // Iterating a copy keeps a callback that adds or removes callbacks from disturbing the loop.
    const std::vector<TCallback> callbacks = callbacks_;
    for (const TCallback& callback : callbacks) {
        if (!self)
            return;
        callback(event, element);
    }
}

std::function<void(TNoticeBatch)> TXMLStream::makePoster()
{
    // The generation is captured now, so a batch that arrives after generation_ has changed is
    // discarded.
    const quint64 generation = generation_;
    QPointer<TXMLStream> self(this);
    return [self, generation](TNoticeBatch batch) {
        // The batch is held in a shared_ptr, so the queued call can carry it without copying the
        // notices.
        auto shared = std::make_shared<TNoticeBatch>(std::move(batch));
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, shared] {
                if (self && self->generation_ == generation)
                    self->handleBatch(*shared);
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
            // The local address is stored before the callbacks run, so they can read it.
            localIP_ = notice.LocalIP;
            noticeConnected(notice);
            break;
        case TStreamNotice::kTlsStarted:
        case TStreamNotice::kTlsFailed:
            noticeTls(notice);
            break;
        case TStreamNotice::kStreamError:
        case TStreamNotice::kTimeOut:
        case TStreamNotice::kClosed: {
            // Error, timeout and close all end the stream: running_ is cleared, and the return
            // below drops any notices left in the batch.
            running_ = false;
            teardown();
            if (notice.Code != TStreamNotice::kClosed) {
                raiseRawData(false, notice.Text);
                // OnRawData may have destroyed the stream; nothing more is sent in that case.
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
    // Empty text is never passed to OnRawData.
    if (OnRawData && !text.isEmpty())
        OnRawData(sent, text);
}

}  // namespace zeph
