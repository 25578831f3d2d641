// Normal, headline and untyped messages that no chat took: they become
// events for the user, or continue a chat as "msg_treatment" says.
#pragma once

#include "XML/XMLTag.h"

#include <QString>

namespace zeph {

class TJabberSession;

class TJabberMsgList {
public:
    explicit TJabberMsgList(TJabberSession& session);
    ~TJabberMsgList();
    TJabberMsgList(const TJabberMsgList&) = delete;
    TJabberMsgList& operator=(const TJabberMsgList&) = delete;

    // Registers "/post/message[@type="headline"]", "/post/message[@type="normal"]"
    // and "/post/message[!type]".
    void SetSession();

    // The handler; the catch-all also calls it with "/unhandled" for error
    // messages nobody took.
    void OnMessage(const QString& event, TXMLTag* message);

private:
    void queueEvent(TXMLTag& message);

    TJabberSession& session_;
    int handlers_[3] = {-1, -1, -1};
};

}  // namespace zeph
