// XPath-lite: the small path language that names elements. An expression is
// parsed once and then matched against many elements.
#pragma once

#include <QString>

#include <vector>

namespace zeph {

class TXMLTag;
class TXMLTagList;

enum TXPPredicateKind : quint8 {
    pkEquals = 0,
    pkNotEquals = 1,
    pkPresent = 2,
    pkAbsent = 3,
    pkSelector = 4,
};

struct TXPPredicate {
    QString AttrName;
    QString Value;
    quint8 Kind = pkEquals;
    // Value ends in "*": the attribute starts with the rest.
    bool Prefix = false;

    bool Holds(const TXMLTag& element) const;
};

struct TXPMatch {
    QString Name;
    bool Recursive = false;
    bool Any = false;  // the name is "*"
    std::vector<TXPPredicate> Predicates;

    bool Passes(const TXMLTag& element) const;
};

class TXPLite {
public:
    TXPLite() = default;
    explicit TXPLite(const QString& expression);

    void Compile(const QString& expression);
    bool Matches(const TXMLTag& element) const;
    TXMLTagList Select(const TXMLTag& element, bool firstOnly) const;

    const std::vector<TXPMatch>& Steps() const { return steps_; }

private:
    bool matchLevel(size_t k, const TXMLTag& element) const;
    void candidates(size_t k, const TXMLTag& element, bool firstOnly, TXMLTagList& out) const;

    std::vector<TXPMatch> steps_;
};

// Expressions prepared once and applied to every message.
struct TSharedExpressions {
    TXPLite MsgDataFormExpr;
    TXPLite MsgRoomUserExpr;
    TXPLite MsgConferenceExpr;
    TXPLite MsgInviteExpr;
    TXPLite MsgRosterItemsExpr;
    TXPLite MsgEventExpr;
    TXPLite MsgComposingExpr;
    TXPLite MsgDelayExpr;
    TXPLite MsgOutOfBandExpr;
    TXPLite MsgDeliveredExpr;
    TXPLite MsgDisplayedExpr;
    TXPLite MsgAddressesExpr;
};

// Built on first use and kept for the life of the program; matching is
// read-only, so the reading threads may use them too.
const TSharedExpressions& SharedExpressions();

}  // namespace zeph
