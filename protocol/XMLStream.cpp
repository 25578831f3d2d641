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
    const std::vector<TCallback> callbacks = callbacks_;
    for (const TCallback& callback : callbacks) {
        if (!self)
            return;
        callback(event, element);
    }
}

void TXMLStream::raiseRawData(bool sent, const QString& text)
{
    if (OnRawData && !text.isEmpty())
        OnRawData(sent, text);
}

}  // namespace zeph
