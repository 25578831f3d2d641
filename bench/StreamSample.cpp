/*
 * Builds byte-identical XMPP client streams for the parser benchmarks from fixed random seeds.
 * MakeStream writes a stream header with features and a roster result of 1,000 items, then adds
 * stanzas chosen by their index: a vCard with a random Base64 photo every 200th, a presence every
 * third, and a chat message otherwise, each followed by a newline. MakeBigStanza instead pads one
 * message body with lines of text until it nears the asked size.
 */
#include "StreamSample.h"

#include <QRandomGenerator>

namespace zephbench {

namespace {

// Fills the given number of random bytes, encodes them as Base64 and breaks the text into lines of
// up to 76 characters, each ended by a newline. For example, 6000 bytes become 8000 characters:
// 105 full lines and one line of 20.
QByteArray base64Photo(QRandomGenerator& rng, int bytes)
{
    QByteArray raw(bytes, '\0');
    for (char& c : raw)
        c = char(rng.bounded(256));
    // vCards carry photos wrapped at 76 columns.
    const QByteArray b64 = raw.toBase64();
    QByteArray wrapped;
    for (qsizetype i = 0; i < b64.size(); i += 76)
        wrapped += b64.mid(i, 76) + '\n';
    return wrapped;
}

QByteArray message(QRandomGenerator& rng, int n)
{
    // The bodies differ in length and include escaped entities and non-ASCII bytes. A random one
    // is chosen for each message.
    static const char* bodies[] = {
        "Hello there!", "Are you coming to the meeting at 3?",
        "Sure &amp; I&apos;ll bring the slides &lt;v2&gt;.",
        "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe8\xaf\xb7\xe9\x97\xae\xe6\x9c\x89\xe4\xbb\x80\xe4\xb9\x88\xe5\x8f\xaf\xe4"
        "\xbb\xa5\xe5\xb8\xae\xe6\x82\xa8\xef\xbc\x9f",
        "Ok. See https://example.org/docs/page?id=42 for details, it is a longer line of text than the others."};
    const QByteArray body = bodies[rng.bounded(5)];
    // The sender cycles through 97 addresses, and the id carries n, so ids never repeat. The same
    // body appears both as plain text and inside the XHTML-IM part.
    return "<message from='friend" + QByteArray::number(n % 97) + "@example.com/Home' to='me@example.com/Zeph' "
           "type='chat' id='m" + QByteArray::number(n) + "'><body>" + body + "</body>"
           "<html xmlns='http://jabber.org/protocol/xhtml-im'><body xmlns='http://www.w3.org/1999/xhtml'>"
           "<p style='font-size:10pt'>" + body + "</p></body></html>"
           "<x xmlns='jabber:x:event'><composing/></x></message>";
}

QByteArray presence(QRandomGenerator& rng, int n)
{
    static const char* shows[] = {"away", "chat", "dnd", "xa"};
    // Presences cycle through 503 contacts with a random show value. The rest of the stanza is
    // fixed text.
    return "<presence from='contact" + QByteArray::number(n % 503) + "@example.com/Desktop' to='me@example.com/Zeph'>"
           "<show>" + QByteArray(shows[rng.bounded(4)]) + "</show><status>Working on the report</status>"
           "<priority>5</priority><c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='http://zeph.example/caps' "
           "ver='QgayPKawpkPSDYmwT/WM94uAlu0='/><x xmlns='vcard-temp:x:update'><photo>"
           "01b87fcd030b72895ff8e88db57ec525450f000d</photo></x></presence>";
}

QByteArray roster(int items)
{
    QByteArray r = "<iq type='result' id='zeph_1' to='me@example.com/Zeph'><query xmlns='jabber:iq:roster'>";
    // Item i gets contact number i and one of 12 groups, chosen by i % 12.
    for (int i = 0; i < items; ++i)
        r += "<item jid='contact" + QByteArray::number(i) + "@example.com' name='Contact Number " + QByteArray::number(i)
             + "' subscription='both'><group>Group " + QByteArray::number(i % 12) + "</group></item>";
    return r + "</query></iq>";
}

QByteArray vcard(QRandomGenerator& rng, int n)
{
    // The photo is 6000 to 11999 random bytes, since bounded(6000) returns 0 to 5999.
    return "<iq type='result' id='v" + QByteArray::number(n) + "' from='contact" + QByteArray::number(n)
           + "@example.com'><vCard xmlns='vcard-temp'><FN>Contact " + QByteArray::number(n)
           + "</FN><NICKNAME>c" + QByteArray::number(n) + "</NICKNAME><PHOTO><TYPE>image/png</TYPE><BINVAL>\n"
           + base64Photo(rng, 6000 + int(rng.bounded(6000))) + "</BINVAL></PHOTO></vCard></iq>";
}

}  // namespace

QByteArray MakeStream(int stanzas)
{
    // A fixed seed makes every call with the same count return the same bytes.
    QRandomGenerator rng(20261215);
    QByteArray s = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                   "xmlns:stream='http://etherx.jabber.org/streams' from='example.com' id='abc' version='1.0'>"
                   "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";
    s += roster(1000);
    // Starting at n = 1 with the roster already written gives `stanzas` stanzas in all. The check
    // for 200 comes first, so n = 600 yields a vCard, not a presence.
    for (int n = 1; n < stanzas; ++n) {
        if (n % 200 == 0)
            s += vcard(rng, n);
        else if (n % 3 == 0)
            s += presence(rng, n);
        else
            s += message(rng, n);
        s += '\n';
    }
    return s;
}

QByteArray MakeBigStanza(int bytes)
{
    QRandomGenerator rng(7);
    QByteArray s = "<message from='a@example.com/r' type='chat' id='big'><body>";
    // Lines are added until the length reaches bytes - 64, so the result lands near the target and
    // may pass it by up to a line plus the closing tags.
    while (s.size() < bytes - 64) {
        s += "Line of text with an &amp; entity, and <b>markup</b>? no: just text " + QByteArray::number(rng.generate())
             + "\n";
    }
    return s + "</body></message>";
}

}  // namespace zephbench
