// One layer of preferences: the user's file, the branding file or the
// built-in defaults.
#pragma once

#include "Session/Presence.h"
#include "XML/XMLTag.h"

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace zeph {

// Raises a session event; empty until a session is attached.
using TEventRaiser = std::function<void(const QString& event, TXMLTag* element)>;

class TPrefFile {
public:
    enum class TWriteCheck { Unknown, Writable, NotWritable };

    // From a file; a missing or unreadable file gives an empty layer.
    explicit TPrefFile(const QString& fileName);
    // From a copy of an element (the server's copy of the preferences).
    explicit TPrefFile(const TXMLTag& element);
    // From a document compiled into the program.
    static std::unique_ptr<TPrefFile> FromResource(const QString& name);

    QString GetValue(const QString& key) const;
    QString GetState(const QString& key) const;
    bool HasKey(const QString& key) const { return keyElement(key) != nullptr; }
    // The items of a list key; false when the layer has no element for it.
    bool GetList(const QString& key, QStringList& items) const;
    void SetValue(const QString& key, const QString& text);
    void SetList(const QString& key, const QStringList& items);

    std::vector<TJabberCustomPres> GetPresences() const;
    void SetPresence(const TJabberCustomPres& presence);
    void ClearPresences();

    TXMLTag* FindPosition(const QString& key) const;
    void SetPosition(const QString& key, const QRect& bounds);

    // Writes the document when it has changes; problems are reported to
    // the session as "/session/gui/prefs-write-error".
    void Save(const TEventRaiser& raise = TEventRaiser());
    void Normalize();

    TXMLTag* Root() const { return root_.get(); }
    TXMLTag* Prefs() const { return prefs_; }
    TXMLTag* Presii() const { return presii_; }
    TXMLTag* Positions() const { return positions_; }
    TXMLTag* Profiles() const { return profiles_; }
    TXMLTag* Bookmarks() const { return bookmarks_; }

    const QString& FileName() const { return fileName_; }
    bool Dirty() const { return dirty_; }
    void MarkDirty() { dirty_ = true; }
    bool NeedsDefaultPresences() const { return needsDefaultPresences_; }
    // The file existed but could not be read cleanly; it is copied aside
    // before it is first overwritten.
    bool Damaged() const { return damaged_; }

private:
    TPrefFile() = default;
    TXMLTag* keyElement(const QString& key) const;
    TXMLTag* section(const QString& name);
    void convertOldFormat();

    TXMLTagPtr root_;
    TXMLTag* prefs_ = nullptr;
    TXMLTag* presii_ = nullptr;
    TXMLTag* positions_ = nullptr;
    TXMLTag* profiles_ = nullptr;
    TXMLTag* bookmarks_ = nullptr;
    QString fileName_;
    bool dirty_ = false;
    bool needsDefaultPresences_ = false;
    bool damaged_ = false;
    TWriteCheck writeCheck_ = TWriteCheck::Unknown;
};

// Writes `root` as the whole content of `path`: the element's XML text in
// UTF-8 as one line ending in CR LF, replaced atomically by a file of mode
// 0600. Before a damaged file is first replaced it is copied aside
// ("name.damaged-<time>", mode 0600) with every secret in it protected.
bool WriteXMLDocument(const QString& path, const TXMLTag& root, bool keepDamagedCopy);

// The text of a damaged document with the value of every secret (elements
// and "value" attributes whose name holds "password") in protected form, or
// removed when none can be made; every other byte stays as it is. Works on
// text that does not parse, including text cut off inside a value.
QByteArray ProtectSecretsInText(const QByteArray& bytes);

}  // namespace zeph
