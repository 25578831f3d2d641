/*
 * Tests hot-key text parsing and global hot-key registration. ParseHotKey turns text into a
 * THotKey made of one key code and a modifier set. TGlobalHotKeys registers such keys under ids
 * and emits Activated with the id when one is pressed. Off X11, registrations are expected to fail
 * and log one info message, captured through a temporary message handler. On X11, real key presses
 * are sent through an external tool, and a second XCB connection grabs a key to show that a
 * conflicting registration is refused and succeeds once that client has gone.
 */
#include "HotKeys.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#ifdef ZEPH_HAVE_XCB
#include <xcb/xcb.h>
#include <cstdlib>
#endif

using namespace zeph;

namespace {

// Global because qInstallMessageHandler takes a plain function pointer, which cannot capture a
// local list.
QStringList capturedMessages;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Keeps only info messages from the hot keys category and drops everything else without
    // passing it to the previous handler.
    if (type == QtInfoMsg && QByteArray(context.category) == "zeph.hotkeys")
        capturedMessages << text;
}

}  // namespace

// Only the last character is the key, so "f5" gives Key_5, not F5. Modifier words may be in any
// case or order, and a single letter has no modifiers.
TEST(ParseHotKey, KeyIsTheLastCharacterModifiersAreWordsAnywhere)
{
    struct Case {
        const char* text;
        quint32 key;
        Qt::KeyboardModifiers modifiers;
    } cases[] = {
        {"Ctrl + Shift + K", Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier},
        {"Alt + Z", Qt::Key_Z, Qt::AltModifier},
        {"ctrl+alt+f5", Qt::Key_5, Qt::ControlModifier | Qt::AltModifier},
        {"Shift+Ctrl+Alt+1", Qt::Key_1, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier},
        {"q", Qt::Key_Q, {}},
    };
    for (const Case& c : cases) {
        const THotKey key = ParseHotKey(QString::fromLatin1(c.text));
        EXPECT_FALSE(key.IsEmpty()) << c.text;
        EXPECT_EQ(key.Key, c.key) << c.text;
        EXPECT_EQ(key.Modifiers, c.modifiers) << c.text;
    }
}

TEST(ParseHotKey, EmptyTextIsNoKey)
{
    const THotKey key = ParseHotKey(QString());
    EXPECT_TRUE(key.IsEmpty());
    EXPECT_EQ(key.Key, 0u);
    EXPECT_EQ(key.Modifiers, Qt::KeyboardModifiers());
    // A default THotKey is the empty one as well.
    EXPECT_TRUE(THotKey().IsEmpty());
}

TEST(GlobalHotKeys, UnavailablePlatformRefusesAndSaysSoOnce)
{
    if (QGuiApplication::platformName() == QStringLiteral("xcb"))
        GTEST_SKIP() << "global hot keys exist on X11";
    capturedMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    {
        TGlobalHotKeys hotKeys;
        // Three refusals in a row must produce exactly one message.
        EXPECT_FALSE(hotKeys.Register(kMainHotKeyId, ParseHotKey(QStringLiteral("Ctrl + Shift + K"))));
        EXPECT_FALSE(hotKeys.Register(kSelectHotKeyId, ParseHotKey(QStringLiteral("Alt + Z"))));
        // RegisterHotKeys fails as soon as the first key cannot be registered, even though the
        // second text is empty.
        EXPECT_FALSE(RegisterHotKeys(hotKeys, QStringLiteral("Ctrl + K"), QString()));
        hotKeys.UnregisterAll();
    }
    // The previous handler is restored before the checks so that later output reaches it.
    qInstallMessageHandler(previous);
    ASSERT_EQ(capturedMessages.size(), 1);
    EXPECT_EQ(capturedMessages[0], QStringLiteral("global hot keys are not available on this platform (%1)")
                                       .arg(QGuiApplication::platformName()));
}

TEST(GlobalHotKeys, EmptyKeysRegisterNothing)
{
    TGlobalHotKeys hotKeys;
    EXPECT_FALSE(hotKeys.Register(kMainHotKeyId, THotKey()));
    // An empty key is refused by Register, but RegisterHotKeys with both texts empty reports
    // success, because there is nothing to register.
    EXPECT_TRUE(RegisterHotKeys(hotKeys, QString(), QString()));
}

// Runs on an X server only: QT_QPA_PLATFORM=xcb xvfb-run -a app_tests
// --gtest_filter='GlobalHotKeys*'. xdotool presses the keys through XTEST, as
// a keyboard would.
TEST(GlobalHotKeys, GrabbedKeyOnX11EmitsActivated)
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        GTEST_SKIP() << "needs an X server (platform " << QGuiApplication::platformName().toStdString() << ")";
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "needs xdotool";

    TGlobalHotKeys hotKeys;
    ASSERT_TRUE(RegisterHotKeys(hotKeys, QStringLiteral("Ctrl + Shift + K"), QStringLiteral("Alt + Z")));
    QList<int> activated;
    // Ids are collected in the order the signals are emitted.
    QObject::connect(&hotKeys, &TGlobalHotKeys::Activated, [&](int id) { activated << id; });

    // Waits for the expected count, or a second when none more should come.
    auto pressAndWait = [&](const QString& keys, qsizetype count, int waitMs = 5000) {
        // Inside the lambda, ASSERT ends only the lambda, not the test.
        ASSERT_EQ(QProcess::execute(xdotool, {QStringLiteral("key"), keys}), 0);
        QElapsedTimer timer;
        timer.start();
        // Processes events in 50 ms slices until count arrivals or the time limit. For presses
        // that must not fire, count is one more than expected, so the loop waits out the full
        // limit.
        while (activated.size() < count && timer.elapsed() < waitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    pressAndWait(QStringLiteral("ctrl+shift+k"), 1);
    pressAndWait(QStringLiteral("alt+z"), 2);
    EXPECT_EQ(activated, (QList<int>{kMainHotKeyId, kSelectHotKeyId}));

    // Other modifiers are not the hot key.
    pressAndWait(QStringLiteral("ctrl+k"), 3, 1000);
    // Ctrl+K lacks Shift, so it does not match the registered Ctrl + Shift + K.
    EXPECT_EQ(activated.size(), 2);

    // Caps Lock on: still the hot key.
    ASSERT_EQ(QProcess::execute(xdotool, {QStringLiteral("key"), QStringLiteral("Caps_Lock")}), 0);
    pressAndWait(QStringLiteral("ctrl+shift+k"), 3);
    // Caps Lock is toggled back off so the X server is not left with it on.
    ASSERT_EQ(QProcess::execute(xdotool, {QStringLiteral("key"), QStringLiteral("Caps_Lock")}), 0);
    EXPECT_EQ(activated.size(), 3);

    hotKeys.UnregisterAll();
    pressAndWait(QStringLiteral("ctrl+shift+k"), 4, 1000);
    // After UnregisterAll, the same press must not bring a fourth activation.
    EXPECT_EQ(activated.size(), 3);

    // No key of the keyboard gives a snowman.
    EXPECT_FALSE(hotKeys.Register(kMainHotKeyId, THotKey{0x2603, Qt::ControlModifier}));
}

#ifdef ZEPH_HAVE_XCB
TEST(GlobalHotKeys, KeyGrabbedByAnotherProgramIsRefused)
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        GTEST_SKIP() << "needs an X server (platform " << QGuiApplication::platformName().toStdString() << ")";
    // Another client of the same server holds Ctrl+Alt+J.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const xcb_setup_t* setup = xcb_get_setup(other);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    // Keycodes run from min to max inclusive, and X keycodes fit in a byte.
    const auto count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    auto* mapping =
        xcb_get_keyboard_mapping_reply(other, xcb_get_keyboard_mapping(other, setup->min_keycode, count), nullptr);
    ASSERT_NE(mapping, nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    xcb_keycode_t keycode = 0;
    const int perCode = mapping->keysyms_per_keycode;
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping);
    // Takes the first keysym of each keycode and stops at the first that equals the lowercase 'j'
    // keysym.
    for (int i = 0; keycode == 0 && (i + 1) * perCode <= length; ++i)
        if (syms[i * perCode] == 'j')
            keycode = xcb_keycode_t(setup->min_keycode + i);
    // The reply is allocated by XCB and freed with free.
    std::free(mapping);
    ASSERT_NE(keycode, 0);
    // Control plus Mod1: the refusal below only happens if the server maps Alt to Mod1.
    const uint16_t modifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    // The checked request waits for the server's answer; a null error means the other client now
    // holds the grab.
    xcb_generic_error_t* error = xcb_request_check(
        other, xcb_grab_key_checked(other, 1, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    EXPECT_EQ(error, nullptr);
    std::free(error);

    TGlobalHotKeys hotKeys;
    EXPECT_FALSE(hotKeys.Register(kMainHotKeyId, ParseHotKey(QStringLiteral("Ctrl + Alt + J"))));
    // Same modifiers on another key succeed, so the refusal is per key.
    EXPECT_TRUE(hotKeys.Register(kSelectHotKeyId, ParseHotKey(QStringLiteral("Ctrl + Alt + M"))));

    xcb_disconnect(other);
    // Free again once the server has seen the other program go.
    bool registered = false;
    QElapsedTimer timer;
    timer.start();
    // The server releases the grab asynchronously after the disconnect, so registration is retried
    // every 50 ms for up to five seconds.
    while (!registered && timer.elapsed() < 5000) {
        registered = hotKeys.Register(kMainHotKeyId, ParseHotKey(QStringLiteral("Ctrl + Alt + J")));
        if (!registered)
            QThread::msleep(50);
    }
    EXPECT_TRUE(registered);
}
#endif
