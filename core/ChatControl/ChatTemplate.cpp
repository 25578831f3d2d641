/*
 * Loads chat templates and fills in their message sections. TTemplateManager scans a folder for
 * "*.tmp" files and makes one TTemplateItem per file. Each item is read lazily on first use, and a
 * file that cannot be used takes the built-in template's page and message sections. Rendering
 * replaces "${...}" tokens in one pass, escaping plain-text values and inserting the message HTML
 * as given.
 */
#include "ChatControl/ChatTemplate.h"

#include "ChatControl/HtmlTree.h"
#include "Settings/AppPaths.h"
#include "XML/TextHelpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <utility>

Q_LOGGING_CATEGORY(lcTemplates, "zeph.templates")

namespace zeph {

namespace {

const QString kBuiltInPath = QStringLiteral(":/zeph/templates/english.tmp");


struct TToken {
    QStringView Name;
    QString Value;
};

// Replaces each token where it stands in `pattern`; the values are copied
// as they are and never looked at again.
QString substitute(const QString& pattern, std::initializer_list<TToken> tokens)
{
    QString out;
    out.reserve(pattern.size() + 256);
    qsizetype pos = 0;
    while (pos < pattern.size()) {
        // Example: "${sender} at ${time}" with Bob and 12:00 gives "Bob at 12:00". A "${" that
        // starts no listed token is copied, and scanning resumes right after it.
        const qsizetype start = pattern.indexOf(u"${", pos);
        if (start < 0)
            break;
        out += QStringView(pattern).mid(pos, start - pos);
        const TToken* matched = nullptr;
        for (const TToken& token : tokens) {
            // Tokens are tried in list order, and the first whose full name starts here wins.
            if (QStringView(pattern).mid(start).startsWith(token.Name)) {
                matched = &token;
                break;
            }
        }
        if (matched) {
            out += matched->Value;
            pos = start + matched->Name.size();
        } else {
            out += u"${";
            pos = start + 2;
        }
    }
    out += QStringView(pattern).mid(pos);
    return out;
}

QString readTemplateFile(const QString& path, QString& problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot be read: ") + file.errorString();
        return QString();
    }
    // Reading one byte past the limit detects a file that is too big without reading all of it.
    const QByteArray bytes = file.read(TTemplateItem::kMaxFileSize + 1);
    if (bytes.size() > TTemplateItem::kMaxFileSize) {
        problem = QStringLiteral("larger than 1 MiB");
        return QString();
    }
    if (file.error() != QFileDevice::NoError) {
        problem = QStringLiteral("cannot be read: ") + file.errorString();
        return QString();
    }
    QString text = QString::fromUtf8(bytes);
    // A leading byte order mark is dropped so that a header on the first line still matches.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

}  // namespace

QString SenderTypeName(int senderType)
{
    switch (senderType) {
    case kSenderSelf: return QStringLiteral("self");
    case kSenderOther: return QStringLiteral("other");
    case kSenderVisitor: return QStringLiteral("visitor");
    default: return QString();
    }
}

TTemplateItem::TTemplateItem(const QString& fileName) : FileName(fileName)
{
    const QString base = QFileInfo(fileName).fileName();
    // "english.tmp" gives "english". A name under four characters gives an empty Name.
    Name = base.left(std::max<qsizetype>(0, base.size() - 4));
}

void TTemplateItem::ReadSections(const QString& text)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    const std::pair<QString, QString*> headers[] = {
        {QStringLiteral("[frameHtml]"), &FrameHtml}, {QStringLiteral("[fragment]"), &Fragment},
        {QStringLiteral("[name]"), &DisplayName},    {QStringLiteral("[description]"), &Description},
        {QStringLiteral("[systemMsg]"), &SystemMsg}};
    QString* current = nullptr;
    QString collected;
    const auto finish = [&] {
        if (current)
            *current = TrimCtl(collected);
        collected.clear();
    };
    // Header lines must match exactly, untrimmed. Lines before the first header are dropped, other
    // "[...]" lines are content, and a repeated header replaces the earlier section. A section's
    // lines are joined with "\r".
    for (const QString& line : text.split(lineBreak)) {
        QString* header = nullptr;
        for (const auto& [name, field] : headers) {
            if (line == name)
                header = field;
        }
        if (header) {
            finish();
            current = header;
            continue;
        }
        if (current) {
            collected += line;
            collected += u'\r';
        }
    }
    finish();
}

QString TTemplateItem::Problem() const
{
    if (Fragment.isEmpty())
        return QStringLiteral("no [fragment] section");
    // A system-message section is not required.
    if (!FrameHtml.contains(u"<body", Qt::CaseInsensitive))
        return QStringLiteral("no [frameHtml] section with a <body>");
    return QString();
}

void TTemplateItem::Load()
{
    if (Loaded)
        return;
    // Loaded is set before reading, so a failed load is not retried on each call.
    Loaded = true;
    QString problem;
    QString text;
    if (!FileName.endsWith(u".tmp"))
        problem = QStringLiteral("not a .tmp file");
    else
        text = readTemplateFile(FileName, problem);
    if (problem.isEmpty()) {
        ReadSections(text);
        problem = Problem();
    }
    // The built-in template gives up silently on a problem, because falling back would call
    // BuiltInTemplate from inside its own initializer.
    if (problem.isEmpty() || FileName == kBuiltInPath)
        return;
    qCWarning(lcTemplates) << "template" << FileName << problem << "- using the built-in template";
    const TTemplateItem& builtIn = BuiltInTemplate();
    // Only these three sections change; DisplayName and Description keep what the file gave.
    FrameHtml = builtIn.FrameHtml;
    Fragment = builtIn.Fragment;
    SystemMsg = builtIn.SystemMsg;
}

const QString& TTemplateItem::GetFrameHtml()
{
    Load();
    return FrameHtml;
}

QString TTemplateItem::RenderFragment(const QString& sender, const QString& time, const QString& imageSrc,
                                      const QString& message, const QString& senderType)
{
    Load();
    // imageSrc and senderType get attribute escaping.
    return substitute(Fragment, {{u"${sender}", HtmlEscape(sender)},
                                 {u"${time}", HtmlEscape(time)},
                                 {u"${imageSrc}", HtmlAttributeEscape(imageSrc)},
                                 {u"${message}", message},
                                 {u"${senderType}", HtmlAttributeEscape(senderType)}});
}

QString TTemplateItem::RenderSystemMsg(const QString& time, const QString& message, const QString& senderType)
{
    Load();
    return substitute(SystemMsg, {{u"${time}", HtmlEscape(time)},
                                  {u"${message}", message},
                                  {u"${senderType}", HtmlAttributeEscape(senderType)}});
}

const TTemplateItem& BuiltInTemplate()
{
    // Built once, on the first call, by a thread-safe static initializer.
    static TTemplateItem item = [] {
        TTemplateItem made(kBuiltInPath);
        made.Load();
        return made;
    }();
    return item;
}

void TTemplateManager::LoadTemplates() { LoadTemplates(ProgramFolder() + QStringLiteral("templates")); }

void TTemplateManager::LoadTemplates(const QString& folder)
{
    // Clearing frees every item, so pointers returned by FindTemplate do not survive a rescan.
    items_.clear();
    // Case-sensitive "*.tmp", hidden files too, in the order the file system
    // lists them.
    QDirIterator it(folder, {QStringLiteral("*.tmp")},
                    QDir::Files | QDir::Hidden | QDir::System | QDir::CaseSensitive);
    while (it.hasNext())
        items_.push_back(std::make_unique<TTemplateItem>(it.next()));
    bool haveEnglish = false;
    for (const auto& item : items_)
        haveEnglish = haveEnglish || item->Name == u"english";
    // The built-in template is added last under its resource path, and its Name comes out as
    // "english" from that file name.
    if (!haveEnglish)
        items_.push_back(std::make_unique<TTemplateItem>(kBuiltInPath));
}

TTemplateItem* TTemplateManager::FindTemplate(const QString& name) const
{
    for (const auto& item : items_) {
        if (item->Name == name)
            return item.get();
    }
    return nullptr;
}

TTemplateManager& GetTemplateManager()
{
    static TTemplateManager manager;
    // The comma expression runs the first scan exactly once, on the first call.
    static const bool scanned = (manager.LoadTemplates(), true);
    Q_UNUSED(scanned);
    return manager;
}

QString TChatMessage::ToHtml(TTemplateItem* tmpl) const
{
    // Without a template the body HTML is returned bare. A message with a sender uses the
    // fragment, and one without uses the system-message section.
    if (!tmpl)
        return Body;
    if (!Sender.isEmpty())
        return tmpl->RenderFragment(Sender, Time, QString(), Body, SenderTypeName(SenderType));
    return tmpl->RenderSystemMsg(Time, Body, SenderTypeName(SenderType));
}

}  // namespace zeph
