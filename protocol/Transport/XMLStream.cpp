/*
 * Carries notices from a connection's reading thread to the main thread and turns them into stream
 * events. The reading side gathers notices in a TNoticeOutbox and posts them as batches into a
 * shared TNoticeChannel. The channel asks the main thread for a turn; each turn hands the waiting
 * notices to handleBatch, then gives the vectors back to the reading side for reuse and wakes it
 * when it had stopped for room. Element and byte counters kept under the channel's lock let the
 * reading side stop when the channel is full. TXMLStream dispatches each notice to its callbacks;
 * QPointer and generation checks stop the work once the stream is deleted or reconnected.
 */
#include "Transport/XMLStream.h"

#include "XML/FragmentScanner.h"

#include <QLoggingCategory>
#include <QMutexLocker>
#include <QPointer>

#include <iterator>

Q_LOGGING_CATEGORY(lcStream, "zeph.stream")

namespace zeph {

// ---- the channel --------------------------------------------------------------

void TNoticeChannel::Post(TNoticeBatch& batch)
{
    // An empty batch posts nothing and asks for no turn.
    if (batch.empty())
        return;
    // The weights are summed before the lock is taken, to keep the locked section short.
    qsizetype elements = 0;
    qsizetype bytes = 0;
    for (const TStreamNotice& notice : batch) {
        elements += notice.Element ? 1 : 0;
        bytes += notice.Weight();
    }
    QMutexLocker locker(&lock_);
    elements_ += elements;
    bytes_ += bytes;
    waiting_.push_back(std::move(batch));
    // Leaves the caller's vector empty for certain, not just moved-from.
    batch = TNoticeBatch();
    // called_ keeps at most one turn request open; Take clears it when nothing more waits, and
    // Done asks for the following turns itself.
    if (!called_ && askTurn_) {
        called_ = true;
        askTurn_();
    }
}

bool TNoticeChannel::StopIfFull()
{
    QMutexLocker locker(&lock_);
    // Checked again under the lock; stopped_ makes Done wake the reader once there is room.
    if (!Full())
        return false;
    stopped_ = true;
    return true;
}

TNoticeBatch TNoticeChannel::TakeSpent()
{
    // The vectors are cleared outside the lock. The one with the largest capacity is kept and the
    // rest are freed on this thread when `spent` goes. Example: capacities 64, 256 and 32 keep 256
    // and free 64 and 32.
    std::vector<TNoticeBatch> spent;
    {
        QMutexLocker locker(&lock_);
        spent.swap(spent_);
        spentNotices_ = 0;
        // Cleared so that a later Done may wake the reader again for spent memory.
        wakePending_ = false;
    }
    TNoticeBatch reuse;
    for (TNoticeBatch& batch : spent) {
        batch.clear();
        if (batch.capacity() > reuse.capacity())
            std::swap(batch, reuse);
    }
    return reuse;
}

TNoticeChannel::TTurn TNoticeChannel::Take()
{
    TTurn turn;
    QMutexLocker locker(&lock_);
    // The limit is checked before each batch is taken, so a turn may overshoot it by up to one
    // batch. The first batch is moved in whole and later ones are appended.
    while (!waiting_.empty() && qsizetype(turn.Notices.size()) < kNoticesPerTurn) {
        if (turn.Notices.empty())
            turn.Notices = std::move(waiting_.front());
        else
            std::move(waiting_.front().begin(), waiting_.front().end(), std::back_inserter(turn.Notices));
        waiting_.pop_front();
    }
    for (const TStreamNotice& notice : turn.Notices) {
        turn.Elements += notice.Element ? 1 : 0;
        turn.Bytes += notice.Weight();
    }
    turn.More = !waiting_.empty();
    // Stays true while more waits, because Done will ask for the next turn; otherwise the next
    // Post asks.
    called_ = turn.More;
    return turn;
}

void TNoticeChannel::Done(TTurn&& turn)
{
    QMutexLocker locker(&lock_);
    // Removes the turn's counts, computed in Take, so Full reflects only what still waits.
    elements_ -= turn.Elements;
    bytes_ -= turn.Bytes;
    // Freed by the reading side, where the memory was allocated and where
    // it is needed again; it cleans up before it posts its next notices.
    if (!turn.Notices.empty()) {
        spentNotices_ += qsizetype(turn.Notices.size());
        spent_.push_back(std::move(turn.Notices));
    }
    // Woken when it waits for room, or when much handled memory waits to be
    // freed while the connection is quiet.
    if (wake_ && ((stopped_ && !Full()) || (!stopped_ && spentNotices_ >= kMaxElements && !wakePending_))) {
        stopped_ = false;
        wakePending_ = true;
        wake_();
    }
    // Each turn with more waiting asks for the next one, until the channel is drained.
    if (turn.More && askTurn_)
        askTurn_();
}

void TNoticeChannel::SetWake(std::function<void()> wake)
{
    QMutexLocker locker(&lock_);
    wake_ = std::move(wake);
}

void TNoticeChannel::SetAskTurn(std::function<void()> askTurn)
{
    QMutexLocker locker(&lock_);
    askTurn_ = std::move(askTurn);
}

void TNoticeChannel::Detach()
{
    // askTurn_ and wake_ are called only under this lock, so once Detach returns neither runs
    // again.
    QMutexLocker locker(&lock_);
    askTurn_ = nullptr;
    wake_ = nullptr;
}

// ---- the reading side's end ----------------------------------------------------

void TNoticeOutbox::Add(TStreamNotice notice)
{
    // Counts not yet posted, which MustStop adds when it asks whether the channel is full.
    elements_ += notice.Element ? 1 : 0;
    bytes_ += notice.Weight();
    batch_.push_back(std::move(notice));
    if (qsizetype(batch_.size()) >= kFlushEvery)
        Flush();
}

void TNoticeOutbox::Flush()
{
    if (batch_.empty())
        return;
    channel_->Post(batch_);
    elements_ = bytes_ = 0;
    // The vector of a handled batch comes back for the next notices.
    batch_ = channel_->TakeSpent();
}

bool TNoticeOutbox::MustStop()
{
    // Only when the channel plus these unposted notices would be full is the batch flushed and the
    // stop decided under the channel's lock.
    if (!channel_->Full(elements_, bytes_))
        return false;
    Flush();
    return channel_->StopIfFull();
}

void TNoticeOutbox::ReleaseSpent()
{
    TNoticeBatch reuse = channel_->TakeSpent();
    // The recycled vector replaces batch_ only while batch_ holds no notices, so nothing is lost.
    if (batch_.empty() && reuse.capacity() > batch_.capacity())
        batch_ = std::move(reuse);
}

// ---- the stream ---------------------------------------------------------------

TXMLStream::TXMLStream(const QString& rootName, QObject* parent)
    : QObject(parent), rootName_(rootName), maxElementSize_(TFragmentScanner::kDefaultMaxElementSize)
{
}

// Detached so that the reading side can no longer ask a deleted stream for turns.
TXMLStream::~TXMLStream() { detachChannel(); }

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

std::shared_ptr<TNoticeChannel> TXMLStream::makeChannel()
{
    // A turn for an older connection skips handleBatch but still calls Done, so memory is recycled
    // and the reader is woken.
    const quint64 generation = generation_;
    QPointer<TXMLStream> self(this);
    detachChannel();
    auto channel = std::make_shared<TNoticeChannel>();
    std::weak_ptr<TNoticeChannel> weak = channel;
    // A turn of the main thread: the waiting notices, up to a bounded share.
    const auto turn = [self, generation, weak] {
        // The weak_ptr lets a turn queued after the channel has gone do nothing.
        const std::shared_ptr<TNoticeChannel> channel = weak.lock();
        if (!channel)
            return;
        TNoticeChannel::TTurn notices = channel->Take();
        if (self && self->generation_ == generation)
            self->handleBatch(notices.Notices);
        channel->Done(std::move(notices));
    };
    // Asked under the channel's lock, which the stream takes to detach the
    // channel before it goes: the stream is still there when asked.
    channel->SetAskTurn([target = this, turn] { QMetaObject::invokeMethod(target, turn, Qt::QueuedConnection); });
    channel_ = channel;
    return channel;
}

void TXMLStream::setWake(std::function<void()> wake)
{
    if (channel_)
        channel_->SetWake(std::move(wake));
}

void TXMLStream::detachChannel()
{
    if (channel_)
        channel_->Detach();
    channel_.reset();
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
    // Checked before each notice, since any callback may delete or reconnect the stream.
    const auto gone = [&] { return !self || generation_ != generation; };
    for (TStreamNotice& notice : batch) {
        if (gone())
            return;
        switch (notice.Code) {
        case TStreamNotice::kData:
            // Raw bytes are decoded only when a handler exists and wants them, which avoids
            // decoding UTF-8 that no one reads.
            if (notice.Raw.isEmpty())
                raiseRawData(false, notice.Text);
            else if (OnRawData && (!RawDataWanted || RawDataWanted()))
                raiseRawData(false, QString::fromUtf8(notice.Raw));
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
        case TStreamNotice::kClosed:
            // A notice that ends the connection drops the rest of the batch.
            endWith(notice.Code, notice.Text);
            return;
        default:
            break;
        }
    }
}

void TXMLStream::endWith(int code, const QString& text)
{
    QPointer<TXMLStream> self(this);
    running_ = false;
    // Torn down before any callback, so the reading side posts nothing further. For example,
    // kStreamError "x" gives raw data "x", then "commerror", then "disconnected"; kClosed gives
    // only "disconnected".
    teardown();
    if (code != TStreamNotice::kClosed) {
        raiseRawData(false, text);
        if (!self)
            return;
        NotifyCallbacks(code == TStreamNotice::kTimeOut ? QStringLiteral("commtimeout") : QStringLiteral("commerror"),
                        nullptr);
    }
    if (self)
        NotifyCallbacks(QStringLiteral("disconnected"), nullptr);
}

QString TXMLStream::StreamErrorText(const QString& condition, const QString& rootName)
{
    // The error is followed by the root's closing tag, so it also ends the stream. Example:
    // "host-unknown" with root "stream:stream" closes with "</stream:stream>".
    return QStringLiteral("<stream:error><%1 xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error></%2>")
        .arg(condition, rootName);
}

void TXMLStream::StreamError(const QString& condition, const QString& why)
{
    // Does nothing unless running. Once the error is sent, the stream ends locally with
    // "commerror" and "disconnected".
    if (!running_)
        return;
    qCInfo(lcStream) << "stream error" << condition << "-" << why;
    SendText(StreamErrorText(condition, rootName_));
    endWith(TStreamNotice::kStreamError, why);
}

void TXMLStream::raiseRawData(bool sent, const QString& text)
{
    // Without a handler, or for empty text, nothing is raised.
    if (OnRawData && !text.isEmpty())
        OnRawData(sent, text);
}

}  // namespace zeph
