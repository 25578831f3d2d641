#include "Settings/PrefFile.h"

#include "XML/TextHelpers.h"
#include "XML/XMLTagParser.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcPrefs, "zeph.prefs")

namespace zeph {

namespace {

const QString kPrefs = QStringLiteral("prefs");
const QString kPresii = QStringLiteral("presii");
const QString kPositions = QStringLiteral("positions");
const QString kProfiles = QStringLiteral("profiles");
const QString kBookmarks = QStringLiteral("local-bookmarks");
const QString kValue = QStringLiteral("value");
const QString kWriteError = QStringLiteral("/session/gui/prefs-write-error");

}  // namespace

bool WriteXMLDocument(const QString& path, const TXMLTag& root, bool keepDamagedCopy)
{
    if (keepDamagedCopy && QFile::exists(path)) {
        const QString copy =
            path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        if (!QFile::copy(path, copy)) {
            qCWarning(lcPrefs) << "cannot keep a copy of the damaged" << path << "- not overwriting it";
            return false;
        }
        qCWarning(lcPrefs) << "kept the damaged" << path << "as" << copy;
    }
    QString text = root.AsXML();
    text.replace(u'\n', QStringLiteral("\r\n"));
    text += QStringLiteral("\r\n");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    return file.commit();
}

TPrefFile::TPrefFile(const QString& fileName) : fileName_(fileName)
{
    TXMLTagParser parser;
    damaged_ = parser.LoadFile(fileName) == TXMLTagParser::TLoadResult::Damaged;
    root_ = parser.TakeElement();
    Normalize();
}

TPrefFile::TPrefFile(const TXMLTag& element) : root_(TXMLTag::Create(element))
{
    Normalize();
}

std::unique_ptr<TPrefFile> TPrefFile::FromResource(const QString& name)
{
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
    return found ? found : root_->AddChild(name);
}

void TPrefFile::Normalize()
{
    dirty_ = false;
    needsDefaultPresences_ = false;
    if (!root_) {
        root_ = TXMLTag::Create(QStringLiteral("corvane"));
        root_->SetAttribute(QStringLiteral("version"), QStringLiteral("0.9"));
    }
    prefs_ = section(kPrefs);
    presii_ = section(kPresii);
    positions_ = section(kPositions);
    profiles_ = section(kProfiles);
    bookmarks_ = section(kBookmarks);
    if (root_->Attributes().Find(u"version") == nullptr)
        convertOldFormat();
}

// The old format keeps each key as an element of the root with its value as
// text, presences and profiles beside them.
void TPrefFile::convertOldFormat()
{
    dirty_ = true;
    root_->Name = QStringLiteral("corvane");
    root_->SetAttribute(QStringLiteral("version"), QStringLiteral("0.9"));
    needsDefaultPresences_ = true;
    const TXMLTagList children = root_->ChildElements();
    for (TXMLTag* child : children) {
        const QString& name = child->Name;
        if (name == kPrefs || name == kPresii || name == kPositions || name == kProfiles || name == kBookmarks)
            continue;
        if (name == u"presence") {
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
        root_->RemoveChild(child);
    }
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
    if (!e)
        return false;
    for (const TXMLTag* s : e->ChildrenNamed(QStringLiteral("s")))
        items << s->Text();
    return true;
}

void TPrefFile::SetValue(const QString& key, const QString& text)
{
    dirty_ = true;
    TXMLTag* e = keyElement(key);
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
    for (TXMLTag* s : e->ChildrenNamed(QStringLiteral("s")))
        e->RemoveChild(s);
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
        writeCheck_ = probe.open(QIODevice::ReadWrite) ? TWriteCheck::Writable : TWriteCheck::NotWritable;
    }
    if (writeCheck_ == TWriteCheck::NotWritable || !WriteXMLDocument(fileName_, *root_, damaged_)) {
        fail();
        return;
    }
    damaged_ = false;
    dirty_ = false;
}

}  // namespace zeph
