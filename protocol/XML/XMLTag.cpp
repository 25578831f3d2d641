/*
 * Holds the element tree's behaviour: building children and text, deep copies, lookups by name,
 * path queries through TXPLite, namespace lookup, serialisation and shared ownership of
 * free-standing elements. Every walk over a whole tree (freeing, copying, writing, searching)
 * keeps its own list of pending nodes, so no call ever recurses once per level of depth. Children
 * are owned by their parent through unique_ptr, while query results are plain pointers that stay
 * valid only while that parent keeps them. Attributes stay sorted by name, so writing emits them
 * in name order rather than in the order they were set.
 */
#include "XML/XMLTag.h"

#include "XML/TextHelpers.h"
#include "XML/XPLite.h"

#include <algorithm>

namespace zeph {

namespace {

// Names of text nodes; SetText switches a node to kCDataName when its text held a CDATA opener,
// and WriteXML tests Name to pick the form.
const QString kTextName = QStringLiteral("#TEXT");
const QString kCDataName = QStringLiteral("#CDATA");
const QString kXmlns = QStringLiteral("xmlns");

// Walks the tree as the recursive search would: at each element its
// children of that name first, then the search goes on below each other
// child element in order; nothing below a match is searched. An explicit
// stack keeps the depth of the tree off the call stack.
void findDescendants(const TXMLTag& tag, QStringView name, bool firstOnly, TXMLTagList& out)
{
    struct Frame {
        const TXMLTag* tag;
        int next;
    };
    std::vector<Frame> stack;
    // Adds the matching children of `t`, then pushes `t` so its other child elements are searched
    // later; returns false only when firstOnly already has its match, which ends the whole search.
    const auto enter = [&](const TXMLTag& t) {
        for (int i = 0; i < t.NodeCount(); ++i) {
            TXMLNode* n = t.Nodes(i);
            if (n->IsElement() && n->Name == name) {
                out.Add(static_cast<TXMLTag*>(n));
                if (firstOnly)
                    return false;
            }
        }
        stack.push_back({&t, 0});
        return true;
    };
    if (!enter(tag))
        return;
    while (!stack.empty()) {
        // The reference is used only before enter() pushes, so growing the vector cannot leave it
        // dangling.
        Frame& top = stack.back();
        const TXMLTag* child = nullptr;
        while (top.next < top.tag->NodeCount() && !child) {
            TXMLNode* n = top.tag->Nodes(top.next++);
            // Elements that matched were already added by enter() and are never descended into.
            if (n->IsElement() && n->Name != name)
                child = static_cast<const TXMLTag*>(n);
        }
        if (!child) {
            stack.pop_back();
            continue;
        }
        if (!enter(*child))
            return;
    }
}

// Position of a trailing attribute selector ("@name" outside any predicate),
// or -1 when the path has none.
qsizetype selectorPosition(const QString& path)
{
    // Scans from the end so that only the last step of the path counts: "a/b[@x]" reaches '/'
    // outside brackets and gives -1, while "a/b/@jid" gives the position of '@'.
    int bracketDepth = 0;
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == u']') {
            ++bracketDepth;
        } else if (c == u'[') {
            // A '[' with no open ']' after it is ignored rather than making the depth negative.
            if (bracketDepth > 0)
                --bracketDepth;
        } else if (bracketDepth == 0) {
            if (c == u'/')
                return -1;
            if (c == u'@')
                return i;
        }
    }
    return -1;
}

}  // namespace

// ---- TXMLNode -------------------------------------------------------------

QString TXMLNode::AsXML() const
{
    QString out;
    WriteXML(out);
    return out;
}

// A node of kPlainNode writes nothing, so it vanishes from written XML.
void TXMLNode::WriteXML(QString&) const {}

// ---- TXMLCData ------------------------------------------------------------

TXMLCData::TXMLCData() : TXMLNode(kTextNode, kTextName) {}

TXMLCData::TXMLCData(const QString& text) : TXMLCData() { SetText(text); }

std::unique_ptr<TXMLCData> TXMLCData::Plain(const QString& text)
{
    auto node = std::make_unique<TXMLCData>();
    node->text_ = text;
    return node;
}

void TXMLCData::SetText(const QString& text)
{
    // The opener is searched without regard to case, the closer with it; only the first of each is
    // removed, so "a<![CDATA[b]]>c" is stored as "abc" and becomes a "#CDATA" node.
    static const QString open = QStringLiteral("<![CDATA[");
    static const QString close = QStringLiteral("]]>");
    const qsizetype at = text.indexOf(open, 0, Qt::CaseInsensitive);
    // Without an opener the text is kept as it is and Name is not touched.
    if (at < 0) {
        text_ = text;
        return;
    }
    QString t = text;
    t.remove(at, open.size());
    const qsizetype end = t.indexOf(close);
    if (end >= 0)
        t.remove(end, close.size());
    text_ = t;
    Name = kCDataName;
}

QString TXMLCData::AsXML() const { return TXMLNode::AsXML(); }

void TXMLCData::WriteXML(QString& out) const
{
    // The section is written with a space after the opener and before the closer.
    if (Name == kCDataName) {
        out += u"<![CDATA[ ";
        // A "]]>" inside the text would end the section early and let the
        // rest be read as markup; split the section around it instead.
        if (text_.contains(u"]]>")) {
            QString t = text_;
            // "x]]>y" becomes "x]]]]><![CDATA[>y": the first section ends after "]]", the second
            // starts with ">".
            t.replace(QStringLiteral("]]>"), QStringLiteral("]]]]><![CDATA[>"));
            out += t;
        } else {
            out += text_;
        }
        out += u" ]]>";
        return;
    }
    AppendXMLEscaped(out, text_, true, true, TXMLContext::Text);
}

// ---- TAttrList ------------------------------------------------------------

const TAttr* TAttrList::Find(QStringView name) const
{
    // A stanza has a handful of attributes: comparing lengths first and
    // walking them costs less than the ordered comparisons of a search.
    constexpr size_t kFew = 8;
    // The linear path and the binary search must agree; the search only works because Set and
    // Assign keep items_ sorted with the same code-unit order that QStringView's operator< uses.
    if (items_.size() <= kFew) {
        for (const TAttr& a : items_)
            if (SameText(a.Name, name))
                return &a;
        return nullptr;
    }
    auto it = std::lower_bound(items_.begin(), items_.end(), name,
                               [](const TAttr& a, QStringView n) { return QStringView(a.Name) < n; });
    if (it != items_.end() && it->Name == name)
        return &*it;
    return nullptr;
}

void TAttrList::Set(const QString& name, QString value)
{
    // Finds the insertion point in the sorted list, so an existing name keeps its place and only
    // its value changes.
    auto it = std::lower_bound(items_.begin(), items_.end(), name,
                               [](const TAttr& a, const QString& n) { return a.Name < n; });
    if (it != items_.end() && it->Name == name)
        it->Value = std::move(value);
    else
        items_.insert(it, TAttr{name, std::move(value)});
}

void TAttrList::Assign(std::vector<TAttr>& attributes)
{
    // Replaces, not merges: any earlier attributes are dropped.
    items_.clear();
    const auto byName = [](const TAttr& a, const TAttr& b) { return a.Name < b.Name; };
    // Stanzas carry a handful of attributes, most often in order already:
    // sorted in place then, without the buffer stable_sort takes.
    constexpr size_t kFew = 16;
    // Both sorts keep equal names in input order, which the merge below needs: [b=1, a=2, b=3]
    // sorts to [a=2, b=1, b=3] and leaves a=2, b=3.
    if (!std::is_sorted(attributes.begin(), attributes.end(), byName)) {
        if (attributes.size() <= kFew) {
            for (size_t i = 1; i < attributes.size(); ++i)
                for (size_t j = i; j > 0 && byName(attributes[j], attributes[j - 1]); --j)
                    std::swap(attributes[j], attributes[j - 1]);
        } else {
            std::stable_sort(attributes.begin(), attributes.end(), byName);
        }
    }
    items_.reserve(attributes.size());
    for (TAttr& a : attributes) {
        if (!items_.empty() && items_.back().Name == a.Name)
            items_.back().Value = std::move(a.Value);
        else
            items_.push_back(std::move(a));
    }
    // The moved-from entries are cleared so the caller gets back an empty vector it can reuse.
    attributes.clear();
}

// ---- TXMLTagList ----------------------------------------------------------

TXMLTag* TXMLTagList::Items(int index) const
{
    // Out-of-range indices give nullptr, which lets SelectFirst call Items(0) on an empty result.
    if (index < 0 || index >= Count())
        return nullptr;
    return items_[size_t(index)];
}

// ---- TXMLTag --------------------------------------------------------------

void TXMLTagReleaser::operator()(TXMLTag* tag) const noexcept
{
    // Release either drops one extra holder or frees the element.
    if (tag)
        tag->Release();
}

TXMLTag::TXMLTag() : TXMLNode(kElementNode, QString()) {}

TXMLTag::TXMLTag(const QString& name) : TXMLNode(kElementNode, name) {}

TXMLTag::TXMLTag(const QString& name, const QString& text) : TXMLTag(name) { AddText(text); }

TXMLTag::~TXMLTag()
{
    // Freed level by level through a list of our own: freeing a subtree
    // must not take one stack frame per level, however deep it is.
    const auto hasChildren = [](const std::unique_ptr<TXMLNode>& c) {
        // Null entries are skipped because children already moved into `pending` leave null
        // pointers behind.
        return c && c->IsElement() && !static_cast<const TXMLTag*>(c.get())->children_.empty();
    };
    std::vector<std::unique_ptr<TXMLNode>> pending;
    for (auto& c : children_)
        if (hasChildren(c))
            pending.push_back(std::move(c));
    while (!pending.empty()) {
        // When `node` is destroyed at the end of this pass, its children_ holds only leaves and
        // nulls, so its own destructor does no deeper work.
        std::unique_ptr<TXMLNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto& c : static_cast<TXMLTag*>(node.get())->children_)
            if (hasChildren(c))
                pending.push_back(std::move(c));
    }
}

TXMLTagPtr TXMLTag::Create(const QString& name) { return TXMLTagPtr(new TXMLTag(name)); }

TXMLTagPtr TXMLTag::Create(const QString& name, const QString& text)
{
    return TXMLTagPtr(new TXMLTag(name, text));
}

TXMLTagPtr TXMLTag::Create(const TXMLTag& source)
{
    // The copy starts unnamed; CopyFrom sets the name from the source.
    TXMLTagPtr copy(new TXMLTag());
    copy->CopyFrom(source);
    return copy;
}

void TXMLTag::CopyFrom(const TXMLTag& source)
{
    // Level by level with a list of pairs still to copy, so that the depth
    // of the source never reaches the call stack.
    std::vector<std::pair<const TXMLTag*, TXMLTag*>> pending{{&source, this}};
    while (!pending.empty()) {
        // The stack is processed last-in-first-out, but every child list is built in source order
        // when its parent is handled, so the copy keeps the source's order of children.
        const auto [from, to] = pending.back();
        pending.pop_back();
        // Children are appended after any this tag already has; nothing is cleared first. RawXML
        // and the cached namespace are not copied.
        to->Name = from->Name;
        for (const auto& node : from->children_) {
            if (node->IsElement()) {
                pending.emplace_back(static_cast<const TXMLTag*>(node.get()), to->AddChild(node->Name));
            } else if (node->NodeKind == kTextNode) {
                // Copied as plain text: a CDATA section becomes an escaped text
                // node, and a text that merely mentions the CDATA marker stays
                // exactly as it was.
                to->AddPlainText(static_cast<const TXMLCData*>(node.get())->Text());
            }
        }
        // The source's attributes arrive sorted, so each Set appends at the end without shifting.
        for (const TAttr& a : from->attrs_)
            to->SetAttribute(a.Name, a.Value);
    }
}

TXMLTag* TXMLTag::appendChild(const QString& name)
{
    auto child = std::make_unique<TXMLTag>(name);
    // Only children created here get a parent; AddRef asserts against sharing such a child.
    child->parent_ = this;
    TXMLTag* raw = child.get();
    if (children_.empty())
        children_.reserve(4);
    children_.push_back(std::move(child));
    return raw;
}

TXMLTag* TXMLTag::AddChild(const QString& name) { return appendChild(name); }

TXMLTag* TXMLTag::AddChildNS(const QString& name, const QString& ns)
{
    TXMLTag* child = AddChild(name);
    child->SetAttribute(kXmlns, ns);
    return child;
}

TXMLTag* TXMLTag::AddTextChild(const QString& name, const QString& text)
{
    TXMLTag* child = AddChild(name);
    child->AddText(text);
    return child;
}

TXMLNode* TXMLTag::AdoptChild(std::unique_ptr<TXMLNode> node)
{
    TXMLNode* raw = node.get();
    // A null node adds nothing and returns nullptr.
    if (raw)
        children_.push_back(std::move(node));
    return raw;
}

TXMLTag* TXMLTag::AdoptChild(TXMLTagPtr element)
{
    if (!element)
        return nullptr;
    // Ownership moves into the tree only when no other holder exists; release() hands the pointer
    // over without calling Release, so the count is untouched.
    Q_ASSERT(element->RefCount() == 0);
    TXMLTag* raw = element.release();
    children_.push_back(std::unique_ptr<TXMLNode>(raw));
    return raw;
}

TXMLCData* TXMLTag::AddPlainText(const QString& text)
{
    // Unlike AddText, the text is never inspected for a CDATA marker.
    std::unique_ptr<TXMLCData> node = TXMLCData::Plain(text);
    TXMLCData* raw = node.get();
    children_.push_back(std::move(node));
    return raw;
}

TXMLCData* TXMLTag::AddText(const QString& text)
{
    // Goes through SetText, so a text containing "<![CDATA[" becomes a "#CDATA" node with the
    // markers stripped.
    auto node = std::make_unique<TXMLCData>(text);
    TXMLCData* raw = node.get();
    children_.push_back(std::move(node));
    return raw;
}

void TXMLTag::RemoveChild(const TXMLNode* node)
{
    auto it = std::find_if(children_.begin(), children_.end(),
                           [node](const std::unique_ptr<TXMLNode>& c) { return c.get() == node; });
    // Only the first entry with that address is removed, and it is destroyed, so the caller's
    // pointer is no longer usable; an unknown node is ignored.
    if (it != children_.end())
        children_.erase(it);
}

void TXMLTag::RemoveChildElements()
{
    std::erase_if(children_, [](const std::unique_ptr<TXMLNode>& c) { return c->IsElement(); });
}

void TXMLTag::ClearTexts()
{
    std::erase_if(children_, [](const std::unique_ptr<TXMLNode>& c) { return c->NodeKind == kTextNode; });
}

QString TXMLTag::GetAttribute(QStringView name) const
{
    const TAttr* a = attrs_.Find(name);
    return a ? a->Value : QString();
}

TXMLTagList TXMLTag::ChildElements() const
{
    TXMLTagList out;
    for (const auto& c : children_)
        if (c->IsElement())
            out.Add(static_cast<TXMLTag*>(c.get()));
    return out;
}

TXMLTagList TXMLTag::ChildrenNamed(const QString& name) const
{
    // Only control characters and spaces at the ends are trimmed, so " item\n" looks up "item".
    const QStringView n = TrimCtl(QStringView(name));
    TXMLTagList out;
    for (const auto& c : children_)
        if (c->IsElement() && c->Name == n)
            out.Add(static_cast<TXMLTag*>(c.get()));
    return out;
}

TXMLTag* TXMLTag::FirstChild(const QString& name) const
{
    const QStringView n = TrimCtl(QStringView(name));
    for (const auto& c : children_)
        if (c->IsElement() && SameText(c->Name, n))
            return static_cast<TXMLTag*>(c.get());
    return nullptr;
}

QString TXMLTag::ChildText(const QString& name) const
{
    const TXMLTag* child = FirstChild(name);
    return child ? child->Text() : QString();
}

TXMLTagList TXMLTag::FindDescendants(const QString& name, bool firstOnly) const
{
    const QStringView n = TrimCtl(QStringView(name));
    TXMLTagList out;
    // With firstOnly, every matching direct child is returned; only when there is none does each
    // child element get its own search, each adding at most its first match.
    if (!firstOnly) {
        findDescendants(*this, n, false, out);
        return out;
    }
    for (const auto& c : children_)
        if (c->IsElement() && c->Name == n)
            out.Add(static_cast<TXMLTag*>(c.get()));
    if (!out.IsEmpty())
        return out;
    for (const auto& c : children_)
        if (c->IsElement())
            findDescendants(*static_cast<TXMLTag*>(c.get()), n, true, out);
    return out;
}

QString TXMLTag::Text() const
{
    // Only the first text or CDATA node counts, trimmed of control characters; later text nodes
    // are ignored and an element without text gives an empty string.
    for (const auto& c : children_)
        if (c->NodeKind == kTextNode)
            return TrimCtl(static_cast<const TXMLCData*>(c.get())->Text());
    return QString();
}

TXMLTagList TXMLTag::Select(const QString& expression) const
{
    // The expression is parsed on every call; the TXPLite overload reuses one already parsed.
    return TXPLite(expression).Select(*this, false);
}

TXMLTagList TXMLTag::Select(const TXPLite& expression) const { return expression.Select(*this, false); }

TXMLTag* TXMLTag::SelectFirst(const QString& expression) const
{
    return TXPLite(expression).Select(*this, true).Items(0);
}

TXMLTag* TXMLTag::SelectFirst(const TXPLite& expression) const
{
    return expression.Select(*this, true).Items(0);
}

QString TXMLTag::SelectText(const QString& path) const
{
    // For "x/item/@jid" the part before '@' (trailing slash included) selects the element and
    // "jid" names the attribute; a missing element gives an empty string.
    const qsizetype at = selectorPosition(path);
    if (at >= 0) {
        const TXMLTag* found = SelectFirst(path.left(at));
        return found ? found->GetAttribute(QStringView(path).sliced(at + 1)) : QString();
    }
    QString out;
    // Texts of all matches are joined with no separator.
    for (const TXMLTag* t : Select(path))
        out += t->Text();
    return out;
}

QString TXMLTag::ElementNamespace(bool childrenOnly) const
{
    // Whatever is found first stays in nsCache_ and is returned by every later call, whatever
    // childrenOnly is then and even if the attributes change afterwards.
    if (nsCache_.isEmpty() && !childrenOnly)
        nsCache_ = GetAttribute(kXmlns);
    if (nsCache_.isEmpty()) {
        for (const auto& c : children_) {
            if (!c->IsElement())
                continue;
            const QString ns = static_cast<const TXMLTag*>(c.get())->GetAttribute(kXmlns);
            if (!ns.isEmpty()) {
                nsCache_ = ns;
                break;
            }
        }
    }
    return nsCache_;
}

QString TXMLTag::AsXML() const { return TXMLNode::AsXML(); }

void TXMLTag::writeStart(QString& out) const
{
    out += u'<';
    out += Name;
    for (const TAttr& a : attrs_) {
        out += u' ';
        out += a.Name;
        out += u"=\"";
        AppendXMLEscaped(out, a.Value, true, true, TXMLContext::Attribute);
        out += u'"';
    }
    // Self-closing only when there is neither a child nor raw XML.
    out += children_.empty() && rawXML_.isEmpty() ? u"/>" : u">";
}

void TXMLTag::writeEnd(QString& out) const
{
    // Raw XML is written after all children, just before the closing tag.
    out += rawXML_;
    out += u"</";
    out += Name;
    out += u'>';
}

void TXMLTag::WriteXML(QString& out) const
{
    // The open elements are kept in a list of our own instead of on the
    // call stack: a tree built by code may be as deep as it likes.
    struct Frame {
        const TXMLTag* tag;
        size_t next;
    };
    writeStart(out);
    // An empty element is finished by writeStart's "/>", so no frame and no end tag are written.
    if (children_.empty() && rawXML_.isEmpty())
        return;
    std::vector<Frame> open{{this, 0}};
    while (!open.empty()) {
        Frame& top = open.back();
        if (top.next == top.tag->children_.size()) {
            top.tag->writeEnd(out);
            open.pop_back();
            continue;
        }
        const TXMLNode* child = top.tag->children_[top.next++].get();
        if (!child->IsElement()) {
            // Text nodes write themselves through the virtual call; element children are handled
            // here instead, so they never recurse.
            child->WriteXML(out);
            continue;
        }
        const auto* element = static_cast<const TXMLTag*>(child);
        element->writeStart(out);
        // A childless element was already self-closed, so it gets no frame.
        if (!element->children_.empty() || !element->rawXML_.isEmpty())
            open.push_back({element, 0});
    }
}

TXMLTagPtr TXMLTag::AddRef()
{
    Q_ASSERT(parent_ == nullptr);
    // A count of 0 means one holder: after Create and one AddRef the count is 1, the first Release
    // brings it back to 0 and the second frees the element.
    refCount_.fetch_add(1);
    return TXMLTagPtr(this);
}

void TXMLTag::Release()
{
    int count = refCount_.load();
    while (count > 0) {
        // On failure compare_exchange_weak reloads `count`, so the loop retries with the current
        // value and deletes only once the count is seen at 0.
        if (refCount_.compare_exchange_weak(count, count - 1))
            return;
    }
    delete this;
}

TXMLTagPtr MakeMessageEvent(const TXMLTag& message, const QString& event)
{
    TXMLTagPtr result = TXMLTag::Create(QStringLiteral("message"));
    // The reply swaps "to" and "from" of the message; an absent attribute is still set, with an
    // empty value.
    result->SetAttribute(QStringLiteral("to"), message.GetAttribute(u"from"));
    result->SetAttribute(QStringLiteral("from"), message.GetAttribute(u"to"));
    TXMLTag* x = result->AddChildNS(QStringLiteral("x"), QStringLiteral("jabber:x:event"));
    x->AddTextChild(QStringLiteral("id"), message.GetAttribute(u"id"));
    // The event is an empty child named by `event` next to the copied "id" child.
    x->AddChild(event);
    return result;
}

}  // namespace zeph
