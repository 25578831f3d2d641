// What contacts send about themselves: presences, roster items and pushes,
// vCards and pictures, and the picture cache's list. Each top-level element
// of the input is read by every reader, then also delivered into a session
// (no stream) so that the roster, the presence database and the subscription
// and picture listeners see it as a received packet.
#include "Contacts/Avatar.h"
#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Contacts/SubController.h"
#include "Contacts/XMLVCard.h"
#include "Session/Session.h"
#include "Settings/JabberProfile.h"
#include "XML/XMLTagParser.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstdint>

using namespace zeph;

namespace {

struct TWorld {
    TWorld()
    {
        static int argc = 1;
        static char name[] = "fuzz_contacts";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        // What is ignored on purpose is logged; here that is most inputs.
        QLoggingCategory::setFilterRules(QStringLiteral("zeph.*=false"));
        session = std::make_unique<TJabberSession>(dir.filePath(QStringLiteral("defaults.xml")));
        TJabberProfile* p = session->Prefs().CreateProfile(QStringLiteral("me"));
        p->Username = QStringLiteral("me");
        p->Server = QStringLiteral("example.com");
        session->UseProfile(0);
        session->Prefs().SetBool(QStringLiteral("nested_groups"), true);
        session->Prefs().SetString(QStringLiteral("group_seperator"), QStringLiteral("/"));
        session->Prefs().SetInt(QStringLiteral("s10n_auto_accept"), 2);
        subscriptions = std::make_unique<TSubController>(*session);
        avatars.SetFolder(dir.filePath(QStringLiteral("avatars")));
        avatars.SetSession(session.get());
    }

    QTemporaryDir dir;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<TJabberSession> session;
    std::unique_ptr<TSubController> subscriptions;
    TAvatarCache avatars;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TWorld world;
    TXMLTagParser parser;
    parser.ParseUtf8(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    while (TXMLTagPtr e = parser.TakeElement()) {
        TJabberPres pres;
        pres.Parse(*e);
        (void)pres.BuildElement()->AsXML();
        (void)StanzaErrorCode(*e);

        for (const TXMLTag* item : e->FindDescendants(QStringLiteral("item"), false)) {
            TJabberRosterItem rosterItem;
            if (rosterItem.Parse(*item))
                (void)rosterItem.BuildQuery()->AsXML();
        }

        TXMLVCard card;
        if (card.Parse(*e)) {
            TXMLTagPtr out = TXMLTag::Create(QStringLiteral("iq"));
            card.Fill(*out);
            TXMLVCard again;
            // What we write reads back.
            if (!again.Parse(*out) || again.Nickname != card.Nickname.left(TXMLVCard::kMaxField))
                __builtin_trap();
        }
        TAvatar avatar;
        avatar.LoadFromElement(*e);

        world.session->RaiseEvent(QStringLiteral("/filter"), e.get());
    }
    // Requests that ended at once (no stream) go now, not at an event loop
    // the fuzzer never runs; and the state stays bounded across inputs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (world.session->Roster().Count() > 2000)
        world.session->Roster().Clear();
    if (world.session->PPDB().ContactCount() > 2000)
        world.session->PPDB().Clear();
    return 0;
}
