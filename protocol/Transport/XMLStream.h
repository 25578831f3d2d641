// The XML stream to the server, over a socket or over HTTP polling. Results
// reach the main thread as stream events, in arrival order:
//   "connected", "xml" (with the element), "ssl-error" (with the "ssl"
//   element), "tlserror", "commerror", "commtimeout", "disconnected".
#pragma once

#include "XML/XMLTag.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QMutex>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcStream)

namespace zeph {

class TJabberProfile;

// How a connection came up, for the notices that report it.
struct TConnectionInfo {
    QString LocalIP;
    QSslCertificate Certificate;
    QList<QSslError> CertificateErrors;
};

// What the reading side hands to the main thread. The codes are those of
// the stream's notices. Kept small: one goes with every element.
struct TStreamNotice {
    enum : int {
        kTagReady = 8025,
        kStreamError = 8027,
        kConnected = 8030,
        kClosed = 8031,
        kData = 8034,
        kTimeOut = 8035,
        kTlsStarted = 8040,  // STARTTLS finished its handshake
        kTlsFailed = 8041,   // STARTTLS handshake failed
    };
    int Code = 0;
    QString Text;        // an error's text, or text shown as received (TLS status)
    QByteArray Raw;      // received bytes, whole UTF-8 characters; decoded only when someone wants them
    TXMLTagPtr Element;  // the parsed element
    qsizetype Bytes = 0; // for an element: the size of the text it was parsed from
    std::shared_ptr<TConnectionInfo> Info;  // "connected" and TLS notices

    // What the notice costs while it waits for the main thread.
    qsizetype Weight() const { return Bytes + Raw.size() + Text.size() * 2; }
};
using TNoticeBatch = std::vector<TStreamNotice>;

// The hand-over from a connection's reading thread to its stream on the main
// thread. Notices keep their order; a batch posted while others wait joins
// them, so a busy server costs few wake-ups. The channel counts what the main
// thread has not handled yet: while that is over a bound in elements or in
// bytes, the reading side stops reading (and inflating), and the main thread
// wakes it once it has caught up. Memory then stays bounded whatever the
// server sends; TCP flow control slows the server down. The main thread
// takes a bounded share per turn of its event loop, so it stays responsive.
class TNoticeChannel {
public:
    static constexpr qsizetype kMaxElements = 2000;
    static constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;
    static constexpr qsizetype kNoticesPerTurn = 500;

    // `askTurn` asks the main thread for a turn (called on the reading side,
    // and on the main thread when notices are left after a turn), always
    // under the channel's lock.
    void SetAskTurn(std::function<void()> askTurn);

    // ---- reading side
    // Hands the notices over; `batch` is left empty, ready for reuse.
    void Post(TNoticeBatch& batch);
    // Whether what the main thread has not handled, together with notices
    // not posted yet (`elements`, `bytes`), is over the bound.
    bool Full(qsizetype elements = 0, qsizetype bytes = 0) const
    {
        return elements_.load(std::memory_order_relaxed) + elements >= kMaxElements ||
               bytes_.load(std::memory_order_relaxed) + bytes >= kMaxBytes;
    }
    // When full, the wake function is called once the main thread has made
    // room, and true is returned; the reading side stops until then.
    bool StopIfFull();
    // Frees the notices the main thread is done with, on the thread that made
    // them; hands back an empty batch with room, for the next notices.
    TNoticeBatch TakeSpent();

    // ---- main thread
    struct TTurn {
        TNoticeBatch Notices;
        qsizetype Elements = 0;
        qsizetype Bytes = 0;
        bool More = false;  // notices are left for another turn
    };
    TTurn Take();
    // The turn's notices are handled: they no longer count, and the reading
    // side is woken if it stopped for room.
    void Done(TTurn&& turn);
    // Called on the main thread when room is made for a stopped reading
    // side; cleared when that side goes away.
    void SetWake(std::function<void()> wake);
    // The stream goes or the connection ends: no more turns, no more wakes.
    void Detach();

    qsizetype PendingElements() const { return elements_.load(); }
    qsizetype PendingBytes() const { return bytes_.load(); }

private:
    mutable QMutex lock_;
    std::deque<TNoticeBatch> waiting_;
    std::vector<TNoticeBatch> spent_;
    std::atomic<qsizetype> elements_{0};
    std::atomic<qsizetype> bytes_{0};
    qsizetype spentNotices_ = 0;
    bool called_ = false;
    bool stopped_ = false;
    bool wakePending_ = false;
    std::function<void()> askTurn_;
    std::function<void()> wake_;
};

// The reading side's end of a channel: collects notices, posts them in
// batches, and says when to stop for room.
class TNoticeOutbox {
public:
    explicit TNoticeOutbox(std::shared_ptr<TNoticeChannel> channel) : channel_(std::move(channel)) {}

    void Add(TStreamNotice notice);
    // Posts what was collected; frees what the main thread is done with.
    void Flush();
    // True when the main thread lags too far behind: what was collected is
    // posted, and the channel's wake function is called once it has room.
    bool MustStop();
    // Frees what the main thread is done with (when woken).
    void ReleaseSpent();
    bool IsEmpty() const { return batch_.empty(); }

private:
    static constexpr qsizetype kFlushEvery = 256;

    std::shared_ptr<TNoticeChannel> channel_;
    TNoticeBatch batch_;
    qsizetype elements_ = 0;
    qsizetype bytes_ = 0;
};

// A change of the stream that the session asked for and that the server
// answers with "proceed" (TLS) or "compressed".
enum class TStreamChange { TLS, Compression };

class TXMLStream : public QObject {
    Q_OBJECT
public:
    using TCallback = std::function<void(const QString& event, TXMLTag* element)>;
    using TRawDataHandler = std::function<void(bool sent, const QString& text)>;

    explicit TXMLStream(const QString& rootName, QObject* parent = nullptr);
    ~TXMLStream() override;

    virtual void Connect(TJabberProfile& profile) = 0;
    virtual void SendText(const QString& text) = 0;
    virtual void Disconnect() = 0;
    virtual bool TLSAvailable() const = 0;
    virtual void StartTLS() = 0;
    virtual void StartCompression() = 0;
    virtual void RenewParser() = 0;
    // The next "proceed" or "compressed" answers our own request: the
    // reading side stops behind it until the stream has changed. One that
    // comes unasked is an ordinary element, and no reason to stop.
    virtual void AwaitStreamChange(TStreamChange) {}
    // Ends the stream for a fault of the server's that the main thread
    // found: sends the stream error with `condition` and closes, then
    // "commerror" and "disconnected" follow as for a fault the reading side
    // found. Nothing received after it is handled.
    void StreamError(const QString& condition, const QString& why);
    // Whether what travels now is protected by TLS: the socket once its
    // handshake (from the first byte or after STARTTLS) is done, polling
    // once an https answer came. Whether the certificate passed its checks
    // is reported apart ("ssl-error").
    virtual bool Encrypted() const { return false; }

    void AddCallback(TCallback callback) { callbacks_.push_back(std::move(callback)); }
    void SendElement(const TXMLTag& element) { SendText(element.AsXML()); }
    void NotifyCallbacks(const QString& event, TXMLTag* element);

    TRawDataHandler OnRawData;
    // Whether received text is wanted by OnRawData right now; decoding it is
    // skipped when not. Unset: wanted whenever OnRawData is set.
    std::function<bool()> RawDataWanted;
    bool Running() const { return running_; }
    QString LocalIP() const { return localIP_; }
    QString RootName() const { return rootName_; }

    // Text buffered while waiting for the end of one element may not grow
    // past this (bytes); applies to the next connection.
    void SetMaxElementSize(qsizetype bytes) { maxElementSize_ = bytes; }

    // Elements (and bytes) the reading side has handed over and the main
    // thread has not handled yet; bounded by back-pressure.
    qsizetype PendingElements() const { return channel_ ? channel_->PendingElements() : 0; }
    qsizetype PendingBytes() const { return channel_ ? channel_->PendingBytes() : 0; }

    static QString StreamErrorText(const QString& condition, const QString& rootName);

protected:
    void raiseRawData(bool sent, const QString& text);

    // Hands the reading side's notices to the callbacks, in order. A notice
    // that ends the connection stops the reading side (teardown) and
    // everything after it is dropped.
    void handleBatch(TNoticeBatch& batch);
    // Makes the channel through which the reading side of the current
    // connection hands its notices to this stream.
    std::shared_ptr<TNoticeChannel> makeChannel();
    // The reading side stopped for room is woken through `wake`.
    void setWake(std::function<void()> wake);
    // Ends the hand-over of the current connection.
    void detachChannel();
    // Stops the reading side; after it, no notice of its connection is handled.
    virtual void teardown() = 0;
    virtual void noticeConnected(TStreamNotice& notice);
    virtual void noticeTls(TStreamNotice& notice);
    // The connection ends: teardown, then the events for the notice's code.
    void endWith(int code, const QString& text);

    quint64 generation_ = 0;  // which connection a batch belongs to
    std::shared_ptr<TNoticeChannel> channel_;

    bool running_ = false;
    QString localIP_;
    QString rootName_;
    qsizetype maxElementSize_;

private:
    // A deque keeps each callback in place while callbacks are added during
    // a notification.
    std::deque<TCallback> callbacks_;
};

}  // namespace zeph
