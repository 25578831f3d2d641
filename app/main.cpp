// The program's entry: splash, language, core objects, main window, hot
// keys, the message loop, and the orderly end.
#include "GroupChat/RoomTexts.h"
#include "Settings/AppPaths.h"
#include "AutoUpdate.h"
#include "Autostart.h"
#include "ChatDelegate.h"
#include "ContactList.h"
#include "ChatControl/WebChatControl.h"
#include "ChatControl/WebEngineSetup.h"
#include "Core.h"
#include "HotKeys.h"
#include "InterimMainWindow.h"
#include "KeyringSecretKey.h"
#include "Messaging/Responders.h"
#include "Settings/Language.h"
#include "Splash.h"
#include "UnixSignals.h"
#include "XML/JabberID.h"
#include "Transport/XMLSocketStream.h"
#include "SkinEngine.h"
#include "SkinGallery.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QSslCertificate>
#include <QTimer>

#include <memory>
#include <utility>

using namespace zeph;

Q_LOGGING_CATEGORY(lcMain, "zeph.main")

namespace {

// Command-line values, where an empty string means the option was not given.
struct TOptions {
    QString CaFile;
    QString DataDir;
    QString Profile;
    bool AutoLogin = false;
    QString Screenshot;
    bool Debug = false;
    QString Skin;
    QString SkinGallery;
    QString ChatWith;
    QString Say;
};

TOptions parseOptions(const QApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Zeph instant messenger"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption ca(QStringLiteral("ca-file"), QStringLiteral("Trust this CA certificate (PEM)."), QStringLiteral("file"));
    const QCommandLineOption data(QStringLiteral("data-dir"), QStringLiteral("Keep the user's files in this folder."), QStringLiteral("folder"));
    const QCommandLineOption profile(QStringLiteral("profile"), QStringLiteral("The connection profile to use."), QStringLiteral("name"));
    const QCommandLineOption autologin(QStringLiteral("autologin"), QStringLiteral("Log in right after start."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Once logged in, save a picture of the main window and quit."),
                                        QStringLiteral("file"));
    const QCommandLineOption debug(QStringLiteral("debug"), QStringLiteral("Open the debug window."));
    const QCommandLineOption skin(QStringLiteral("skin"), QStringLiteral("Draw the windows with this skin."), QStringLiteral("name"));
    const QCommandLineOption gallery(QStringLiteral("skin-gallery"),
                                     QStringLiteral("Save a picture of every skinned control in every state and quit."),
                                     QStringLiteral("file"));
    const QCommandLineOption chatWith(QStringLiteral("chat-with"), QStringLiteral("Once logged in, open a chat with this contact."),
                                      QStringLiteral("address"));
    const QCommandLineOption say(QStringLiteral("say"),
                                 QStringLiteral("Send this text in the chat of --chat-with. With --screenshot: wait for the "
                                                "answer, save a picture of the main and chat windows and quit."),
                                 QStringLiteral("text"));
    parser.addOptions({ca, data, profile, autologin, screenshot, debug, skin, gallery, chatWith, say});
    parser.process(app);
    TOptions o;
    o.CaFile = parser.value(ca);
    o.DataDir = parser.value(data);
    o.Profile = parser.value(profile);
    // --screenshot implies --autologin, since a picture of the logged-in window needs a login.
    o.AutoLogin = parser.isSet(autologin) || parser.isSet(screenshot);
    o.Screenshot = parser.value(screenshot);
    o.Debug = parser.isSet(debug);
    o.Skin = parser.value(skin);
    o.SkinGallery = parser.value(gallery);
    o.ChatWith = parser.value(chatWith);
    o.Say = parser.value(say);
    // --say without --chat-with has no chat to send in, so the process exits with code 2 before
    // any window appears.
    if (!o.Say.isEmpty() && o.ChatWith.isEmpty()) {
        qCritical("--say needs --chat-with");
        ::exit(2);
    }
    return o;
}

// The gallery is drawn offscreen, also where a display exists.
void preferOffscreenForGallery(int argc, char** argv)
{
    // Scans the raw argv because the platform must be chosen before QApplication exists. Both
    // "--skin-gallery file" and "--skin-gallery=file" match, 15 being the length of the prefix
    // with "=". A QT_QPA_PLATFORM that is already set is kept.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--skin-gallery") == 0 || qstrncmp(argv[i], "--skin-gallery=", 15) == 0) {
            if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
                qputenv("QT_QPA_PLATFORM", "offscreen");
            return;
        }
    }
}

// The picture of a headless run: the windows side by side.
bool saveSideBySide(const QList<QWidget*>& windows, const QString& path)
{
    QList<QPixmap> shots;
    int width = 0;
    int height = 0;
    constexpr int kGap = 12;
    for (QWidget* window : windows) {
        shots << window->grab();
        // The width adds a gap before each shot but the first: shots 300 and 400 wide give 300 +
        // 400 + 12 = 712, and the height is that of the tallest shot.
        width += shots.back().width() + (shots.size() > 1 ? kGap : 0);
        height = qMax(height, shots.back().height());
    }
    QImage picture(width, height, QImage::Format_RGB32);
    // The fill shows in the gaps and below windows shorter than the tallest.
    picture.fill(QColor(0x60, 0x66, 0x70));
    QPainter painter(&picture);
    int x = 0;
    for (const QPixmap& shot : std::as_const(shots)) {
        painter.drawPixmap(x, 0, shot);
        x += shot.width() + kGap;
    }
    painter.end();
    // False when the PNG could not be written. The chat run turns that into exit code 1.
    return picture.save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv)
{
    // Must run before QApplication, which reads the platform variable when it is constructed.
    preferOffscreenForGallery(argc, argv);
    // The conversation view's schemes exist only if registered before the
    // application object.
    PrepareWebEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zeph"));
    QApplication::setApplicationVersion(ReadFileVersion());
    // parseOptions may end the process itself, for --help, --version or the --say check.
    const TOptions options = parseOptions(app);
    // Applied before the core starts, since StartCore loads its defaults from UserDataFolder().
    if (!options.DataDir.isEmpty())
        SetUserDataFolder(options.DataDir);
    if (!options.CaFile.isEmpty())
        TXMLSocketStream::AddTrustedCaCertificates(QSslCertificate::fromPath(options.CaFile));
    if (!options.Skin.isEmpty())
        SetSkin(options.Skin);
    // The gallery run ends here with 0 or 1, before the languages, splash and core are set up.
    if (!options.SkinGallery.isEmpty()) {
        QString error;
        if (SaveSkinGallery(options.SkinGallery, &error))
            return 0;
        qCritical().noquote() << error;
        return 1;
    }

    QueryRunAtLogon();  // asked at every start; the options dialog changes it

    // Without the language tables no text can be shown, so a failure shows the exception text in a
    // plain box and exits with 1.
    try {
        Languages().LoadLanguageList(ProgramFolder() + QStringLiteral("Languages"));
        Languages().LoadLanguage(QStringLiteral("English"));
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QStringLiteral("Zeph"), QString::fromUtf8(e.what()));
        return 1;
    }

    auto splash = std::make_unique<TfrmSplash>();
    splash->show();
    splash->SetText(LangJoin({QStringLiteral("ApplicationTitle"), QStringLiteral("Initializing")}, QString()));
    WaitProcessingEvents(300);

    InstallKeyringSecretKeyProvider();
    TCore core;
    // A failed start still calls StopCore before exiting with 1.
    if (!core.StartCore(UserDataFolder() + TPrefController::kDefaultsFileName)) {
        core.StopCore();
        return 1;
    }
    // --debug can only switch debug on; a Debug that the params already have stays on.
    core.Params().Debug = core.Params().Debug || options.Debug;
    // A newer version found and fetched: the updater takes over from here.
    if (RunStartUpUpdate(splash.get(), TAutoUpdateSettings::ForThisProgram(QSslCertificate::fromPath(options.CaFile)))) {
        core.StopCore();
        return 0;
    }
    // The splash lives through the update check, since it is handed to the updater, and is freed
    // only after it.
    splash.reset();
    LoadRoomTexts();

    int exitCode = 0;
    auto window = std::make_unique<TfrmInterimMain>(*core.Session(), core.Params());
    // Chat windows and questions; they let go of their chats before the
    // core frees them.
    auto chats = std::make_unique<TInterimChatDelegate>(*core.Session(), *core.GUIFactory(), window.get());
    TIdleWatcher idleWatcher(*core.Idle());
    app.installEventFilter(&idleWatcher);
    // Other windows (the debug window, a message box) must not keep the
    // program alive once the main window has closed.
    window->OnClosed = [&core, &chats] {
        chats.reset();
        core.StopCore();
        QCoreApplication::quit();
    };
    window->AttachContacts(core.Subscriptions(), core.Avatars());
    // Opens a chat for the selected contact, if chats still exists and the selection has an
    // address.
    QObject::connect(window->Contacts, &QTreeWidget::itemDoubleClicked, window.get(), [&window, &chats, &core] {
        const QString bare = window->Contacts->SelectedAddress();
        if (chats && !bare.isEmpty())
            chats->OpenChat(bare, QString(), core.GUIFactory()->ChatName(bare));
    });
    // An unknown profile name only gives a warning, and the start goes on.
    if (!options.Profile.isEmpty() && !window->SelectProfile(options.Profile))
        qWarning() << "no profile named" << options.Profile;

    TGlobalHotKeys hotKeys;
    TPrefController& prefs = core.Session()->Prefs();
    RegisterHotKeys(hotKeys, prefs.GetString(QStringLiteral("main_kot_key")),
                    prefs.GetString(QStringLiteral("select_kot_key")));
    // Only the main hot key is handled here: it restores a minimised window and brings it to the
    // front.
    QObject::connect(&hotKeys, &TGlobalHotKeys::Activated, window.get(), [&window](int id) {
        if (id == kMainHotKeyId) {
            window->showNormal();
            window->raise();
            window->activateWindow();
        }
    });

    TUnixSignals unixSignals;
    // A termination signal goes through RequestQuit, so the session is disconnected before the
    // window closes.
    QObject::connect(&unixSignals, &TUnixSignals::Terminate, window.get(), [&window](int) { window->RequestQuit(); });

    // The chat asked for on the command line; null when it could not open.
    const auto openRequestedChat = [&]() -> TInterimChatWindow* {
        // The address must parse as valid. Its resource is passed to OpenChat, and the --say text
        // is sent at once if the window was found under the bare address.
        const TJabberID address(options.ChatWith);
        if (!chats || !address.Valid) {
            qCWarning(lcMain) << "cannot open a chat with" << options.ChatWith;
            return nullptr;
        }
        const QString bare = address.BareForm();
        chats->OpenChat(bare, address.Resource, core.GUIFactory()->ChatName(bare));
        TInterimChatWindow* chat = chats->FindWindow(bare);
        if (chat && !options.Say.isEmpty())
            chat->Send(options.Say);
        return chat;
    };
    // Headless proof of a conversation: the text sent, the answer shown in
    // the view with its pictures loaded, then a picture of both windows.
    const auto chatAndShoot = [&] {
        TInterimChatWindow* chat = openRequestedChat();
        if (!chat) {
            exitCode = 5;
            window->RequestQuit();
            return;
        }
        // The chat window is placed beside the main window's frame, to its right.
        chat->move(window->frameGeometry().topRight() + QPoint(12, 0));
        QPointer<TInterimChatWindow> shown(chat);
        // Parented to the main window, so it is freed with it. Waiting 30 s without an answer ends
        // the run with code 5, like every other failure of this run.
        auto* noAnswer = new QTimer(window.get());
        noAnswer->setSingleShot(true);
        QObject::connect(noAnswer, &QTimer::timeout, window.get(), [&] {
            qCWarning(lcMain) << "no answer from" << options.ChatWith << "within 30 s";
            exitCode = 5;
            window->RequestQuit();
        });
        noAnswer->start(30000);
        // shown is captured by value, so a chat window closed in the meantime reads as null and
        // counts as failure 5.
        const auto shoot = [&, shown, noAnswer] {
            if (!shown) {
                exitCode = 5;
                window->RequestQuit();
                return;
            }
            noAnswer->stop();
            if (!saveSideBySide({window.get(), shown.data()}, options.Screenshot))
                exitCode = 1;
            window->RequestQuit();
        };
        // Every picture of the page (the emoticons) loaded, or 5 s passed.
        struct TWait {
            QElapsedTimer Since;
            bool Started = false;
            bool Done = false;
        };
        auto wait = std::make_shared<TWait>();
        auto* pictures = new QTimer(window.get());
        const auto finish = [&, wait, pictures, shoot] {
            // The script callback and the time limit can both call finish; std::exchange lets only
            // the first call act.
            if (std::exchange(wait->Done, true))
                return;
            pictures->stop();
            // One more frame, so that the grab sees what was laid out.
            QTimer::singleShot(300, window.get(), shoot);
        };
        QObject::connect(pictures, &QTimer::timeout, window.get(), [shown, wait, finish] {
            // Every 200 ms: stop waiting when the window is gone or 5 s have passed since the view
            // settled. Otherwise ask the page whether all images are complete; a false answer just
            // waits for the next poll.
            if (!shown || wait->Since.elapsed() > 5000) {
                finish();
                return;
            }
            shown->View->RunScript(
                QStringLiteral("return Array.prototype.every.call(document.images, function (i) { return i.complete; });"),
                {}, [finish](const QVariant& complete) {
                    if (complete.toBool())
                        finish();
                });
        });
        // A bounce ends the run with code 5 at once, without a picture.
        QObject::connect(chat, &TInterimChatWindow::Bounced, window.get(), [&](const QString& reason) {
            qCWarning(lcMain) << "the message to" << options.ChatWith << "was not delivered:" << reason;
            exitCode = 5;
            window->RequestQuit();
        });
        QObject::connect(chat, &TInterimChatWindow::MessageShown, window.get(), [shown, wait, pictures](bool outgoing) {
            // Outgoing messages, the --say text among them, are ignored. The first incoming
            // message starts the picture wait once the view has settled.
            if (outgoing || !shown || std::exchange(wait->Started, true))
                return;
            shown->View->WhenSettled([wait, pictures] {
                wait->Since.start();
                pictures->start(200);
            });
        });
    };
    QElapsedTimer sinceLogin;
    QElapsedTimer lastChange;
    // Without --screenshot, --chat-with opens the chat after the first login only; the static flag
    // keeps reconnects from opening it again.
    if (options.Screenshot.isEmpty() && !options.ChatWith.isEmpty()) {
        QObject::connect(window.get(), &TfrmZeph_Base::Authenticated, window.get(), [&] {
            static bool opened = false;
            if (!std::exchange(opened, true))
                openRequestedChat();
        });
    }
    if (!options.Screenshot.isEmpty()) {
        // Headless proof of a login: a picture of the logged-in window, taken
        // once the contact list has settled (roster, presences, pictures)
        // or after 15 s, whichever comes first.
        TJabberSession& session = *core.Session();
        // Any roster, presence or avatar event restarts lastChange, whatever its arguments.
        const auto changed = [&lastChange](auto&&...) { lastChange.start(); };
        session.RegisterRosterHandler(QString(), TRosterMethod{changed, QString(), QString()});
        session.RegisterPresenceHandler(QString(), TPresenceMethod{changed, QString(), QString()});
        session.RegisterHandler(QStringLiteral("/session/avatars"), TSignalCallback(changed));
        QObject::connect(window.get(), &TfrmZeph_Base::Authenticated, window.get(), [&] {
            sinceLogin.start();
            lastChange.start();
            auto* poll = new QTimer(window.get());
            QObject::connect(poll, &QTimer::timeout, window.get(), [&, poll] {
                // Polls every 250 ms and acts once 1.5 s pass without change or 15 s pass since
                // login. Changes still arriving at 14.9 s are cut off at 15 s.
                if (lastChange.elapsed() < 1500 && sinceLogin.elapsed() < 15000)
                    return;
                poll->stop();
                if (options.ChatWith.isEmpty()) {
                    window->grab().save(options.Screenshot, "PNG");
                    window->RequestQuit();
                } else {
                    chatAndShoot();
                }
            });
            poll->start(250);
        });
        QObject::connect(window.get(), &TfrmZeph_Base::MessageShown, window.get(), [&](const QString&, const QString&) {
            // A message box while offline, such as a login failure, ends the run with code 3.
            if (!window->Online) {
                exitCode = 3;
                window->RequestQuit();
            }
        });
        // Still offline after 60 s ends the run with code 4. A login that did come up is left
        // alone.
        QTimer::singleShot(60000, window.get(), [&] {
            if (!window->Online) {
                exitCode = 4;
                window->RequestQuit();
            }
        });
    }

    if (core.Params().StartMinimised)
        window->showMinimized();
    else
        window->show();
    // Queued with 0 ms, so the login starts from the running event loop after the window is shown.
    if (options.AutoLogin)
        QTimer::singleShot(0, window.get(), [&window] { window->LoginClicked(); });

    const int code = app.exec();
    // After the loop the event filter is removed first, then chats before the window it points at,
    // then the window, and StopCore last; StopCore may already have run from OnClosed.
    app.removeEventFilter(&idleWatcher);
    chats.reset();
    window.reset();
    core.StopCore();
    qCInfo(lcMain) << "stopped";
    // An exit code set by a headless run (1, 3, 4 or 5) takes precedence over the loop's own code.
    return exitCode != 0 ? exitCode : code;
}
