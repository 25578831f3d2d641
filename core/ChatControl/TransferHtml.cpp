#include "ChatControl/TransferHtml.h"

#include "ChatControl/ChatFolders.h"
#include "ChatControl/HtmlTree.h"
#include "Settings/Language.h"

#include <QFileInfo>

#include <cmath>

namespace zeph {

namespace {

struct TActionInfo {
    const char* Word;      // as written in the link
    const char* Key;       // language key of the caption
};

// The order must follow TTransferAction's values, Accept 0 to SaveAs 4: TransferLinkHtml indexes
// this array with the enum, and ParseTransferUrl turns the index back into it.
const TActionInfo kActions[] = {
    {"accept", "Accept"}, {"cancel", "Cancel"}, {"reject", "Reject"}, {"openDir", "OpenDir"}, {"saveAs", "SaveAs"}};

// The two fixed texts between the links of an offer: a full-width comma and
// the word "or".
const QString kComma = QString::fromUtf8("\xEF\xBC\x8C");
const QString kOr = QString::fromUtf8("\xE6\x88\x96");

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

}  // namespace

QString InfoIconHtml()
{
    const QString path = ProgramImagePath(QStringLiteral("IM_INFO.GIF"));
    // Without the image file the icon is left out, and lines start with their text.
    if (!QFileInfo::exists(path))
        return QString();
    return QStringLiteral("<img src=\"") + LocalFileUrl(path) + QStringLiteral("\" style=\"margin-left: 10px; margin-right: 5px\">");
}

QString TransferLinkHtml(TTransferAction action, int id)
{
    const TActionInfo& info = kActions[int(action)];
    return QStringLiteral("<a href=\"trans://") + QLatin1String(info.Word) + u'_' + QString::number(id) + QStringLiteral("\">") +
           HtmlEscape(Lang(QLatin1String(info.Key))) + QStringLiteral("</a>");
}

QString TransferLineColor(TTransferLineKind kind)
{
    switch (kind) {
    case TTransferLineKind::IncomingOffer:
    case TTransferLineKind::OutgoingOffer: return QStringLiteral("#7982C1");
    case TTransferLineKind::FileSent:
    case TTransferLineKind::FileReceived: return QStringLiteral("#494E8F");
    case TTransferLineKind::Error: return QStringLiteral("red");
    }
    return QString();
}

QString TransferLineHtml(const QString& text, int id, TTransferLineKind kind)
{
    const QString number = QString::number(id);
    const QString iconText = InfoIconHtml() + HtmlEscape(text);
    switch (kind) {
    case TTransferLineKind::IncomingOffer:
        // The action label holds the Accept, Save As and Reject links with the two fixed texts
        // between them; a later update can empty or replace it by id.
        return QStringLiteral("<label id=\"msg_") + number + QStringLiteral("\">") + iconText + QStringLiteral(" </label><label id=\"action_") + number + QStringLiteral("\">") +
               TransferLinkHtml(TTransferAction::Accept, id) + kComma + TransferLinkHtml(TTransferAction::SaveAs, id) +
               kOr + TransferLinkHtml(TTransferAction::Reject, id) + QStringLiteral("</label>");
    case TTransferLineKind::OutgoingOffer:
        // The action label starts empty and is given a Cancel link once progress is reported.
        return QStringLiteral("<label id=\"msg_") + number + QStringLiteral("\">") + iconText + QStringLiteral(" </label><label id=\"action_") + number +
               QStringLiteral("\"></label>");
    case TTransferLineKind::FileSent: return iconText;
    case TTransferLineKind::Error: return HtmlEscape(text);
    case TTransferLineKind::FileReceived: return iconText + u' ' + TransferLinkHtml(TTransferAction::OpenDir, id);
    }
    return QString();
}

QString SystemLineHtml(const QString& color, const QString& html)
{
    // The colour is escaped as an attribute value, but html goes in unchanged, so callers pass
    // markup whose text they have already escaped.
    return QStringLiteral("<div style=\"margin-top: 6px; margin-bottom: 10px; color: ") + HtmlAttributeEscape(color) + QStringLiteral("\">") + html +
           QStringLiteral("</div>");
}

QString ProgressHtml(int width, int height, const TUpdateMsg& progress)
{
    // The percentage is rounded to the nearest whole number and capped at 100: Done 512 and Total
    // 2048 give 25, and a Total of 0 leaves it at 0.
    int percent = 0;
    if (progress.Total != 0)
        percent = int(std::min(100.0, std::nearbyint(double(progress.Done) / progress.Total * 100.0)));
    QString unit = QStringLiteral("MB");
    double divisor = 1 << 20;
    // Totals under a tenth of a megabyte (104857 bytes) are shown in KB: a Total of 50000 gives
    // 48.8KB, and 5000000 gives 4.8MB.
    if (progress.Total / double(1 << 20) < 0.1) {
        unit = QStringLiteral("KB");
        divisor = 1 << 10;
    }
    // In %5% and %7% the placeholder is followed by a literal percent sign.
    return QStringLiteral("<div>%1%2</div><table cellpadding=\"0\" cellspacing=\"0\"><tr><td><table width=\"%3\" "
                          "height=\"%4\" cellpadding=\"0\" cellspacing=\"0\" style=\"border: 1px solid #000000; "
                          "collapse: collapse-all; margin-bottom: 3px\"><tr><td width=\"%5%\" bgcolor=\"#00ff00\" "
                          "style=\"border: 0px solid #FFFFFF\"></td><td width=\"%6%\" color=\"#FFFFFF\"></td></tr>"
                          "</table></td><td width=\"4px\"/><td style=\"font: 9pt;\">%7%</td></tr></table><label "
                          "style=\"margin-right: 3px\">")
               .arg(InfoIconHtml(), HtmlEscape(progress.Caption), QString::number(width), QString::number(height),
                    QString::number(percent), QString::number(100 - percent), QString::number(percent)) +
           HtmlEscape(Lang(QStringLiteral("ElapseTime"))) +
           QStringLiteral(": %1s [%2%3/%4%5] - %6KB/s</label>")
               .arg(QString::number(progress.Elapsed), oneDecimal(progress.Done / divisor), unit,
                    oneDecimal(progress.Total / divisor), unit, QString::number(double(progress.Speed), 'f', 2));
}

std::optional<TTransferClick> ParseTransferUrl(const QUrl& url)
{
    const QString text = url.toString();
    if (!text.startsWith(u"trans://", Qt::CaseInsensitive))
        return std::nullopt;
    const QString rest = text.mid(8);
    const qsizetype underscore = rest.indexOf(u'_');
    if (underscore < 0)
        return std::nullopt;
    qsizetype end = underscore + 1;
    while (end < rest.size() && rest[end].isDigit() && rest[end].unicode() < 128)
        ++end;
    bool ok = false;
    const int id = rest.mid(underscore + 1, end - underscore - 1).toInt(&ok);
    // No digits after the underscore, or a number too large for int, makes the whole URL
    // unreadable.
    if (!ok)
        return std::nullopt;
    TTransferClick click;
    click.Id = id;
    // The action word is matched at the start of rest, ignoring case; when none matches, the click
    // keeps the default Accept.
    for (int action = 0; action < 5; ++action) {
        if (rest.startsWith(QLatin1String(kActions[action].Word), Qt::CaseInsensitive)) {
            click.Action = TTransferAction(action);
            break;
        }
    }
    return click;
}

}  // namespace zeph
