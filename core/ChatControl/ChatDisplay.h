// Showing one chat message in a conversation view: the part every chat
// window shares, from the message's plain fields.
#pragma once

#include "ChatControl/ChatTemplate.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace zeph {

class TEmotionManager;
class TWebChatControl;

struct TDisplayFields {
    QString Body;      // the plain text of the message
    QString Html;      // its HTML part ("rtf"), when it has one
    QString Sender;    // the name shown
    bool Outgoing = false;
    // Self for outgoing, other for incoming, unless given (visitors).
    std::optional<int> SenderType;
    // Pictures still on their way show a placeholder; on for incoming
    // messages unless given.
    std::optional<bool> Placeholders;
    QDateTime Time = QDateTime::currentDateTime();
};

// The time as a message shows it: the system's long time format.
QString ChatTimeText(const QDateTime& time);

// The HTML shown for a message: its HTML part, or else its escaped plain
// text, sanitized, with links and emoticons. An HTML part that leaves
// nothing to show gives way to the plain text.
QString DisplayHtml(const TDisplayFields& fields, const TEmotionManager* emotions);

// The message record for the view.
std::unique_ptr<TChatMessage> MakeChatMessage(const TDisplayFields& fields, const TEmotionManager* emotions);

// Converts and adds the message to the view.
void DisplayChatMessage(TWebChatControl& view, const TDisplayFields& fields, const TEmotionManager* emotions);
void DisplayChatMessage(TWebChatControl& view, const TDisplayFields& fields);

}  // namespace zeph
