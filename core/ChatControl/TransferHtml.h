// The HTML of file-transfer notices in the conversation view: lines with
// clickable actions, progress bars, and the "trans://" links they use.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace zeph {

enum class TTransferAction { Accept = 0, Cancel = 1, Reject = 2, OpenDir = 3, SaveAs = 4 };

enum class TTransferLineKind { IncomingOffer = 0, OutgoingOffer = 1, FileSent = 2, Error = 3, FileReceived = 4 };

// A progress report, filled by the transfer that sends it.
struct TUpdateMsg {
    QString Caption;  // e.g. "Receiving file x" (text, escaped when shown)
    qint32 Done = 0;
    qint32 Total = 0;
    quint32 Elapsed = 0;  // whole seconds
    float Speed = 0;      // kilobytes per second
    bool FirstReport = false;
};

// An icon before transfer texts, when the program ships "Images/IM_INFO.GIF".
QString InfoIconHtml();
// <a href="trans://<action>_<id>">caption</a>
QString TransferLinkHtml(TTransferAction action, int id);
// The HTML of one transfer line of `kind`; `text` is plain text.
QString TransferLineHtml(const QString& text, int id, TTransferLineKind kind);
QString TransferLineColor(TTransferLineKind kind);
// A line without a sender: <div style="...; color: ...">html</div>.
QString SystemLineHtml(const QString& color, const QString& html);
QString ProgressHtml(int width, int height, const TUpdateMsg& progress);

struct TTransferClick {
    int Id = 0;
    TTransferAction Action = TTransferAction::Accept;
};
// The transfer and action of a clicked "trans://" URL (the engine reports it
// lower-cased, with a trailing "/"); none when its number cannot be read.
std::optional<TTransferClick> ParseTransferUrl(const QUrl& url);

}  // namespace zeph
