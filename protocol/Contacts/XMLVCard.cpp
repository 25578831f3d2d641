/*
 * Converts vCards between XML elements and TXMLVCard fields, fetches them with IQ requests and
 * publishes the user's own. Parse locates the card element with CardElement and reads each field
 * through the local helpers, which truncate every value with Cut; Fill writes the fields back in
 * the element layout Parse reads. RequestVCard sends a "get" to the bare address and, when the
 * result parses, stores the card in the process-wide VCardCache before handing it to the callback.
 * PublishVCard builds the card with Fill in a scratch element and copies its children into a "set"
 * query.
 */
#include "Contacts/XMLVCard.h"

#include "Session/JabberIQ.h"
#include "Session/Session.h"
#include "XML/JabberID.h"
#include "XML/TextHelpers.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcVCard, "zeph.vcard")

namespace zeph {

namespace {

const QString kVCardNs = QStringLiteral("vcard-temp");

QString field(const TXMLTag* parent, const QString& name)
{
    // A null parent yields an empty string, so a call such as field(card.FirstChild(...), ...)
    // needs no check for a missing outer element.
    return parent ? TXMLVCard::Cut(parent->ChildText(name)) : QString();
}

QString path(const TXMLTag& card, const QString& outer, const QString& inner)
{
    // Reads outer/inner, e.g. N/GIVEN; empty when either element is missing.
    return field(card.FirstChild(outer), inner);
}

void readAddress(const TXMLTag& adr, TVCardAddress& out)
{
    out.Street = field(&adr, QStringLiteral("STREET"));
    out.ExtraLine = field(&adr, QStringLiteral("EXTADD"));
    out.Locality = field(&adr, QStringLiteral("LOCALITY"));
    out.Region = field(&adr, QStringLiteral("REGION"));
    out.PostalCode = field(&adr, QStringLiteral("PCODE"));
    // The first of the three spellings that is present wins; a COUNTRY element that exists but is
    // empty still stops the search and yields an empty country.
    for (const char* name : {"COUNTRY", "CNTRY", "CTRY"}) {
        if (adr.HasChild(QString::fromLatin1(name))) {
            out.Country = field(&adr, QString::fromLatin1(name));
            break;
        }
    }
}

void writeAddress(TXMLTag& card, const TVCardAddress& a, const QString& place)
{
    TXMLTag* adr = card.AddChild(QStringLiteral("ADR"));
    const std::pair<const char*, const QString*> parts[] = {
        {"STREET", &a.Street},   {"EXTADD", &a.ExtraLine},   {"LOCALITY", &a.Locality},
        {"REGION", &a.Region},   {"PCODE", &a.PostalCode},   {"COUNTRY", &a.Country},
    };
    // Empty parts are left out, but the ADR element and its HOME or WORK marker are always
    // written, so Fill emits both addresses even when they are blank.
    for (const auto& [name, value] : parts)
        if (!value->isEmpty())
            adr->AddTextChild(QString::fromLatin1(name), *value);
    adr->AddChild(place);
}

void writePhone(TXMLTag& card, const QString& place, const QString& kind, const QString& number)
{
    TXMLTag* tel = card.AddChild(QStringLiteral("TEL"));
    // place (HOME or WORK) and kind (VOICE or FAX) are empty marker children that Parse tests with
    // HasChild; NUMBER is written even when empty.
    tel->AddChild(place);
    tel->AddChild(kind);
    tel->AddTextChild(QStringLiteral("NUMBER"), number);
}

}  // namespace

const TXMLTag* TXMLVCard::CardElement(const TXMLTag& iq, bool withChildren)
{
    for (const TXMLTag* child : iq.ChildElements()) {
        const QString& n = child->Name;
        // Names are compared exactly, so only these four spellings count; a child named "Vcard" is
        // skipped.
        if (n != u"vcard" && n != u"VCARD" && n != u"vCard" && n != u"query")
            continue;
        // With withChildren an empty matching element is passed over in favour of a later one that
        // has content.
        if (withChildren && child->ChildElements().IsEmpty())
            continue;
        return child;
    }
    return nullptr;
}

bool TXMLVCard::Parse(const TXMLTag& iq)
{
    const TXMLTag* card = CardElement(iq, true);
    // No field is touched when no card is found, so a failed Parse leaves earlier values in place.
    if (!card)
        return false;
    Given = path(*card, QStringLiteral("N"), QStringLiteral("GIVEN"));
    Family = path(*card, QStringLiteral("N"), QStringLiteral("FAMILY"));
    Nickname = field(card, QStringLiteral("NICKNAME"));
    if (const TXMLTag* email = card->FirstChild(QStringLiteral("EMAIL"))) {
        // The EMAIL element's own text, with control characters trimmed, is tried first; USERID is
        // the fallback.
        Email = Cut(TrimCtl(email->Text()));
        // Most clients put the address into "USERID".
        if (Email.isEmpty())
            Email = field(email, QStringLiteral("USERID"));
    }
    Birthday = field(card, QStringLiteral("BDAY"));
    URL = field(card, QStringLiteral("URL"));
    Role = field(card, QStringLiteral("ROLE"));
    Title = field(card, QStringLiteral("TITLE"));
    const TXMLTag* org = card->FirstChild(QStringLiteral("ORG"));
    OrgName = field(org, QStringLiteral("ORGNAME"));
    OrgUnit = field(org, QStringLiteral("ORGUNIT"));
    // A DESC inside ORG takes precedence over a DESC directly under the card.
    Description = org && org->HasChild(QStringLiteral("DESC")) ? field(org, QStringLiteral("DESC"))
                                                               : field(card, QStringLiteral("DESC"));
    // An ADR marked WORK fills WorkAddress and any other fills HomeAddress. With several of one
    // kind the last one read wins and overwrites every field, empty ones included, except Country,
    // which changes only when a country element is present.
    for (const TXMLTag* adr : card->ChildrenNamed(QStringLiteral("ADR")))
        readAddress(*adr, adr->HasChild(QStringLiteral("WORK")) ? WorkAddress : HomeAddress);
    // A TEL with neither WORK nor VOICE lands in HomeFax: e.g.
    // <TEL><HOME/><NUMBER>1</NUMBER></TEL> sets HomeFax, not HomeVoice. NUMBER takes precedence
    // over NUM, and NUM over the element's own text.
    for (const TXMLTag* tel : card->ChildrenNamed(QStringLiteral("TEL"))) {
        const bool work = tel->HasChild(QStringLiteral("WORK"));
        const bool voice = tel->HasChild(QStringLiteral("VOICE"));
        QString number;
        if (tel->HasChild(QStringLiteral("NUMBER")))
            number = field(tel, QStringLiteral("NUMBER"));
        else if (tel->HasChild(QStringLiteral("NUM")))
            number = field(tel, QStringLiteral("NUM"));
        else
            number = Cut(TrimCtl(tel->Text()));
        (work ? (voice ? WorkVoice : WorkFax) : (voice ? HomeVoice : HomeFax)) = number;
    }
    if (const TXMLTag* photo = card->FirstChild(QStringLiteral("PHOTO")))
        Picture.LoadFromElement(*photo);
    return true;
}

void TXMLVCard::Fill(TXMLTag& parent) const
{
    // Every element is written even when its field is empty, except USERID, PHOTO and the address
    // parts.
    TXMLTag* card = parent.AddChildNS(QStringLiteral("vCard"), kVCardNs);
    TXMLTag* n = card->AddChild(QStringLiteral("N"));
    n->AddTextChild(QStringLiteral("GIVEN"), Given);
    n->AddTextChild(QStringLiteral("FAMILY"), Family);
    card->AddTextChild(QStringLiteral("NICKNAME"), Nickname);
    TXMLTag* email = card->AddChild(QStringLiteral("EMAIL"));
    // When set, the address is written twice, as EMAIL's text and as USERID, so both ways Parse
    // reads it find it.
    email->AddText(Email);
    email->AddChild(QStringLiteral("INTERNET"));
    email->AddChild(QStringLiteral("PREF"));
    // Where other clients look for the address.
    if (!Email.isEmpty())
        email->AddTextChild(QStringLiteral("USERID"), Email);
    card->AddTextChild(QStringLiteral("URL"), URL);
    card->AddTextChild(QStringLiteral("ROLE"), Role);
    card->AddTextChild(QStringLiteral("BDAY"), Birthday);
    card->AddTextChild(QStringLiteral("TITLE"), Title);
    TXMLTag* org = card->AddChild(QStringLiteral("ORG"));
    org->AddTextChild(QStringLiteral("ORGNAME"), OrgName);
    org->AddTextChild(QStringLiteral("ORGUNIT"), OrgUnit);
    org->AddTextChild(QStringLiteral("DESC"), Description);
    writeAddress(*card, HomeAddress, QStringLiteral("HOME"));
    writeAddress(*card, WorkAddress, QStringLiteral("WORK"));
    writePhone(*card, QStringLiteral("HOME"), QStringLiteral("VOICE"), HomeVoice);
    writePhone(*card, QStringLiteral("HOME"), QStringLiteral("FAX"), HomeFax);
    writePhone(*card, QStringLiteral("WORK"), QStringLiteral("VOICE"), WorkVoice);
    writePhone(*card, QStringLiteral("WORK"), QStringLiteral("FAX"), WorkFax);
    if (Picture.Valid) {
        TXMLTag* photo = card->AddChild(QStringLiteral("PHOTO"));
        photo->AddTextChild(QStringLiteral("TYPE"), Picture.MimeType());
        photo->AddTextChild(QStringLiteral("BINVAL"), Picture.Data);
    }
}

void TVCardCache::Add(const QString& address, std::unique_ptr<TXMLVCard> vcard)
{
    // Keys are lower-cased, so lookups ignore case; adding an address again destroys the earlier
    // card, which invalidates any pointer handed out for it.
    cards_[address.toLower()] = std::move(vcard);
}

TXMLVCard* TVCardCache::Find(const QString& address) const
{
    const auto it = cards_.find(address.toLower());
    // The cache keeps ownership; the pointer stays valid until the entry is replaced or Clear
    // runs.
    return it == cards_.end() ? nullptr : it->second.get();
}

TVCardCache& VCardCache()
{
    // A function-local static: one cache for the whole process, built on first use.
    static TVCardCache cache;
    return cache;
}

void RequestVCard(TJabberSession& session, const QString& address, std::function<void(const TXMLVCard*)> done)
{
    // Only the bare address is asked for and used as the cache key, so any resource in `address`
    // is dropped.
    const QString bare = TJabberID(address).BareForm();
    TJabberIQ* iq = TJabberIQ::Create(session, 15, [bare, done](const QString& event, TXMLTag* packet) {
        // Any event other than "xml", a missing packet or a type other than "result" reports nil;
        // done is called here without a check, unlike in PublishVCard.
        if (event != u"xml" || !packet || packet->GetAttribute(u"type") != u"result") {
            done(nullptr);
            return;
        }
        auto card = std::make_unique<TXMLVCard>();
        if (!card->Parse(*packet)) {
            done(nullptr);
            return;
        }
        // The raw pointer is taken before the card moves into the cache, so done receives a
        // pointer owned by the cache.
        TXMLVCard* kept = card.get();
        VCardCache().Add(bare, std::move(card));
        done(kept);
    });
    iq->RequestType = QStringLiteral("get");
    iq->QueryNamespace = kVCardNs;
    iq->QueryElement()->Name = QStringLiteral("vCard");
    iq->Addressee = bare;
    iq->Submit();
}

void PublishVCard(TJabberSession& session, const TXMLVCard& card, std::function<void(bool)> done)
{
    TJabberIQ* iq = TJabberIQ::Create(session, 15, [done](const QString& event, TXMLTag* packet) {
        const bool stored = event == u"xml" && packet && packet->GetAttribute(u"type") == u"result";
        if (!stored)
            qCWarning(lcVCard) << "the server did not store the vCard:" << (packet ? packet->AsXML() : event);
        // done may be empty here; a failure is still logged.
        if (done)
            done(stored);
    });
    iq->RequestType = QStringLiteral("set");
    iq->QueryNamespace = kVCardNs;
    TXMLTag* query = iq->QueryElement();
    query->Name = QStringLiteral("vCard");
    // Fill appends a whole vCard element, so it is built under a throwaway holder and only its
    // children are copied into the query, which is already named "vCard"; this keeps one vCard
    // from nesting inside another.
    TXMLTagPtr holder = TXMLTag::Create(QStringLiteral("holder"));
    card.Fill(*holder);
    for (const TXMLTag* child : holder->FirstChild(QStringLiteral("vCard"))->ChildElements())
        query->AdoptChild(TXMLTag::Create(*child));
    iq->Submit();
}

}  // namespace zeph
