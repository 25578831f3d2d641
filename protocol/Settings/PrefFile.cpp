/*
 * Keeps one layer of preferences as an XML tree whose root holds five sections: prefs, presii,
 * positions, profiles and local-bookmarks. A key is an element of the prefs section, with its text
 * in a "value" attribute and list items as "s" children. Construction parses a file or copies an
 * element, then Normalize finds or creates each section and converts a root without a version
 * attribute from the old flat format. Setters only mark the layer dirty. Save writes it through
 * WriteXMLDocument, which first copies a damaged file aside, with its secrets put in protected
 * form by ProtectSecretsInText.
 */
#include "Settings/PrefFile.h"

#include "Settings/PrivateFiles.h"
#include "Settings/SecretStore.h"
#include "XML/TextHelpers.h"
#include "XML/XMLTagParser.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcPrefs, "zeph.prefs")

namespace zeph {

namespace {

// Names of the sections Normalize finds or creates under the root; convertOldFormat leaves root
// children with these names in place.
const QString kPrefs = QStringLiteral("prefs");
const QString kPresii = QStringLiteral("presii");
const QString kPositions = QStringLiteral("positions");
const QString kProfiles = QStringLiteral("profiles");
const QString kBookmarks = QStringLiteral("local-bookmarks");
const QString kValue = QStringLiteral("value");
const QString kWriteError = QStringLiteral("/session/gui/prefs-write-error");

// Element names that hold secrets: "password", "socks_password",
// "http_proxy_password", "xfer_davpassword" and their kin.
bool isSecretName(QStringView name) { return name.contains(u"password", Qt::CaseInsensitive); }

// Text of a damaged file, one character per byte: what is not touched goes
// back byte for byte, whatever the damage.
QString bytesAsText(const QByteArray& bytes) { return QString::fromLatin1(bytes); }
QByteArray textAsBytes(const QString& text) { return text.toLatin1(); }

// The value written in the file: entities and character references read,
// CDATA sections taken as they are; the bytes are UTF-8.
QString xmlValue(const QString& raw)
{
    // The text holds one character per file byte, so turning it back into bytes and decoding them
    // as UTF-8 gives the real characters: a two-byte "é" becomes one character.
    const QString utf8 = QString::fromUtf8(textAsBytes(raw));
    QString out;
    for (qsizetype i = 0; i < utf8.size();) {
        // A CDATA section is copied without reading references; one cut off before "]]>" takes the
        // rest of the text, as in a file that ends inside it.
        if (utf8.mid(i, 9) == u"<![CDATA[") {
            const qsizetype end = utf8.indexOf(QStringLiteral("]]>"), i + 9);
            out += utf8.mid(i + 9, end < 0 ? -1 : end - i - 9);
            i = end < 0 ? utf8.size() : end + 3;
            continue;
        }
        const qsizetype semicolon = utf8[i] == u'&' ? utf8.indexOf(u';', i) : -1;
        // Only an "&" with a semicolon at most ten characters on is tried as a reference, so a
        // lone "&" in "a & b" is kept.
        if (semicolon > i && semicolon - i <= 10) {
            const QString name = utf8.mid(i + 1, semicolon - i - 1);
            static const QList<QPair<QString, QChar>> named = {{QStringLiteral("lt"), u'<'},  {QStringLiteral("gt"), u'>'},
                                                              {QStringLiteral("amp"), u'&'}, {QStringLiteral("quot"), u'"'},
                                                              {QStringLiteral("apos"), u'\''}};
            bool known = false;
            for (const auto& [entity, c] : named)
                if (name == entity) {
                    out += c;
                    known = true;
                }
            if (!known && name.startsWith(u'#')) {
                bool ok = false;
                // Hexadecimal after "#x", decimal after "#": "&#x41;" and "&#65;" both give "A".
                // Zero, bad digits and codes beyond U+10FFFF fail the check, and the text stays
                // literal.
                const uint code = name.startsWith(u"#x") ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
                if (ok && code > 0 && code <= 0x10FFFF) {
                    const char32_t c = code;
                    out += QString::fromUcs4(&c, 1);
                    known = true;
                }
            }
            if (known) {
                i = semicolon + 1;
                continue;
            }
        }
        // Any other character is copied, including the "&" of an unknown reference such as
        // "&nbsp;".
        out += utf8[i++];
    }
    return out;
}

// What a secret is replaced with in the copy: its protected form, or
// nothing when none can be made.
QString protectedValue(const QString& raw, const QString& name, bool base64)
{
    // A value already in protected form is kept as it is, so running the protection twice changes
    // nothing more.
    if (SecretStore::IsProtected(raw))
        return raw;
    QString value = xmlValue(raw);
    // An encoded value is base64, so it is decoded before Protect gets it; the caller drops the
    // encoded attribute to match.
    if (base64)
        value = Base64Decode(value);
    // An empty secret, including one that decodes to nothing, is replaced by nothing rather than
    // protected.
    return value.isEmpty() ? QString() : SecretStore::Protect(value, name);
}

}  // namespace

QByteArray ProtectSecretsInText(const QByteArray& bytes)
{
    // Latin-1 maps every byte to one character, so invalid or cut-off UTF-8 survives the matching
    // and textAsBytes gives the bytes back.
    QString text = bytesAsText(bytes);
    // Names are taken whole (possessively) and judged in code: a pattern
    // that searched inside them could take quadratic time on hostile text.
    static const QRegularExpression element(
        QStringLiteral("<([A-Za-z0-9_.:-]++)((?:\\s[^<>]*?)?)(?<!/)>((?:<!\\[CDATA\\[.*?(?:\\]\\]>|$)|[^<])*)"),
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression encoded(QStringLiteral("\\sencoded\\s*=\\s*(\"yes\"|'yes')"));
    static const QRegularExpression attribute(
        QStringLiteral("<([A-Za-z0-9_.:-]++)(\\s(?:[^<>]*?\\s)?value\\s*=\\s*)(\"[^\"<>]*\"?|'[^'<>]*'?)"));
    QString out;
    qsizetype last = 0;
    // First pass: a start tag that does not end in "/>", then its content up to the next "<"
    // (CDATA sections, even one cut off at the end, may hold "<"). For
    // "<password>a&amp;b</password>" this gives "<password>" and the protected form of "a&b", with
    // "</password>" left after the match.
    for (auto it = element.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Other names, and secrets that are empty or blank, keep their text.
        if (!isSecretName(m.capturedView(1)) || m.capturedLength(3) == 0 || IsBlank(m.capturedView(3)))
            continue;
        QString attributes = m.captured(2);
        const bool base64 = attributes.contains(encoded);
        // The flag goes because the protected value that replaces the base64 one is not base64.
        attributes.remove(encoded);
        out += text.mid(last, m.capturedStart(0) - last);
        out += u'<' + m.captured(1) + attributes + u'>' + protectedValue(m.captured(3), m.captured(1), base64);
        last = m.capturedEnd(0);
    }
    out += text.mid(last);
    text = out;
    out.clear();
    last = 0;
    // Second pass, over the output of the first: a start tag with a "value" attribute, whose
    // quoted text may lack its closing quote when the file is cut off; only group 3 is replaced.
    for (auto it = attribute.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!isSecretName(m.capturedView(1)))
            continue;
        QString quoted = m.captured(3);
        // Group 3 always starts with its quote. The closing quote is chopped only when present, so
        // "'abc" and "'abc'" both give abc.
        const QChar quote = quoted.front();
        quoted = quoted.mid(1);
        if (quoted.endsWith(quote))
            quoted.chop(1);
        out += text.mid(last, m.capturedStart(3) - last);
        // Whatever quote it had, the value is written back in double quotes, holding the protected
        // form or nothing.
        out += u'"' + protectedValue(quoted, m.captured(1), false) + u'"';
        last = m.capturedEnd(3);
    }
    out += text.mid(last);
    return textAsBytes(out);
}

namespace {

// Keeps the damaged file beside it before it is replaced, so that what could
// not be read is not lost; secrets in it are protected like in the file
// proper, and only the user may read it.
bool keepDamagedCopy(const QString& path)
{
    QFile damaged(path);
    // A file that cannot be opened cannot be copied, and WriteXMLDocument then keeps it rather
    // than overwrite it.
    if (!damaged.open(QIODevice::ReadOnly))
        return false;
    // Twice what is ever read of such a file; a bigger one is kept cut.
    constexpr qint64 kMaxCopyBytes = 2 * TXMLTagParser::kMaxDocumentBytes;
    const QByteArray copyText = ProtectSecretsInText(damaged.read(kMaxCopyBytes));
    if (!damaged.atEnd())
        qCWarning(lcPrefs) << "the damaged" << path << "is kept only as far as its first" << kMaxCopyBytes << "bytes";
    const QString base =
        path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    // Up to 100 names are tried: the timestamp alone, then "-1" to "-99", so two copies in one
    // second do not collide. A name that fails for any reason moves on to the next.
    for (int n = 0; n < 100; ++n) {
        const QString copy = n == 0 ? base : base + u'-' + QString::number(n);
        if (QFile::exists(copy))
            continue;
        if (WriteNewPrivateFile(copy, copyText)) {
            qCWarning(lcPrefs) << "kept the damaged" << path << "as" << copy;
            return true;
        }
    }
    return false;
}

}  // namespace

bool WriteXMLDocument(const QString& path, const TXMLTag& root, bool keepDamaged)
{
    // A damaged file is replaced only after its copy is written; a file that does not exist has
    // nothing to keep.
    if (keepDamaged && QFile::exists(path) && !keepDamagedCopy(path)) {
        qCWarning(lcPrefs) << "cannot keep a copy of the damaged" << path << "- not overwriting it";
        return false;
    }
    QString text = root.AsXML();
    // Every LF becomes CR LF, including any inside values, and one more CR LF ends the document.
    text.replace(u'\n', QStringLiteral("\r\n"));
    text += QStringLiteral("\r\n");
    // A new file every time (renamed over the old one), owner-only from the
    // start: an old file's wider mode goes with it.
    QSaveFile file(path);
    // Returning before commit leaves the old file unchanged, since QSaveFile discards an
    // uncommitted temporary file.
    if (!file.open(QIODevice::WriteOnly) || !MakePrivate(file))
        return false;
    file.write(text.toUtf8());
    // commit renames the temporary file over path; it fails, keeping the old file, when writing
    // failed.
    return file.commit();
}

TPrefFile::TPrefFile(const QString& fileName) : fileName_(fileName)
{
    TXMLTagParser parser;
    // damaged_ makes the first successful Save copy the file aside before replacing it.
    damaged_ = parser.LoadFile(fileName) == TXMLTagParser::TLoadResult::Damaged;
    root_ = parser.TakeElement();
    Normalize();
}

// No file name, so Save never writes this layer.
TPrefFile::TPrefFile(const TXMLTag& element) : root_(TXMLTag::Create(element))
{
    Normalize();
}

std::unique_ptr<TPrefFile> TPrefFile::FromResource(const QString& name)
{
    // The default constructor leaves fileName_ empty too, so this layer is never saved.
    std::unique_ptr<TPrefFile> file(new TPrefFile());
    TXMLTagParser parser;
    parser.LoadResource(name);
    file->root_ = parser.TakeElement();
    file->Normalize();
    return file;
}

TXMLTag* TPrefFile::section(const QString& name)
{
    TXMLTag* found = root_->FirstChild(name);
    // Adds the section when absent, so every section pointer is set once Normalize returns.
    return found ? found : root_->AddChild(name);
}

void TPrefFile::Normalize()
{
    dirty_ = false;
    needsDefaultPresences_ = false;
    // A fresh root gets the version attribute, so it is not taken for the old format. It is not
    // marked dirty, so nothing is written until a value changes.
    if (!root_) {
        root_ = TXMLTag::Create(QStringLiteral("corvane"));
        root_->SetAttribute(QStringLiteral("version"), QStringLiteral("0.9"));
    }
    prefs_ = section(kPrefs);
    presii_ = section(kPresii);
    positions_ = section(kPositions);
    profiles_ = section(kProfiles);
    bookmarks_ = section(kBookmarks);
    // The sections must exist first, since convertOldFormat moves old elements into them.
    if (root_->Attributes().Find(u"version") == nullptr)
        convertOldFormat();
}

// The old format keeps each key as an element of the root with its value as
// text, presences and profiles beside them.
void TPrefFile::convertOldFormat()
{
    // Marked dirty so that the Save at the end writes the converted form back.
    dirty_ = true;
    root_->Name = QStringLiteral("corvane");
    root_->SetAttribute(QStringLiteral("version"), QStringLiteral("0.9"));
    needsDefaultPresences_ = true;
    // A copy of the child list, because children are removed inside the loop.
    const TXMLTagList children = root_->ChildElements();
    for (TXMLTag* child : children) {
        const QString& name = child->Name;
        if (name == kPrefs || name == kPresii || name == kPositions || name == kProfiles || name == kBookmarks)
            continue;
        if (name == u"presence") {
            // Copied, because the original is removed at the end of the loop.
            presii_->AdoptChild(TXMLTag::Create(*child));
        } else if (name == u"custom_pres") {
            needsDefaultPresences_ = false;
        } else if (name == u"profile") {
            profiles_->AdoptChild(TXMLTag::Create(*child));
        } else if (child->HasChild(QStringLiteral("s"))) {
            QStringList items;
            for (TXMLTag* s : child->ChildrenNamed(QStringLiteral("s")))
                items << s->Text();
            SetList(name, items);
        } else if (!child->Text().isEmpty()) {
            SetValue(name, child->Text());
        }
        // Each non-section child goes, including one with neither items nor text, which converts
        // to nothing.
        root_->RemoveChild(child);
    }
    // Saved without a raiser, so a failure here is only logged.
    Save();
}

TXMLTag* TPrefFile::keyElement(const QString& key) const { return prefs_->FirstChild(key); }

QString TPrefFile::GetValue(const QString& key) const
{
    const TXMLTag* e = keyElement(key);
    return e ? e->GetAttribute(kValue) : QString();
}

QString TPrefFile::GetState(const QString& key) const
{
    const TXMLTag* e = keyElement(key);
    return e ? e->GetAttribute(u"state") : QString();
}

bool TPrefFile::GetList(const QString& key, QStringList& items) const
{
    const TXMLTag* e = keyElement(key);
    // True even when the element has no items, so an empty list differs from a missing key. Items
    // are appended to what the caller passed in.
    if (!e)
        return false;
    for (const TXMLTag* s : e->ChildrenNamed(QStringLiteral("s")))
        items << s->Text();
    return true;
}

void TPrefFile::SetValue(const QString& key, const QString& text)
{
    // Marked dirty even when the value does not change.
    dirty_ = true;
    TXMLTag* e = keyElement(key);
    // Empty text removes the element, so HasKey becomes false and GetValue gives an empty string.
    if (text.isEmpty()) {
        if (e)
            prefs_->RemoveChild(e);
        return;
    }
    if (!e)
        e = prefs_->AddChild(key);
    e->SetAttribute(kValue, text);
}

void TPrefFile::SetList(const QString& key, const QStringList& items)
{
    dirty_ = true;
    TXMLTag* e = keyElement(key);
    if (!e)
        e = prefs_->AddChild(key);
    // Only old "s" items are removed; an empty list leaves an element that GetList still reports
    // as present.
    for (TXMLTag* s : e->ChildrenNamed(QStringLiteral("s")))
        e->RemoveChild(s);
    // Empty items are skipped, so {"a", "", "b"} is stored as two items.
    for (const QString& item : items)
        if (!item.isEmpty())
            e->AddTextChild(QStringLiteral("s"), item);
}

std::vector<TJabberCustomPres> TPrefFile::GetPresences() const
{
    std::vector<TJabberCustomPres> out;
    for (const TXMLTag* p : presii_->ChildrenNamed(QStringLiteral("presence"))) {
        TJabberCustomPres pres;
        pres.Title = p->GetAttribute(u"name");
        pres.Show = p->ChildText(QStringLiteral("show"));
        pres.Status = p->ChildText(QStringLiteral("status"));
        pres.Priority = qint16(StrToIntTrim(p->ChildText(QStringLiteral("priority"))));
        pres.Hotkey = p->ChildText(QStringLiteral("hotkey"));
        out.push_back(pres);
    }
    return out;
}

void TPrefFile::SetPresence(const TJabberCustomPres& presence)
{
    dirty_ = true;
    // A presence with the same title is emptied and reused, so setting a title twice replaces it
    // rather than adding a second.
    TXMLTag* e = presii_->SelectFirst(QStringLiteral("/presii/presence[@name=\"%1\"]").arg(DoubleQuotes(presence.Title)));
    if (e) {
        e->RemoveChildElements();
        e->ClearTexts();
    } else {
        e = presii_->AddChild(QStringLiteral("presence"));
    }
    e->SetAttribute(QStringLiteral("name"), presence.Title);
    e->AddTextChild(QStringLiteral("show"), presence.Show);
    e->AddTextChild(QStringLiteral("status"), presence.Status);
    e->AddTextChild(QStringLiteral("priority"), QString::number(presence.Priority));
    e->AddTextChild(QStringLiteral("hotkey"), presence.Hotkey);
}

void TPrefFile::ClearPresences()
{
    dirty_ = true;
    presii_->RemoveChildElements();
    presii_->ClearTexts();
}

TXMLTag* TPrefFile::FindPosition(const QString& key) const { return positions_->FirstChild(key); }

void TPrefFile::SetPosition(const QString& key, const QRect& bounds)
{
    dirty_ = true;
    TXMLTag* e = FindPosition(key);
    if (!e)
        e = positions_->AddChild(key);
    e->SetAttribute(QStringLiteral("top"), QString::number(bounds.top()));
    e->SetAttribute(QStringLiteral("left"), QString::number(bounds.left()));
    e->SetAttribute(QStringLiteral("width"), QString::number(bounds.width()));
    e->SetAttribute(QStringLiteral("height"), QString::number(bounds.height()));
}

void TPrefFile::Save(const TEventRaiser& raise)
{
    // Layers without a file name, and layers with no changes, are never written.
    if (fileName_.isEmpty() || !dirty_)
        return;
    const auto fail = [&] {
        qCWarning(lcPrefs) << "cannot save" << fileName_;
        if (raise)
            raise(kWriteError, nullptr);
    };
    if (writeCheck_ == TWriteCheck::Unknown) {
        // Opening without truncating tells whether the file can be written
        // at all; the answer holds for the life of this layer.
        QFile probe(fileName_);
        // Opening read-write creates the file when it is missing.
        writeCheck_ = probe.open(QIODevice::ReadWrite) ? TWriteCheck::Writable : TWriteCheck::NotWritable;
    }
    // Once a layer is found not writable, every later Save fails without trying.
    if (writeCheck_ == TWriteCheck::NotWritable || !WriteXMLDocument(fileName_, *root_, damaged_)) {
        fail();
        return;
    }
    // Cleared only on success: after a failed write the layer stays dirty and damaged, so the next
    // write still copies the file aside first.
    damaged_ = false;
    dirty_ = false;
}

}  // namespace zeph
