// vCards of the "vcard-temp" namespace (XEP-0054): read from answers,
// written for the user's own profile, and kept per address until log-out.
#pragma once

#include "Contacts/Avatar.h"
#include "XML/XMLTag.h"

#include <QString>

#include <functional>
#include <memory>
#include <unordered_map>

namespace zeph {

class TJabberSession;

struct TVCardAddress {
    QString Street;
    QString ExtraLine;
    QString Locality;
    QString Region;
    QString PostalCode;
    QString Country;
};

class TXMLVCard {
public:
    // Longer text fields are cut: a vCard is outside input.
    static constexpr int kMaxField = 4096;

    // The first child of `iq` named "vcard", "VCARD", "vCard" or "query"
    // (that has children, when `withChildren`); nil when none.
    static const TXMLTag* CardElement(const TXMLTag& iq, bool withChildren);
    static QString Cut(const QString& text) { return text.left(kMaxField); }

    // Reads every field from an answer; false when it holds no vCard.
    bool Parse(const TXMLTag& iq);
    // Appends a "vCard" element in "vcard-temp" to `parent`.
    void Fill(TXMLTag& parent) const;

    QString Given;
    QString Family;
    QString Nickname;
    QString Email;
    QString Birthday;
    QString URL;
    QString Role;
    QString Title;
    QString OrgName;
    QString OrgUnit;
    QString Description;
    TVCardAddress HomeAddress;
    TVCardAddress WorkAddress;
    QString HomeVoice;
    QString HomeFax;
    QString WorkVoice;
    QString WorkFax;
    TAvatar Picture;
};

// Fetched vCards by address, for the program's run; emptied at log-out.
class TVCardCache {
public:
    void Add(const QString& address, std::unique_ptr<TXMLVCard> vcard);
    TXMLVCard* Find(const QString& address) const;
    int Count() const { return int(cards_.size()); }
    void Clear() { cards_.clear(); }

private:
    std::unordered_map<QString, std::unique_ptr<TXMLVCard>> cards_;
};

// The program's vCard cache.
TVCardCache& VCardCache();

// Asks for the vCard of `address` (bare); `done` gets it, or nil when there
// is none (an error, a time-out, the end of the connection). A vCard that
// came is also kept in VCardCache().
void RequestVCard(TJabberSession& session, const QString& address, std::function<void(const TXMLVCard*)> done);

// Stores `card` as the user's own vCard; `done` learns whether the server
// took it.
void PublishVCard(TJabberSession& session, const TXMLVCard& card, std::function<void(bool stored)> done);

}  // namespace zeph
