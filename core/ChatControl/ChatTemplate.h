// Chat templates: how a conversation looks. A template file in the program's
// "templates" folder holds the page ("[frameHtml]"), the HTML of a message
// with a sender ("[fragment]") and of a line without one ("[systemMsg]").
#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace zeph {

enum TSenderType { kSenderSelf = 0, kSenderOther = 1, kSenderVisitor = 2 };

// "self", "other", "visitor"; empty for any other value.
QString SenderTypeName(int senderType);

class TTemplateItem {
public:
    static constexpr qint64 kMaxFileSize = 1024 * 1024;

    explicit TTemplateItem(const QString& fileName);

    QString FileName;
    QString Name;  // file name without folder and without its last four characters
    QString DisplayName;
    QString Description;
    QString FrameHtml;
    QString Fragment;
    QString SystemMsg;
    bool Loaded = false;

    const QString& GetFrameHtml();
    // Tokens are replaced in one pass over the section: a value is never
    // scanned again. Sender and time are text and are escaped; the message is
    // HTML.
    QString RenderFragment(const QString& sender, const QString& time, const QString& imageSrc,
                           const QString& message, const QString& senderType);
    QString RenderSystemMsg(const QString& time, const QString& message, const QString& senderType);

    // Reads the file now (once). A file that is too big, unreadable, not a
    // ".tmp" file, or lacks a "[fragment]" or a "[frameHtml]" with a body
    // gives the built-in template's sections, with a warning.
    void Load();
    // The sections of a template text, as they stand.
    void ReadSections(const QString& text);
    // Empty when the sections make a usable template, else the reason.
    QString Problem() const;
};

// The template compiled into the program, named "english".
const TTemplateItem& BuiltInTemplate();

class TTemplateManager {
public:
    // Frees all items and scans ProgramFolder() "templates" (or `folder`).
    void LoadTemplates();
    void LoadTemplates(const QString& folder);
    // Case-sensitive; the built-in template answers for "english" when the
    // folder has none of that name.
    TTemplateItem* FindTemplate(const QString& name) const;
    const std::vector<std::unique_ptr<TTemplateItem>>& Items() const { return items_; }

private:
    std::vector<std::unique_ptr<TTemplateItem>> items_;
};

TTemplateManager& GetTemplateManager();

// One entry of a conversation as the view keeps it.
class TChatMessage {
public:
    TChatMessage(const QString& sender, int senderType, const QString& body, const QString& time)
        : Sender(sender), Time(time), Body(body), SenderType(senderType)
    {
    }

    QString Sender;  // empty for a line without a sender
    QString Time;
    QString Body;    // HTML
    int SenderType = kSenderSelf;

    QString ToHtml(TTemplateItem* tmpl) const;
};

}  // namespace zeph
