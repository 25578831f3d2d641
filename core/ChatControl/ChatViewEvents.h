// Reports from transfer threads to a conversation view, posted as events
// with the numbers the transfer layer has always used: 7047 progress, 7048
// picture arrived, 7049 picture failed. Posting is safe from any thread as
// long as the view outlives the post (the transfer glue holds the view).
#pragma once

#include "ChatControl/TransferHtml.h"

#include <QEvent>
#include <QString>

namespace zeph {

inline constexpr int kProgressEventId = 7047;
inline constexpr int kPictureArrivedEventId = 7048;
inline constexpr int kPictureFailedEventId = 7049;

class TProgressEvent : public QEvent {
public:
    TProgressEvent(int transferId, const TUpdateMsg& progress)
        : QEvent(QEvent::Type(kProgressEventId)), TransferId(transferId), Progress(progress)
    {
    }
    int TransferId;
    TUpdateMsg Progress;
};

class TPictureEvent : public QEvent {
public:
    TPictureEvent(bool arrived, const QString& path)
        : QEvent(QEvent::Type(arrived ? kPictureArrivedEventId : kPictureFailedEventId)), Path(path)
    {
    }
    QString Path;
};

}  // namespace zeph
