// A program folder and a user data folder of their own for each test, with
// the shipped assets where a test asks for them.
#pragma once

#include "Settings/AppPaths.h"
#include "Settings/PrefController.h"
#include "Settings/SecretStore.h"
#include "TestXml.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Gives each test its own temporary program folder, points the path helpers and the shared
// preference layers at it, and keeps the secret key file inside it.
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(program.isValid());
        zeph::SetProgramFolder(program.path());
        // Reloading after the folder changes makes the shared layers read from this test's folder
        // rather than the previous one.
        zeph::TPrefController::ReloadSharedLayers();
        zeph::SecretStore::SetKeyProvider(
            std::make_unique<zeph::TFileSecretKeyProvider>(program.filePath(QStringLiteral("secret.key"))));
    }

    void TearDown() override
    {
        // Clearing the folder and reloading again keeps one test's layers from reaching the next.
        zeph::SetProgramFolder(QString());
        zeph::TPrefController::ReloadSharedLayers();
    }

    QString programFile(const QString& name) const { return program.filePath(name); }

    void writeProgramFile(const QString& name, const QByteArray& content)
    {
        QFile f(programFile(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        // A file that cannot be opened reads as empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void copyAsset(const QString& relative)
    {
        const QString target = programFile(relative);
        // Makes the subfolders of a nested relative path first, since the copy needs the target
        // folder to exist.
        QDir().mkpath(QFileInfo(target).path());
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZEPH_ASSETS_DIR "/") + relative, target)) << relative;
    }

    QTemporaryDir program;
};
