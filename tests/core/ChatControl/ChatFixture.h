// A program folder of its own for each test, with the conversation view's
// shipped files (templates, pictures, emoticons) where a test asks for them,
// and a documents folder for chat logs.
#pragma once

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
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

inline QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Collects the warnings logged while it exists.
class TWarningCapture {
public:
    TWarningCapture()
    {
        current() = this;
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg && current())
                current()->Warnings += text;
        });
    }
    ~TWarningCapture()
    {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    bool Contains(const QString& part) const
    {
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
        static TWarningCapture* capture = nullptr;
        return capture;
    }
    QtMessageHandler previous_;
};

inline QString TestData(const QString& name) { return QStringLiteral(ZEPH_CHAT_TEST_DATA "/") + name; }

class ChatFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(program.isValid());
        zeph::SetProgramFolder(program.path());
    }

    void TearDown() override { zeph::SetProgramFolder(QString()); }

    QString programFile(const QString& name) const { return program.filePath(name); }

    void writeProgramFile(const QString& name, const QByteArray& content)
    {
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
            const QString target = program.path() + path.mid(source.size());
            QDir().mkpath(QFileInfo(target).path());
            ASSERT_TRUE(QFile::copy(path, target)) << path.toStdString();
        }
    }

    QTemporaryDir program;
};

}  // namespace chattest
