// The XML stream to the server, over a socket or over HTTP polling. Results
// reach the main thread as stream events, in arrival order:
//   "connected", "xml" (with the element), "ssl-error" (with the "ssl"
//   element), "tlserror", "commerror", "commtimeout", "disconnected".
#pragma once

#include "XML/XMLTag.h"

#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <functional>
#include <memory>
#include <deque>
#include <vector>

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
    QString Text;        // received text, or an error's text
    TXMLTagPtr Element;  // the parsed element
    std::shared_ptr<TConnectionInfo> Info;  // "connected" and TLS notices
};
using TNoticeBatch = std::vector<TStreamNotice>;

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
    // Whether what travels now is protected by TLS: the socket once its
    // handshake (from the first byte or after STARTTLS) is done, polling
    // once an https answer came. Whether the certificate passed its checks
    // is reported apart ("ssl-error").
    virtual bool Encrypted() const { return false; }

    void AddCallback(TCallback callback) { callbacks_.push_back(std::move(callback)); }
    void SendElement(const TXMLTag& element) { SendText(element.AsXML()); }
    void NotifyCallbacks(const QString& event, TXMLTag* element);

    TRawDataHandler OnRawData;
    bool Running() const { return running_; }
    QString LocalIP() const { return localIP_; }
    QString RootName() const { return rootName_; }

    // Text buffered while waiting for the end of one element may not grow
    // past this (bytes); applies to the next connection.
    void SetMaxElementSize(qsizetype bytes) { maxElementSize_ = bytes; }

protected:
    void raiseRawData(bool sent, const QString& text);

    // Hands the reading side's notices to the callbacks, in order. A notice
    // that ends the connection stops the reading side (teardown) and
    // everything after it is dropped.
    void handleBatch(TNoticeBatch& batch);
    // Makes the function through which the reading side of the current
    // connection posts its batches to this stream.
    std::function<void(TNoticeBatch)> makePoster();
    virtual void teardown() = 0;
    virtual void noticeConnected(TStreamNotice& notice);
    virtual void noticeTls(TStreamNotice& notice);
    // Frees what a handled batch still holds; a stream may hand it back to
    // its reading thread, whose memory it is.
    virtual void disposeBatch(TNoticeBatch&& batch) { batch.clear(); }

    quint64 generation_ = 0;  // which connection a batch belongs to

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
