// vCards: reading the forms found in the wild, writing ours, and ours read
// back by slixmpp through Prosody.
#include "Contacts/XMLVCard.h"

#include "ContactsHarness.h"
#include "PictureDecoder.h"
#include "SettingsFixture.h"
#include "TrustedServer.h"

#include <QBuffer>
#include <QImage>

using namespace zeph;
using namespace zephtest;

namespace {

// Encodes an 8 by 8 solid green image as JPEG into a byte array through QBuffer, giving the tests
// a small real picture; each call encodes afresh, so tests compare pictures by Hash rather than by
// buffer.
QByteArray jpegBytes()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::green);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "jpeg");
    return bytes;
}

// Wraps the card in an iq of type result because Parse is handed the whole stanza and looks for
// the card element inside it. The picture decoder is installed first so that PHOTO data can be
// decoded. A failed parse is recorded by EXPECT_TRUE, but the card is still returned so the
// calling test can report which fields went wrong.
TXMLVCard parsed(const QString& cardXml)
{
    InstallPictureDecoder();
    TXMLVCard card;
    EXPECT_TRUE(card.Parse(*ParseXml(u"<iq type='result'>%1</iq>"_qs.arg(cardXml))));
    return card;
}

}  // namespace

TEST(VCard, ReadsTheFieldsInTheirVariousForms)
{
    // Every field appears in one of its accepted forms: three ADR elements, two of them WORK, with
    // the country as CTRY, CNTRY or COUNTRY, and five TEL elements holding their number in NUMBER,
    // in NUM or as bare text.
    const TXMLVCard card = parsed(
        u"<vCard xmlns='vcard-temp'><N><GIVEN>Juliet</GIVEN><FAMILY>Capulet</FAMILY></N><NICKNAME>Jule</NICKNAME>"
        "<EMAIL><INTERNET/><PREF/><USERID>juliet@example.com</USERID></EMAIL><BDAY>1996-07-01</BDAY>"
        "<URL>http://example.com/</URL><ROLE>Heiress</ROLE><TITLE>Lady</TITLE>"
        "<ORG><ORGNAME>House Capulet</ORGNAME><ORGUNIT>Verona</ORGUNIT></ORG><DESC>top level</DESC>"
        "<ADR><WORK/><STREET>1 Old</STREET><CTRY>IT</CTRY></ADR>"
        "<ADR><WORK/><STREET>2 New</STREET><EXTADD>Floor 2</EXTADD><LOCALITY>Verona</LOCALITY><REGION>VR</REGION>"
        "<PCODE>37100</PCODE><CNTRY>Italy</CNTRY></ADR>"
        "<ADR><HOME/><STREET>Balcony</STREET><COUNTRY>Italia</COUNTRY><CTRY>ignored</CTRY></ADR>"
        "<TEL><WORK/><VOICE/><NUMBER>111</NUMBER></TEL><TEL><WORK/><FAX/><NUM>222</NUM></TEL>"
        "<TEL><HOME/><VOICE/>333</TEL><TEL><HOME/><FAX/><NUMBER>444</NUMBER></TEL><TEL><CELL/><NUMBER>555</NUMBER></TEL>"
        "</vCard>"_qs);
    EXPECT_EQ(card.Given, u"Juliet"_qs);
    EXPECT_EQ(card.Family, u"Capulet"_qs);
    EXPECT_EQ(card.Nickname, u"Jule"_qs);
    EXPECT_EQ(card.Email, u"juliet@example.com"_qs);
    EXPECT_EQ(card.Birthday, u"1996-07-01"_qs);
    EXPECT_EQ(card.URL, u"http://example.com/"_qs);
    EXPECT_EQ(card.Role, u"Heiress"_qs);
    EXPECT_EQ(card.Title, u"Lady"_qs);
    EXPECT_EQ(card.OrgName, u"House Capulet"_qs);
    EXPECT_EQ(card.OrgUnit, u"Verona"_qs);
    EXPECT_EQ(card.Description, u"top level"_qs);
    // The last address of each kind wins; the country by its three names.
    EXPECT_EQ(card.WorkAddress.Street, u"2 New"_qs);
    EXPECT_EQ(card.WorkAddress.ExtraLine, u"Floor 2"_qs);
    EXPECT_EQ(card.WorkAddress.Locality, u"Verona"_qs);
    EXPECT_EQ(card.WorkAddress.Region, u"VR"_qs);
    EXPECT_EQ(card.WorkAddress.PostalCode, u"37100"_qs);
    // Italy comes from CNTRY in the second WORK address; the first address's CTRY value IT went
    // with the rest of that address.
    EXPECT_EQ(card.WorkAddress.Country, u"Italy"_qs);
    EXPECT_EQ(card.HomeAddress.Street, u"Balcony"_qs);
    // The home address carries COUNTRY before CTRY, and the COUNTRY value Italia is the one read.
    EXPECT_EQ(card.HomeAddress.Country, u"Italia"_qs);
    EXPECT_EQ(card.WorkVoice, u"111"_qs);
    // NUM is read as the number element, just like NUMBER.
    EXPECT_EQ(card.WorkFax, u"222"_qs);
    // 333 is the TEL element's own text, with no number child.
    EXPECT_EQ(card.HomeVoice, u"333"_qs);
    // Neither work nor voice: the home fax slot, the last one winning.
    EXPECT_EQ(card.HomeFax, u"555"_qs);
    // The card has no PHOTO element, so the picture stays invalid.
    EXPECT_FALSE(card.Picture.Valid);
}

TEST(VCard, CardElementNamesTextLimitsAndPhotos)
{
    // Older servers answer in "query" or other capitalisations; DESC inside ORG first.
    for (const char* name : {"vcard", "VCARD", "query"}) {
        // The card root comes under each of three names, and EMAIL holds its address as text with
        // no USERID child.
        const TXMLVCard card = parsed(u"<%1 xmlns='vcard-temp'><ORG><DESC>org</DESC></ORG><DESC>top</DESC>"
                                      "<EMAIL>plain@example.com<INTERNET/></EMAIL></%1>"_qs.arg(QString::fromLatin1(name)));
        // The ORG description org is kept; the later top-level value top is not.
        EXPECT_EQ(card.Description, u"org"_qs) << name;
        // With no USERID the address comes from the EMAIL element's own text.
        EXPECT_EQ(card.Email, u"plain@example.com"_qs) << name;
    }
    TXMLVCard none;
    // An empty vCard element does not count as a card: Parse returns false, just as it does when
    // the iq holds no card element at all.
    EXPECT_FALSE(none.Parse(*ParseXml(u"<iq type='result'><vCard xmlns='vcard-temp'/></iq>"_qs)));
    EXPECT_FALSE(none.Parse(*ParseXml(u"<iq type='result'><other/></iq>"_qs)));
    // With true as the second argument, CardElement passes over the empty vCard and returns the
    // query, which has a child.
    EXPECT_EQ(TXMLVCard::CardElement(*ParseXml(u"<iq><vCard/><query><x/></query></iq>"_qs), true)->Name, u"query"_qs);

    // 20000 characters, well past kMaxField, go into a nickname, a name part and a number; each is
    // cut to exactly kMaxField.
    const QString longText(20000, u'x');
    // This card has no xmlns and is still parsed; its untyped TEL lands in HomeFax, as in the test
    // above.
    const TXMLVCard cut = parsed(u"<vCard><NICKNAME>%1</NICKNAME><N><GIVEN>%1</GIVEN></N><TEL><NUMBER>%1</NUMBER></TEL></vCard>"_qs.arg(longText));
    EXPECT_EQ(cut.Nickname.size(), TXMLVCard::kMaxField);
    EXPECT_EQ(cut.Given.size(), TXMLVCard::kMaxField);
    EXPECT_EQ(cut.HomeFax.size(), TXMLVCard::kMaxField);

    const QByteArray jpeg = jpegBytes();
    const TXMLVCard withPhoto =
        parsed(u"<vCard><PHOTO><BINVAL>%1</BINVAL></PHOTO></vCard>"_qs.arg(QString::fromLatin1(jpeg.toBase64())));
    ASSERT_TRUE(withPhoto.Picture.Valid);
    EXPECT_EQ(withPhoto.Picture.MimeType(), u"image/jpeg"_qs);
}

TEST(VCard, WrittenInTheOrderOthersExpect)
{
    InstallPictureDecoder();
    TXMLVCard card;
    card.Given = u"Ann"_qs;
    card.Email = u"ann@example.com"_qs;
    card.HomeAddress.Street = u"1 Main"_qs;
    card.HomeAddress.Country = u"NL"_qs;
    card.WorkVoice = u"123"_qs;
    // Fill adds the card element to the iq it is given.
    TXMLTagPtr iq = TXMLTag::Create(u"iq"_qs);
    card.Fill(*iq);
    // The expected text has every field written even when empty and the email both as text and in
    // USERID with INTERNET and PREF. Each address puts its HOME or WORK marker after its fields,
    // with the country as COUNTRY, and the empty work address is still present. The phones run
    // home voice, home fax, work voice, work fax, and there is no PHOTO while no picture is
    // loaded.
    EXPECT_EQ(iq->AsXML(),
              u"<iq><vCard xmlns=\"vcard-temp\"><N><GIVEN>Ann</GIVEN><FAMILY></FAMILY></N><NICKNAME></NICKNAME>"
              "<EMAIL>ann@example.com<INTERNET/><PREF/><USERID>ann@example.com</USERID></EMAIL>"
              "<URL></URL><ROLE></ROLE><BDAY></BDAY><TITLE></TITLE><ORG><ORGNAME></ORGNAME><ORGUNIT></ORGUNIT><DESC></DESC></ORG>"
              "<ADR><STREET>1 Main</STREET><COUNTRY>NL</COUNTRY><HOME/></ADR><ADR><WORK/></ADR>"
              "<TEL><HOME/><VOICE/><NUMBER></NUMBER></TEL><TEL><HOME/><FAX/><NUMBER></NUMBER></TEL>"
              "<TEL><WORK/><VOICE/><NUMBER>123</NUMBER></TEL><TEL><WORK/><FAX/><NUMBER></NUMBER></TEL></vCard></iq>"_qs);

    // Read back, everything comes out as it went in, the picture too.
    ASSERT_TRUE(card.Picture.LoadFromBytes(jpegBytes()));
    // The ampersand and angle brackets must survive writing and reading back as plain text.
    card.Family = u"Smith & Sons <ltd>"_qs;
    // PostalCode and HomeFax were not set in the first card, so this round trip covers their
    // elements too.
    card.WorkAddress.PostalCode = u"1234 AB"_qs;
    card.HomeFax = u"9"_qs;
    TXMLTagPtr again = TXMLTag::Create(u"iq"_qs);
    card.Fill(*again);
    TXMLVCard back;
    // This iq has no type attribute, and Parse still finds the card in it.
    ASSERT_TRUE(back.Parse(*ParseXml(again->AsXML())));
    EXPECT_EQ(back.Given, card.Given);
    EXPECT_EQ(back.Family, card.Family);
    EXPECT_EQ(back.Email, card.Email);
    EXPECT_EQ(back.HomeAddress.Street, card.HomeAddress.Street);
    EXPECT_EQ(back.HomeAddress.Country, card.HomeAddress.Country);
    EXPECT_EQ(back.WorkAddress.PostalCode, card.WorkAddress.PostalCode);
    EXPECT_EQ(back.WorkVoice, card.WorkVoice);
    EXPECT_EQ(back.HomeFax, card.HomeFax);
    ASSERT_TRUE(back.Picture.Valid);
    // Pictures are compared by Hash after going through BINVAL and back.
    EXPECT_EQ(back.Picture.Hash(), card.Picture.Hash());
}

TEST(VCard, CacheByAddress)
{
    TVCardCache cache;
    auto card = std::make_unique<TXMLVCard>();
    card->Nickname = u"n"_qs;
    // Add takes ownership of the card through the unique_ptr.
    cache.Add(u"A@example.com"_qs, std::move(card));
    ASSERT_TRUE(cache.Find(u"a@example.com"_qs));
    EXPECT_EQ(cache.Find(u"a@EXAMPLE.com"_qs)->Nickname, u"n"_qs);
    // Adding under the same address in another case replaces the entry instead of adding a second
    // one.
    cache.Add(u"a@example.com"_qs, std::make_unique<TXMLVCard>());
    EXPECT_EQ(cache.Count(), 1);
    cache.Clear();
    EXPECT_FALSE(cache.Find(u"a@example.com"_qs));
}

TEST(VCard, OursReadBackBySlixmppThroughProsody)
{
    TProsodyServer server;
    // The Prosody server starts with two accounts: kim publishes, and reader reads through the
    // slixmpp peer.
    ASSERT_TRUE(StartTrusted(server, {}, {{u"kim"_qs, u"pw"_qs}, {u"reader"_qs, u"pw"_qs}})) << server.LastError().toStdString();
    QTemporaryDir dir;
    // The client's settings file lives in the temporary directory.
    ContactClient client(dir.filePath(u"defaults.xml"_qs));
    ASSERT_TRUE(client.Login(server, u"kim"_qs, u"pw"_qs, false));

    TXMLVCard card;
    card.Given = u"Kim"_qs;
    card.Family = u"Lee"_qs;
    card.Nickname = u"kimmy"_qs;
    card.Email = u"kim@example.com"_qs;
    card.URL = u"https://example.com/kim"_qs;
    card.Title = u"Engineer"_qs;
    card.OrgName = u"Zeph"_qs;
    card.HomeAddress.Locality = u"Utrecht"_qs;
    card.WorkAddress.Street = u"Main 1"_qs;
    card.WorkVoice = u"+31 30 123"_qs;
    ASSERT_TRUE(card.Picture.LoadFromBytes(jpegBytes()));
    bool stored = false;
    // The callback sets stored only when ok is true, so a failed publish lets WaitFor run out and
    // print what the client received.
    PublishVCard(*client.session, card, [&](bool ok) { stored = ok; });
    ASSERT_TRUE(WaitFor([&] { return stored; })) << client.received;

    ContactPeer reader;
    ASSERT_TRUE(reader.Start(server, u"reader"_qs, u"pw"_qs));
    // The peer answers with lines beginning VCARD and ending in VCARD-END.
    reader.Send(u"vcard kim@localhost"_qs);
    QStringList fields;
    // Lines are collected until VCARD-END arrives or WaitLine gives a null string.
    for (QString line = reader.WaitLine(u"VCARD"_qs); !line.isNull() && line != u"VCARD-END"_qs;
         line = reader.WaitLine(u"VCARD"_qs))
        fields << line;
    // Each expected line is looked up with contains, so the order of the peer's lines and any
    // extra lines do not matter; PHOTO-BYTES compares against the byte count of our picture.
    for (const QString& expected : {u"VCARD GIVEN Kim"_qs, u"VCARD FAMILY Lee"_qs, u"VCARD NICKNAME kimmy"_qs,
                                    u"VCARD EMAIL kim@example.com"_qs, u"VCARD URL https://example.com/kim"_qs,
                                    u"VCARD TITLE Engineer"_qs, u"VCARD ORGNAME Zeph"_qs,
                                    u"VCARD ADR-HOME-LOCALITY Utrecht"_qs, u"VCARD ADR-WORK-STREET Main 1"_qs,
                                    u"VCARD TEL-WORK-VOICE +31 30 123"_qs, u"VCARD PHOTO-TYPE image/jpeg"_qs,
                                    u"VCARD PHOTO-BYTES %1"_qs.arg(card.Picture.Bytes.size())})
        EXPECT_TRUE(fields.contains(expected)) << expected << "\n" << fields.join(u'\n');

    // And ours reads it the same way.
    const TXMLVCard* got = nullptr;
    bool answered = false;
    // The card is asked for with a resource but cached under the bare address kim@localhost, as
    // the last check shows.
    RequestVCard(*client.session, u"kim@localhost/any"_qs, [&](const TXMLVCard* c) {
        got = c;
        answered = true;
    });
    ASSERT_TRUE(WaitFor([&] { return answered; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->WorkVoice, card.WorkVoice);
    EXPECT_EQ(got->Picture.Hash(), card.Picture.Hash());
    // The pointer handed to the callback is the one held by VCardCache.
    EXPECT_EQ(VCardCache().Find(u"kim@localhost"_qs), got);
    // No vCard at all: nothing, and no crash.
    answered = false;
    // reader never published a card, so the callback gets a null pointer.
    RequestVCard(*client.session, u"reader@localhost"_qs, [&](const TXMLVCard* c) {
        got = c;
        answered = true;
    });
    ASSERT_TRUE(WaitFor([&] { return answered; }));
    EXPECT_FALSE(got);
}
