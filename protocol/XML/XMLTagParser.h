// Turns XML text holding one or more complete elements into free-standing
// element trees, on top of expat.
#pragma once

#include "XML/XMLTag.h"

#include <QByteArrayView>
#include <QString>

#include <deque>
#include <memory>

namespace zeph {

class TXMLTagParser {
public:
    // Elements nest at most this deep; deeper text is refused. Far more than
    // any stanza or settings file needs, and shallow enough that whatever
    // walks a parsed tree stays cheap.
    static constexpr int kMaxDepth = 256;

    TXMLTagParser();
    ~TXMLTagParser();
    TXMLTagParser(const TXMLTagParser&) = delete;
    TXMLTagParser& operator=(const TXMLTagParser&) = delete;

    // Queues every completed top-level element of `text`. An element whose
    // start tag is named `stopName` is complete at its start tag (the stream
    // header). Returns false when the tokenizer refused the text (not
    // well-formed, or a document type or entity declaration, which a Jabber
    // stream never carries); elements completed before that stay queued and
    // ErrorText() says what was wrong.
    bool ParseText(const QString& text, const QString& stopName = QString());
    bool ParseUtf8(QByteArrayView utf8, QByteArrayView stopName = {});

    // One fragment of a stream, as cut by the fragment scanner. Fragments of
    // one stream share a tokenizer pass, which spares expat a restart per
    // stanza; results are those of ParseUtf8 on each fragment alone, except
    // that a stream refuses comments and processing instructions, which
    // documents may carry.
    bool ParseFragment(QByteArrayView utf8, QByteArrayView stopName);

    enum class TLoadResult { Missing, Clean, Damaged };
    static constexpr qint64 kMaxDocumentBytes = 32 * 1024 * 1024;

    // Whole documents. A missing or unreadable file yields nothing. A damaged
    // file (not well-formed, cut off, not UTF-8, or larger than the limit)
    // yields what could be read: its root element with every child that was
    // complete, so that one bad byte does not cost the rest of a document.
    TLoadResult LoadFile(const QString& path);
    // A document compiled into the program: ":/xml/<name>", or the given
    // resource path when `name` starts with ":".
    void LoadResource(const QString& name);

    int ReadyCount() const { return int(ready_.size()); }
    TXMLTagPtr TakeElement();
    QString ErrorText() const { return error_; }
    // The stream error that fits the refusal: "restricted-xml" (comments and
    // instructions in a stream, declarations, undefined entities),
    // "policy-violation" (nesting too deep) or "not-well-formed".
    const char* ErrorCondition() const { return condition_ ? condition_ : "not-well-formed"; }

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    std::deque<TXMLTagPtr> ready_;
    QString error_;
    const char* condition_ = nullptr;
};

}  // namespace zeph
