// A program folder of its own for each test, with the conversation view's
// shipped files (templates, pictures, emoticons) where a test asks for them,
// and a documents folder for chat logs.
#pragma once

#include "ChatControl/HtmlTree.h"
#include "EventLoop.h"
#include "Settings/AppPaths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtGlobal>

#include <functional>

#include <gtest/gtest.h>

namespace chattest {

// Processes events until `condition` holds or `timeoutMs` has passed.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    // Passes the condition and limit to zephtest::WaitFor; the default limit is thirty seconds.
    return zephtest::WaitFor(condition, timeoutMs);
}

inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened gives an empty array, so a missing file compares equal to an
    // empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Collects the warnings logged while it exists.
class TWarningCapture {
public:
    // current() is set before the handler is installed, so the first warning already finds this
    // capture. The handler is a captureless lambda so it converts to QtMessageHandler, and it
    // reaches the capture only through that static slot.
    TWarningCapture()
    {
        current() = this;
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            // Only warnings are kept. Other message types, and warnings while no capture is set,
            // go nowhere, because the previous handler is not called.
            if (type == QtWarningMsg && current())
                current()->Warnings += text;
        });
    }
    ~TWarningCapture()
    {
        // Puts back the handler that was active when this capture was built, then empties the
        // slot.
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    bool Contains(const QString& part) const
    {
        // True when any logged warning contains the text as a substring.
        for (const QString& warning : Warnings) {
            if (warning.contains(part))
                return true;
        }
        return false;
    }
    QStringList Warnings;

private:
    static TWarningCapture*& current()
    {
        // A function-local static, so all captures share one slot.
        static TWarningCapture* capture = nullptr;
        return capture;
    }
    QtMessageHandler previous_;
};

// Counts what could run or load in the body of a page: script-like
// elements, event handler attributes, script addresses. Returns the number
// of elements seen; failures are reported through gtest.
inline int ExpectNoActiveContent(const QString& page)
{
    // Parses the whole page but walks only below body. Without a body the failure is recorded and
    // zero elements are reported.
    const zeph::THtmlNodePtr root = zeph::ParseHtmlDocument(page);
    const zeph::THtmlNode* body = zeph::FindFirstElement(*root, "body");
    EXPECT_NE(body, nullptr);
    if (!body)
        return 0;
    static const QStringList kActive = {u"script"_qs, u"iframe"_qs, u"frame"_qs, u"object"_qs, u"embed"_qs,
                                        u"svg"_qs,    u"math"_qs,   u"style"_qs, u"link"_qs,   u"meta"_qs,
                                        u"base"_qs,   u"form"_qs,   u"input"_qs, u"video"_qs,  u"audio"_qs};
    int elements = 0;
    // Depth-first walk with an explicit stack. A node that is not an element is skipped together
    // with its children, and only elements count toward the result.
    std::vector<const zeph::THtmlNode*> stack{body};
    while (!stack.empty()) {
        const zeph::THtmlNode* node = stack.back();
        stack.pop_back();
        if (node->Kind != zeph::THtmlNode::TKind::Element)
            continue;
        ++elements;
        EXPECT_FALSE(kActive.contains(node->Name)) << node->Name.toStdString();
        for (const auto& [name, value] : node->Attributes) {
            // Any attribute whose name begins with lowercase "on" counts as an event handler.
            EXPECT_FALSE(name.startsWith(u"on")) << name.toStdString();
            EXPECT_FALSE(value.contains(u"javascript"_qs, Qt::CaseInsensitive)) << value.toStdString();
            if (name == u"src") {
                EXPECT_TRUE(value.isEmpty() || value.startsWith(u"file:///"_qs) || value.startsWith(u"data:image/"_qs))
                    << value.toStdString();
            }
            if (name == u"href") {
                EXPECT_TRUE(value.startsWith(u"http://"_qs) || value.startsWith(u"https://"_qs) ||
                            value.startsWith(u"mailto:"_qs) || value.startsWith(u"xmpp:"_qs) ||
                            value.startsWith(u"ftp://"_qs) || value.startsWith(u"trans://"_qs))
                    << value.toStdString();
            }
        }
        for (const auto& child : node->Children)
            stack.push_back(child.get());
    }
    return elements;
}

// Joins the build-time test data folder and the name with a slash.
inline QString TestData(const QString& name) { return QStringLiteral(ZEPH_CHAT_TEST_DATA "/") + name; }

class ChatFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own temporary program folder, and TearDown resets the program folder
        // to an empty string.
        ASSERT_TRUE(program.isValid());
        zeph::SetProgramFolder(program.path());
    }

    void TearDown() override { zeph::SetProgramFolder(QString()); }

    QString programFile(const QString& name) const { return program.filePath(name); }

    void writeProgramFile(const QString& name, const QByteArray& content)
    {
        // Creates parent folders first. On an open failure the ASSERT ends only this helper, so a
        // caller continues unless it checks for failure.
        QDir().mkpath(QFileInfo(programFile(name)).path());
        QFile f(programFile(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        f.write(content);
    }

    // The built chat files (Emotions, Images, templates) into the program
    // folder.
    void copyChatAssets()
    {
        const QString source = QStringLiteral(ZEPH_CHAT_ASSETS_DIR);
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // path.mid(source.size()) keeps the leading slash of the relative part. For example,
            // source/Emotions/smile.png lands at program/Emotions/smile.png. QFile::copy does not
            // overwrite, so an existing target fails the test.
            const QString target = program.path() + path.mid(source.size());
            QDir().mkpath(QFileInfo(target).path());
            ASSERT_TRUE(QFile::copy(path, target)) << path.toStdString();
        }
    }

    // QTemporaryDir removes the folder and its contents when the fixture is destroyed.
    QTemporaryDir program;
};

}  // namespace chattest
