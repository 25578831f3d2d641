/*
 * Turns a message's plain fields into the record a conversation view shows. DisplayHtml chooses
 * between the HTML part and the escaped plain body, and both go through ConvertForDisplay with the
 * emoticon set. MakeChatMessage adds the sender type and the time text, and DisplayChatMessage
 * hands the record to the view, by default with the global emoticon manager.
 */
#include "ChatControl/ChatDisplay.h"

#include "ChatControl/ChatText.h"
#include "ChatControl/Emotions.h"
#include "ChatControl/WebChatControl.h"

#include <QLocale>
#include <QRegularExpression>

namespace zeph {

namespace {

bool showsSomething(const QString& html)
{
    QStringList tokens;
    SplitHtml(html, tokens);
    for (const QString& token : std::as_const(tokens)) {
        // After splitting, tags and text alternate. Only an <img> tag or text that is not blank
        // counts, so "<p> </p>" shows nothing while a lone picture does. Entities are not decoded,
        // so "&nbsp;" counts as text.
        if (IsHtmlTag(token) ? token.startsWith(u"<img") : !token.trimmed().isEmpty())
            return true;
    }
    return false;
}

}  // namespace

QString ChatTimeText(const QDateTime& time)
{
    // The long format names the time zone, which a chat line does not need.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    // A standalone run of "t" goes together with the blanks around it, so "h:mm:ss AP t" becomes
    // "h:mm:ss AP".
    format.remove(zone);
    return QLocale::system().toString(time.time(), format.trimmed());
}

QString DisplayHtml(const TDisplayFields& fields, const TEmotionManager* emotions)
{
    const bool placeholders = fields.Placeholders.value_or(!fields.Outgoing);
    const QString plain = PlainBodyToHtml(fields.Body);
    if (fields.Html.isEmpty())
        return ConvertForDisplay(plain, placeholders, emotions);
    const QString shown = ConvertForDisplay(fields.Html, placeholders, emotions);
    // The plain body replaces the HTML only when the sanitized HTML shows nothing and the body has
    // visible text.
    if (showsSomething(shown) || fields.Body.trimmed().isEmpty())
        return shown;
    return ConvertForDisplay(plain, placeholders, emotions);
}

std::unique_ptr<TChatMessage> MakeChatMessage(const TDisplayFields& fields, const TEmotionManager* emotions)
{
    const int senderType = fields.SenderType.value_or(fields.Outgoing ? kSenderSelf : kSenderOther);
    return std::make_unique<TChatMessage>(fields.Sender, senderType, DisplayHtml(fields, emotions),
                                          ChatTimeText(fields.Time));
}

void DisplayChatMessage(TWebChatControl& view, const TDisplayFields& fields, const TEmotionManager* emotions)
{
    view.AddMessage(MakeChatMessage(fields, emotions));
}

void DisplayChatMessage(TWebChatControl& view, const TDisplayFields& fields)
{
    DisplayChatMessage(view, fields, &GetEmotionManager());
}

}  // namespace zeph
