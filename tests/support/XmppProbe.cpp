#include "XmppProbe.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace zephtest {

namespace {

QRegularExpression Pattern(const QString& text)
{
    return QRegularExpression(text, QRegularExpression::DotMatchesEverythingOption);
}

const QRegularExpression& FeaturesPattern()
{
    static const QRegularExpression pattern =
        Pattern(QStringLiteral("<stream:features(?:\\s*/>|[\\s>].*?</stream:features>)"));
    return pattern;
}

QString XmlEscape(const QString& text)
{
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&apos;"));
}

}  // namespace

TXmppProbe::TXmppProbe(const QString& domain, const QByteArray& trustedCAs)
    : domain_(domain)
    , trusted_(QSslCertificate::fromData(trustedCAs, QSsl::Pem))
{
}

TXmppProbe::~TXmppProbe()
{
    Close();
}

bool TXmppProbe::fail(const QString& why)
{
    error_ = why;
    if (socket_ && !socket_->errorString().isEmpty() && socket_->error() != QAbstractSocket::UnknownSocketError)
        error_ += QStringLiteral(" (socket: %1)").arg(socket_->errorString());
    return false;
}

void TXmppProbe::Close()
{
    if (!socket_)
        return;
    if (socket_->state() == QAbstractSocket::ConnectedState) {
        socket_->write("</stream:stream>");
        socket_->flush();
        socket_->disconnectFromHost();
        if (socket_->state() != QAbstractSocket::UnconnectedState)
            socket_->waitForDisconnected(1000);
    }
    socket_.reset();
}

bool TXmppProbe::IsEncrypted() const
{
    return socket_ && socket_->isEncrypted();
}

QSslCertificate TXmppProbe::PeerCertificate() const
{
    return socket_ ? socket_->peerCertificate() : QSslCertificate();
}

bool TXmppProbe::Send(const QString& xml)
{
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState)
        return fail(QStringLiteral("not connected"));
    socket_->write(xml.toUtf8());
    // Blocking callers expect the bytes to be on the wire when this returns.
    while (socket_->bytesToWrite() > 0 || socket_->encryptedBytesToWrite() > 0) {
        if (!socket_->waitForBytesWritten(5000))
            return fail(QStringLiteral("cannot send"));
    }
    return true;
}

QString TXmppProbe::WaitFor(const QRegularExpression& pattern, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QString text = QString::fromUtf8(buffer_);
        const QRegularExpressionMatch match = pattern.match(text);
        if (match.hasMatch()) {
            const QString consumed = text.left(match.capturedEnd());
            buffer_.remove(0, consumed.toUtf8().size());
            return consumed;
        }
        if (!socket_) {
            fail(QStringLiteral("not connected"));
            return {};
        }
        if (socket_->bytesAvailable() > 0) {
            buffer_ += socket_->readAll();
            continue;
        }
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            fail(QStringLiteral("connection closed while waiting for %1; received: %2")
                     .arg(pattern.pattern(), text.right(500)));
            return {};
        }
        if (deadline.hasExpired()) {
            fail(QStringLiteral("timed out waiting for %1; received: %2").arg(pattern.pattern(), text.right(500)));
            return {};
        }
        socket_->waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 100)));
        buffer_ += socket_->readAll();
    }
}

QString TXmppProbe::Query(const QString& iq, const QString& id, int timeoutMs)
{
    if (!Send(iq))
        return {};
    const QString quotedId = QRegularExpression::escape(id);
    const QString reply = WaitFor(
        Pattern(QStringLiteral("<iq\\s[^>]*id=['\"]%1['\"][^>]*(?:/>|>.*?</iq>)").arg(quotedId)), timeoutMs);
    if (reply.isEmpty())
        return {};
    // Only the reply itself, not the unrelated stanzas that came before it.
    return reply.mid(reply.lastIndexOf(Pattern(QStringLiteral("<iq\\s[^>]*id=['\"]%1['\"]").arg(quotedId))));
}

bool TXmppProbe::openStream(int timeoutMs)
{
    buffer_.clear();
    if (!Send(QStringLiteral("<?xml version='1.0'?><stream:stream to='%1' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
                  .arg(XmlEscape(domain_))))
        return false;
    features_ = WaitFor(FeaturesPattern(), timeoutMs);
    if (features_.isEmpty())
        return false;
    features_ = features_.mid(features_.indexOf(QLatin1String("<stream:features")));
    return true;
}

bool TXmppProbe::Connect(quint16 port, TSecurity security, int timeoutMs)
{
    Close();
    error_.clear();
    sslErrors_.clear();
    jid_.clear();
    socket_ = std::make_unique<QSslSocket>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(trusted_);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket_->setSslConfiguration(config);
    // The certificate is checked against the domain, not against 127.0.0.1;
    // this is also the name sent in SNI.
    socket_->setPeerVerifyName(domain_);

    QDeadlineTimer deadline(timeoutMs);
    const auto remaining = [&] { return static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1)); };
    if (security == TSecurity::DirectTls) {
        socket_->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!socket_->waitForEncrypted(remaining())) {
            sslErrors_ = socket_->sslHandshakeErrors();
            return fail(QStringLiteral("TLS handshake on the direct TLS port failed"));
        }
        return openStream(remaining());
    }
    socket_->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket_->waitForConnected(remaining()))
        return fail(QStringLiteral("cannot connect to port %1").arg(port));
    if (!openStream(remaining()))
        return false;
    if (security == TSecurity::Plain)
        return true;
    if (!features_.contains(QLatin1String("urn:ietf:params:xml:ns:xmpp-tls")))
        return fail(QStringLiteral("the server does not offer STARTTLS: ") + features_);
    if (!Send(QStringLiteral("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")))
        return false;
    const QString answer = WaitFor(Pattern(QStringLiteral("<(?:proceed|failure)\\b[^>]*>")), remaining());
    if (!answer.contains(QLatin1String("<proceed")))
        return fail(QStringLiteral("STARTTLS refused: ") + answer + error_);
    socket_->startClientEncryption();
    if (!socket_->waitForEncrypted(remaining())) {
        sslErrors_ = socket_->sslHandshakeErrors();
        return fail(QStringLiteral("TLS handshake after STARTTLS failed"));
    }
    return openStream(remaining());
}

bool TXmppProbe::Login(const QString& user, const QString& password, const QString& resource)
{
    if (!features_.contains(QLatin1String(">PLAIN<")))
        return fail(QStringLiteral("the server does not offer SASL PLAIN here: ") + features_);
    const QByteArray credentials = QByteArray(1, '\0') + user.toUtf8() + '\0' + password.toUtf8();
    if (!Send(QStringLiteral("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%1</auth>")
                  .arg(QString::fromLatin1(credentials.toBase64()))))
        return false;
    const QString outcome = WaitFor(Pattern(QStringLiteral("<success\\b.*?(?:/>|</success>)|<failure\\b.*?</failure>")));
    if (!outcome.contains(QLatin1String("<success")))
        return fail(QStringLiteral("authentication failed: ") + (outcome.isEmpty() ? error_ : outcome));
    if (!openStream(5000))
        return false;
    const QString reply = Query(QStringLiteral("<iq type='set' id='probe-bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                                               "<resource>%1</resource></bind></iq>")
                                    .arg(XmlEscape(resource)),
                                QStringLiteral("probe-bind"));
    const QRegularExpressionMatch jid = Pattern(QStringLiteral("<jid>([^<]+)</jid>")).match(reply);
    if (!jid.hasMatch())
        return fail(QStringLiteral("resource binding failed: ") + (reply.isEmpty() ? error_ : reply));
    jid_ = jid.captured(1);
    return true;
}

}  // namespace zephtest
