// Records what a stream reports, and waits for it, for the transport tests.
#pragma once

#include "EventLoop.h"
#include "Transport/XMLStream.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <functional>

using zephtest::Settle;
using zephtest::WaitFor;

// Keeps every callback event of an attached stream in order, with elements written out and raw
// traffic split by direction. Tests can then count or search them afterwards.
struct StreamRecorder {
    QStringList events;  // "connected", "xml:message", "ssl-error", ...
    QStringList received;
    QStringList sent;
    QList<QString> xml;  // the elements, written out
    QString sslText;
    QString sslFingerprint;
    QString sslSha256;

    void attach(zeph::TXMLStream& stream)
    {
        stream.AddCallback([this](const QString& event, zeph::TXMLTag* element) {
            // An "xml" event is recorded as "xml:" plus the element's name, e.g. "xml:message",
            // and the element's XML is kept as well.
            if (event == u"xml") {
                events << QStringLiteral("xml:") + element->Name;
                xml << element->AsXML();
            } else {
                events << event;
                // The element is null-checked only here. For ssl-error it carries the
                // certificate's text and its fingerprint and sha256 attributes.
                if (event == u"ssl-error" && element) {
                    sslText = element->Text();
                    sslFingerprint = element->GetAttribute(u"fingerprint");
                    sslSha256 = element->GetAttribute(u"sha256");
                }
            }
        });
        // OnRawData is assigned, not added to, so attaching replaces any earlier raw-data handler.
        stream.OnRawData = [this](bool isSent, const QString& text) { (isSent ? sent : received) << text; };
    }

    int count(const QString& event) const { return int(events.count(event)); }
    bool has(const QString& event) const { return events.contains(event); }
    QString receivedText() const { return received.join(QString()); }
    QString sentText() const { return sent.join(QString()); }
};
