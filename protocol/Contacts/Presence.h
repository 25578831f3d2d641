// The presence database: every online resource of every contact, ordered by
// priority, and the "/presence" events made from each received presence.
// Also the presence record itself, received or about to be sent.
#pragma once

#include "XML/JabberID.h"
#include "XML/XMLTag.h"

#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zeph {

class TJabberSession;
class TPrefController;

// The numeric error code of a stanza's "error" child: its "code" attribute,
// else the legacy code of its defined condition (the XEP-0086 table), else
// empty. Servers that dropped the legacy attribute (Prosody) still answer
// with a condition, and callers compare codes.
QString StanzaErrorCode(const TXMLTag& stanza);

// A presence: the parsed record of a received one, or one to send.
class TJabberPres {
public:
    static constexpr qint16 kMaxPriority = 128;
    static constexpr qint16 kMinPriority = -128;

    TJabberPres() = default;
    virtual ~TJabberPres() = default;

    // Reads type, status, show, priority, addresses and the error code, and
    // keeps a copy of the element. The sender's address may be invalid (not
    // preparable); FromAddress.Valid says so.
    void Parse(const TXMLTag& element);
    // The element to send: "to" (full form) when ToAddress has a bare part,
    // "type", "status", "show", and "priority" only when it is 0 or more.
    virtual TXMLTagPtr BuildElement() const;

    // The received element, as it came (nil for one built to send).
    const TXMLTag* Element() const { return element_.get(); }

    TJabberID ToAddress;
    TJabberID FromAddress;
    QString PresType;
    QString Status;
    QString Show;
    qint16 Priority = 0;
    QString ErrorCode;

private:
    TXMLTagPtr element_;
};

// The user's own presence: adds the capabilities child when "client_caps"
// is on.
class TCapPresence : public TJabberPres {
public:
    explicit TCapPresence(const TPrefController& prefs);
    TXMLTagPtr BuildElement() const override;

private:
    bool caps_ = false;
    QString node_;
};

class TJabberPPDB {
public:
    // More resources than this for one address are ignored (and logged): a
    // contact cannot make the client keep an unbounded list.
    static constexpr int kMaxResources = 100;
    // Addresses outside the roster (and the own account) whose presence is
    // kept at one time: anybody, through any server, may send a presence,
    // from as many made-up addresses as it likes.
    static constexpr int kMaxStrangers = 1000;

    TJabberPPDB();
    ~TJabberPPDB();
    TJabberPPDB(const TJabberPPDB&) = delete;
    TJabberPPDB& operator=(const TJabberPPDB&) = delete;

    // Registers for every presence packet ("/packet/presence").
    void SetSession(TJabberSession* session);

    // With a resource: that resource's record; with an empty resource the
    // best one (highest priority, the latest among equals). Nil when none.
    TJabberPres* FindPres(const QString& bare, const QString& resource) const;
    TJabberPres* FindExact(const QString& bare, const QString& resource) const;
    // The record after `record` in its contact's list, nil at the end.
    TJabberPres* NextPres(const TJabberPres* record) const;
    // Every record of a contact, best first.
    std::vector<TJabberPres*> Resources(const QString& bare) const;
    // Takes the record: inserted before the first of its contact's records
    // whose priority is lower or equal.
    void AddPres(std::unique_ptr<TJabberPres> record);
    void DeletePres(const TJabberPres* record);
    void Clear();

    int ContactCount() const { return int(contacts_.size()); }

    // Called when a resource goes away, with the contact's bare and full
    // address, before the event is fired. Service discovery installs it to
    // drop what it cached about both addresses.
    std::function<void(const QString& bare, const QString& full)> OnResourceGone;

private:
    using TList = std::vector<std::unique_ptr<TJabberPres>>;
    void onPresence(const QString& event, TXMLTag* packet);
    void handleUnavailable(std::unique_ptr<TJabberPres> record, TXMLTag& packet);
    void handleError(std::unique_ptr<TJabberPres> record, TXMLTag& packet);
    void handleAvailable(std::unique_ptr<TJabberPres> record, TXMLTag& packet, bool known);
    void fire(const QString& event, TXMLTag& packet, TJabberPres* record);
    static QString key(const QString& bare) { return bare.toLower(); }

    TJabberSession* session_ = nullptr;
    int handler_ = -1;
    std::unordered_map<QString, TList> contacts_;
    QSet<QString> strangers_;  // keys of contacts_ that were not in the roster
};

}  // namespace zeph
