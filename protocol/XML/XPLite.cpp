/*
 * Compiles XPath-lite expressions into a list of steps, then matches or selects elements of a
 * TXMLTag tree with them. Compile cuts the expression at each slash outside quotes, and parseStep
 * turns each piece into an element name plus attribute predicates. Matches walks the steps depth
 * first through matchLevel. Select walks them level by level, gathering each step's candidates
 * from the elements the previous step found. The first step, unless it starts with "//", tests the
 * given element itself rather than its children.
 */
#include "XML/XPLite.h"

#include "XML/TextHelpers.h"
#include "XML/XMLTag.h"

namespace zeph {

namespace {

// Index of the double quote that closes a value opened just before `from`
// (a doubled quote stands for one quote), or -1 when there is none.
qsizetype closingQuote(QStringView text, qsizetype from)
{
    // A pair of quotes is skipped as one escaped quote: in `a""b"` scanned from 0, the pair at 1–2
    // is passed over and 4 is returned.
    for (qsizetype j = from; j < text.size(); ++j) {
        if (text[j] != u'"')
            continue;
        if (j + 1 < text.size() && text[j + 1] == u'"') {
            ++j;
            continue;
        }
        return j;
    }
    return -1;
}

TXPMatch parseStep(QStringView stepText, qsizetype introducerLength, bool recursive)
{
    // The introducer ("/" or "//") is cut off after trimming; qMin keeps a step shorter than its
    // introducer from slicing out of range.
    QStringView t = TrimCtl(stepText);
    t = t.sliced(qMin(introducerLength, t.size()));

    TXPMatch step;
    step.Recursive = recursive;
    const qsizetype len = t.size();
    qsizetype p = 0;
    // The element name runs up to the first "[" or "@"; for `x[@xmlns="jabber:x:data"]` it is "x".
    while (p < len && t[p] != u'[' && t[p] != u'@')
        ++p;
    step.Name = t.first(p).toString();
    step.Any = step.Name == u"*";

    while (p < len) {
        const QChar c = t[p];
        if (c == u'[') {
            ++p;
            if (p >= len)
                break;
            // The character right after "[" picks the predicate: "@" tests presence or a value,
            // "!" tests absence. The attribute name then runs to "=", "!" or "]".
            const QChar marker = t[p++];
            qsizetype q = p;
            while (q < len && t[q] != u'=' && t[q] != u']' && t[q] != u'!')
                ++q;
            const QString attr = t.sliced(p, q - p).toString();
            // No value follows: `[@id]` requires a non-empty attribute and `[!id]` forbids it; any
            // other marker adds no predicate at all.
            if (q >= len || t[q] == u']') {
                if (marker == u'@')
                    step.Predicates.push_back({attr, QString(), pkPresent});
                else if (marker == u'!')
                    step.Predicates.push_back({attr, QString(), pkAbsent});
                p = q + 1;
                continue;
            }
            quint8 kind = pkEquals;
            qsizetype equalSign = q;
            // For "!=" the equal sign sits one place further on, and the value start below shifts
            // with it.
            if (t[q] == u'!') {
                kind = pkNotEquals;
                equalSign = q + 1;
            }
            // The opening quote after "=" is taken as read.
            qsizetype r = equalSign + 2;
            QString value;
            // Copies the value up to its closing quote, turning each doubled quote into one; for
            // `[@xmlns="jabber:x:data"]` r starts at "j" and stops on the quote before "]".
            while (r < len) {
                if (t[r] == u'"') {
                    if (r + 1 < len && t[r + 1] == u'"') {
                        value += u'"';
                        r += 2;
                        continue;
                    }
                    break;
                }
                value += t[r++];
            }
            // A value ending in "*" becomes a prefix test, so "jabber:x:*" accepts any value
            // starting with "jabber:x:".
            step.Predicates.push_back({attr, value, kind, value.endsWith(u'*')});
            // Skip the closing quote and the "]" expected after it.
            p = r + 2;
            continue;
        }
        // An "@" outside brackets adds a selector predicate named by the text up to the next "@";
        // Holds treats that kind as always true, so it never filters.
        if (c == u'@') {
            qsizetype q = p + 1;
            while (q < len && t[q] != u'@')
                ++q;
            step.Predicates.push_back({t.sliced(p + 1, q - p - 1).toString(), QString(), pkSelector});
            p = q;
            continue;
        }
        ++p;
    }
    return step;
}

bool valueMatches(QStringView actual, const QString& expected, bool prefix)
{
    // The trailing "*" is chopped; a bare "*" leaves an empty prefix, which matches nothing.
    if (prefix) {
        const QStringView prefix = QStringView(expected).chopped(1);
        return !prefix.isEmpty() && AsciiStartsWithNoCase(actual, prefix);
    }
    return AsciiEqualsNoCase(actual, expected);
}

}  // namespace

bool TXPPredicate::Holds(const TXMLTag& element) const
{
    // A missing attribute reads as an empty value, so the present and absent tests treat an
    // attribute with an empty value as missing.
    const TAttr* attr = element.Attributes().Find(AttrName);
    const QStringView actual = attr ? QStringView(attr->Value) : QStringView();
    switch (Kind) {
    case pkEquals: return valueMatches(actual, Value, Prefix);
    case pkNotEquals: return !valueMatches(actual, Value, Prefix);
    case pkPresent: return !actual.isEmpty();
    case pkAbsent: return actual.isEmpty();
    default: return true;
    }
}

bool TXPMatch::Passes(const TXMLTag& element) const
{
    // An element passes when its name fits, or the step is "*", and every predicate holds; with no
    // predicates the name alone decides.
    if (!Any && !SameText(element.Name, Name))
        return false;
    for (const TXPPredicate& p : Predicates)
        if (!p.Holds(element))
            return false;
    return true;
}

TXPLite::TXPLite(const QString& expression)
{
    if (!expression.isEmpty())
        Compile(expression);
}

void TXPLite::Compile(const QString& expression)
{
    steps_.clear();
    const QStringView e(expression);
    const qsizetype n = e.size();
    if (n == 0)
        return;

    qsizetype start = 0;
    bool recursive = n > 2 && e[1] == u'/';
    qsizetype introducer = recursive ? 2 : 1;
    qsizetype i = introducer;
    while (i < n) {
        const QChar c = e[i];
        if (c == u'"') {
            const qsizetype close = closingQuote(e, i + 1);
            i = close >= 0 ? close + 1 : i + 1;
            continue;
        }
        // Each "/" outside quotes ends the step begun at `start` and opens the next, which is
        // recursive when "//" follows; "/message/x" yields the steps "message" and "x".
        if (c == u'/') {
            steps_.push_back(parseStep(e.sliced(start, i - start), introducer, recursive));
            start = i;
            recursive = i + 1 < n && e[i + 1] == u'/';
            introducer = recursive ? 2 : 1;
            i += introducer;
            continue;
        }
        ++i;
    }
    // A "/" (or "//") that ends the expression begins no step.
    if (start + introducer < n)
        steps_.push_back(parseStep(e.sliced(start), introducer, recursive));
}

namespace {

// Calls `take` with each element child that passes the step, in order, until
// it returns false.
template <class Take>
void passingChildren(const TXPMatch& step, const TXMLTag& element, Take&& take)
{
    // Only element nodes are tested; other nodes are passed over.
    for (int i = 0; i < element.NodeCount(); ++i) {
        TXMLNode* n = element.Nodes(i);
        if (n->IsElement() && step.Passes(*static_cast<TXMLTag*>(n)) && !take(static_cast<TXMLTag*>(n)))
            return;
    }
}

}  // namespace

void TXPLite::candidates(size_t k, const TXMLTag& element, bool firstOnly, TXMLTagList& out) const
{
    const TXPMatch& step = steps_[k];
    // A recursive step searches descendants by name, limited to the first when firstOnly is set,
    // then applies the full step test with its predicates.
    if (step.Recursive) {
        for (TXMLTag* t : element.FindDescendants(step.Name, firstOnly))
            if (step.Passes(*t))
                out.Add(t);
        return;
    }
    // A leading non-recursive step names the context element itself, not one of its children.
    if (k == 0) {
        if (step.Passes(element))
            out.Add(const_cast<TXMLTag*>(&element));
        return;
    }
    passingChildren(step, element, [&](TXMLTag* child) {
        out.Add(child);
        return true;
    });
}

bool TXPLite::matchLevel(size_t k, const TXMLTag& element) const
{
    const TXPMatch& step = steps_[k];
    const bool last = k + 1 == steps_.size();
    if (k == 0 && !step.Recursive) {
        // The element itself is the only candidate: no list needed.
        if (!step.Passes(element))
            return false;
        // The next step is matched against this same element, because the first step consumed no
        // level of the tree.
        return last || matchLevel(k + 1, element);
    }
    // Every child that passes this step must also match the remaining steps: one passing child
    // that fails the rest fails the whole match, and so does having no passing child.
    if (!step.Recursive) {
        // The children that pass this step, each of which must match the
        // rest, found without gathering them first.
        bool found = false, failed = false;
        passingChildren(step, element, [&](const TXMLTag* child) {
            failed = !last && !matchLevel(k + 1, *child);
            found = true;
            return !failed;
        });
        return found && !failed;
    }
    // Recursive steps keep the same rule: at least one descendant must pass, and every one that
    // does must match the rest.
    TXMLTagList passing;
    candidates(k, element, false, passing);
    if (passing.IsEmpty())
        return false;
    if (last)
        return true;
    for (const TXMLTag* t : passing)
        if (!matchLevel(k + 1, *t))
            return false;
    return true;
}

bool TXPLite::Matches(const TXMLTag& element) const
{
    // An expression with no steps matches any element.
    return steps_.empty() || matchLevel(0, element);
}

TXMLTagList TXPLite::Select(const TXMLTag& element, bool firstOnly) const
{
    TXMLTagList result;
    TXMLTagList current;
    current.Add(const_cast<TXMLTag*>(&element));
    // Each level's candidates become the next level's context elements; the last level adds its
    // candidates straight into result.
    for (size_t k = 0; k < steps_.size(); ++k) {
        const bool last = k + 1 == steps_.size();
        TXMLTagList next;
        for (const TXMLTag* t : current)
            candidates(k, *t, firstOnly, last ? result : next);
        if (last || (firstOnly && !result.IsEmpty()))
            break;
        current = std::move(next);
    }
    return result;
}

const TSharedExpressions& SharedExpressions()
{
    // The function-local static is built once, on the first call, with thread-safe initialization;
    // the expressions must stay in the member order of TSharedExpressions, since aggregate
    // initialization fills the members in turn.
    static const TSharedExpressions shared{
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:data\"]")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"http://jabber.org/protocol/muc#user\"]")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:conference\"]")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:invite\"]")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:roster\"]")),
        TXPLite(QStringLiteral("/message/*[@xmlns=\"jabber:x:event\"]")),
        TXPLite(QStringLiteral("/message/*[@xmlns=\"jabber:x:event\"]/composing")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:delay\"]")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:oob\"]")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:event\"]/delivered")),
        TXPLite(QStringLiteral("/message/x[@xmlns=\"jabber:x:event\"]/displayed")),
        TXPLite(QStringLiteral("/message/addresses[@xmlns=\"http://jabber.org/protocol/address\"]")),
    };
    return shared;
}

}  // namespace zeph
