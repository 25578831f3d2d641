/*
 * Checks how chat templates are found in the templates folder, split into sections and rendered,
 * and how a missing or broken file gives way to the built-in template. The fixture helper writes a
 * file under templates/ and wraps that path in a TTemplateItem. Some tests call Load and read the
 * fields directly. Others go through TTemplateManager, where LoadTemplates must run before
 * FindTemplate. Rendering is checked through TChatMessage::ToHtml, and fallback through
 * GetFrameHtml together with a captured warning.
 */
#include "ChatControl/ChatTemplate.h"

#include "ChatFixture.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace zeph;

namespace {

class Templates : public chattest::ChatFixture {
protected:
    // Writes the text as UTF-8 to templates/<name> and returns an item for that path. The Sections
    // test calls Load itself before reading the item's fields.
    TTemplateItem item(const QString& text, const QString& name = u"t.tmp"_qs)
    {
        writeProgramFile(u"templates/"_qs + name, text.toUtf8());
        return TTemplateItem(programFile(u"templates/"_qs + name));
    }
};

// Smallest frame section that holds a <body>. Tests put it in front so that a file passes or fails
// only on its other sections.
const QString kFrame = u"[frameHtml]\n<html><body></body></html>\n"_qs;

}  // namespace

// Of the five files, only the three ending in lowercase ".tmp" count: upper.TMP and notes.txt are
// skipped, while a leading dot is kept as part of the name.
TEST_F(Templates, FilesAreFoundByName)
{
    writeProgramFile(u"templates/english.tmp"_qs, (kFrame + u"[fragment]\nmine"_qs).toUtf8());
    writeProgramFile(u"templates/English.tmp"_qs, (kFrame + u"[fragment]\nother"_qs).toUtf8());
    writeProgramFile(u"templates/.hidden.tmp"_qs, (kFrame + u"[fragment]\nh"_qs).toUtf8());
    writeProgramFile(u"templates/upper.TMP"_qs, "x");
    writeProgramFile(u"templates/notes.txt"_qs, "x");
    TTemplateManager manager;
    manager.LoadTemplates();
    EXPECT_EQ(manager.Items().size(), 3u);
    ASSERT_NE(manager.FindTemplate(u"english"_qs), nullptr);
    // RenderFragment with five empty arguments gives back the bare fragment text, so "mine" and
    // "other" show that each file kept its own content.
    EXPECT_EQ(manager.FindTemplate(u"english"_qs)->RenderFragment({}, {}, {}, {}, {}), u"mine"_qs);
    EXPECT_EQ(manager.FindTemplate(u"English"_qs)->RenderFragment({}, {}, {}, {}, {}), u"other"_qs);
    EXPECT_NE(manager.FindTemplate(u".hidden"_qs), nullptr);
    // Lookup is exact: "ENGLISH" matches neither "english" nor "English".
    EXPECT_EQ(manager.FindTemplate(u"ENGLISH"_qs), nullptr);
    EXPECT_EQ(manager.FindTemplate(u"upper"_qs), nullptr);
}

// Without a file of that name, the built-in template answers for "english".
TEST_F(Templates, BuiltInTemplateStandsIn)
{
    TTemplateManager manager;
    manager.LoadTemplates();
    TTemplateItem* english = manager.FindTemplate(u"english"_qs);
    ASSERT_NE(english, nullptr);
    // The manager's english item uses the compiled-in frame, and an empty Problem() means the
    // compiled-in text parsed without a warning.
    EXPECT_EQ(english->GetFrameHtml(), BuiltInTemplate().FrameHtml);
    EXPECT_TRUE(BuiltInTemplate().Problem().isEmpty());
    // The shipped file is the one compiled in.
    TTemplateItem shipped(QStringLiteral(ZEPH_SOURCE_DIR "/assets/templates/english.tmp"));
    shipped.Load();
    EXPECT_EQ(shipped.FrameHtml, BuiltInTemplate().FrameHtml);
    EXPECT_EQ(shipped.Fragment, BuiltInTemplate().Fragment);
    // Each placeholder the fragment is rendered with must appear in the shipped file, so an edit
    // to the asset cannot silently drop one.
    for (const char16_t* token : {u"${sender}", u"${time}", u"${message}", u"${senderType}"})
        EXPECT_TRUE(shipped.Fragment.contains(QString::fromUtf16(token)));
    EXPECT_TRUE(shipped.SystemMsg.contains(u"${message}"_qs));
    // A non-ASCII middle dot must come through loading in one of the two sections.
    EXPECT_TRUE(shipped.FrameHtml.contains(QChar(0x00B7)) || shipped.Fragment.contains(QChar(0x00B7)));
}

TEST_F(Templates, Sections)
{
    // Text before the first header is dropped. A header counts only when it is alone on its line
    // with exact case, so " [systemMsg]" and "[SystemMsg]" stay body text. A repeated [frameHtml]
    // keeps the later body, and an empty [description] gives an empty string.
    TTemplateItem t = item(u"ignored before\r\n[name]\r\nNice\r\n[description]\r\n[fragment]\n  <b>\n${sender}\r"
                           u"</b>  \n[systemMsg]\n [systemMsg]\nline\n[SystemMsg]\n[frameHtml]\n<body>\n"
                           u"[frameHtml]\n<html><body>later</body></html>"_qs);
    t.Load();
    EXPECT_EQ(t.DisplayName, u"Nice"_qs);
    EXPECT_EQ(t.Description, QString());
    // Line ends "\r\n", "\n" and a lone "\r" all become "\r", and white space around a section is
    // trimmed: "  <b>\n${sender}\r</b>  " gives "<b>\r${sender}\r</b>".
    EXPECT_EQ(t.Fragment, u"<b>\r${sender}\r</b>"_qs);
    EXPECT_EQ(t.SystemMsg, u"[systemMsg]\rline\r[SystemMsg]"_qs);
    EXPECT_EQ(t.FrameHtml, u"<html><body>later</body></html>"_qs);
    // Name is the file name without its ".tmp" extension.
    EXPECT_EQ(t.Name, u"t"_qs);
}

TEST_F(Templates, Rendering)
{
    TTemplateItem t = item(kFrame + u"[fragment]\n${sender}: ${message} (${time}, ${senderType}) ${imageSrc}${nope}\n"_qs
                                    u"[systemMsg]\n${time} ${message} ${sender} ${senderType}"_qs);
    // Values are copied once and never scanned again.
    EXPECT_EQ(TChatMessage(u"Ann"_qs, kSenderOther, u"hi${time} ${senderType}"_qs, u"12:00"_qs).ToHtml(&t),
              u"Ann: hi${time} ${senderType} (12:00, other) ${nope}"_qs);
    // Sender and time are HTML-escaped, but the message body goes in as given. ${imageSrc} renders
    // empty, an unknown ${nope} stays literal, and placeholders inside values are not expanded
    // again.
    EXPECT_EQ(TChatMessage(u"<b>${message}</b>"_qs, kSenderSelf, u"m"_qs, u"<t>"_qs).ToHtml(&t),
              u"&lt;b&gt;${message}&lt;/b&gt;: m (&lt;t&gt;, self) ${nope}"_qs);
    // An empty sender selects the systemMsg section, where ${sender} is left as literal text and
    // the sender type renders as "visitor".
    EXPECT_EQ(TChatMessage(QString(), kSenderVisitor, u"<i>joined</i>"_qs, u"9:30"_qs).ToHtml(&t),
              u"9:30 <i>joined</i> ${sender} visitor"_qs);
    // Sender type 3 has no name, so ${senderType} renders empty.
    EXPECT_EQ(TChatMessage(u"A"_qs, 3, u"x"_qs, u"t"_qs).ToHtml(&t), u"A: x (t, ) ${nope}"_qs);
    // With no template, ToHtml returns the message text unchanged and unescaped.
    EXPECT_EQ(TChatMessage(u"A"_qs, 0, u"<b>x</b>"_qs, u"t"_qs).ToHtml(nullptr), u"<b>x</b>"_qs);
    EXPECT_EQ(SenderTypeName(-1), QString());
}

// A template that cannot serve gives the built-in one, with a warning that
// names the file and the reason; never a blank view.
TEST_F(Templates, BrokenFilesFallBack)
{
    // A directory called folder.tmp, so opening it as a file fails with "cannot be read".
    QDir().mkpath(programFile(u"templates/folder.tmp"_qs));
    const struct {
        QString name;
        QByteArray content;
        const char16_t* reason;
    } cases[] = {
        {u"big.tmp"_qs, (kFrame + u"[fragment]\nx\n"_qs).toUtf8() + QByteArray(1024 * 1024, ' '), u"larger than 1 MiB"},
        {u"nofragment.tmp"_qs, kFrame.toUtf8(), u"no [fragment]"},
        {u"nobody.tmp"_qs, "[frameHtml]\n<html></html>\n[fragment]\nx", u"<body>"},
        {u"noframe.tmp"_qs, "[fragment]\nx", u"<body>"},
        {u"folder.tmp"_qs, QByteArray(), u"cannot be read"},
    };
    for (const auto& c : cases) {
        // The folder case has null content, so nothing is written over the directory.
        if (!c.content.isNull())
            writeProgramFile(u"templates/"_qs + c.name, c.content);
        // A fresh capture for each case, so the checks see only the warnings raised for this file.
        chattest::TWarningCapture warnings;
        TTemplateItem t(programFile(u"templates/"_qs + c.name));
        // Load is never called here: the frame and fragment read right after construction must
        // already be the built-in ones.
        EXPECT_EQ(t.GetFrameHtml(), BuiltInTemplate().FrameHtml) << c.name.toStdString();
        EXPECT_EQ(t.Fragment, BuiltInTemplate().Fragment);
        EXPECT_TRUE(warnings.Contains(c.name) && warnings.Contains(QString::fromUtf16(c.reason)))
            << c.name.toStdString() << ": " << warnings.Warnings.join(u'|').toStdString();
    }
    // An uppercase extension also falls back, in line with the manager skipping upper.TMP.
    TTemplateItem wrongExtension(programFile(u"templates/x.TMP"_qs));
    EXPECT_EQ(wrongExtension.GetFrameHtml(), BuiltInTemplate().FrameHtml);
}
