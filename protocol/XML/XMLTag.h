// The element tree in which every stanza and every stored XML document lives.
#pragma once

#include "XML/TextHelpers.h"

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace zeph {

class TXMLTag;
class TXPLite;

class TXMLNode {
public:
    static constexpr quint8 kPlainNode = 0;
    static constexpr quint8 kElementNode = 1;
    static constexpr quint8 kTextNode = 3;

    TXMLNode() = default;
    TXMLNode(const TXMLNode&) = delete;
    TXMLNode& operator=(const TXMLNode&) = delete;
    virtual ~TXMLNode() = default;

    // The node written as XML text.
    virtual QString AsXML() const;
    // Appends the XML text to `out`; writing a tree this way avoids one
    // temporary string per node.
    virtual void WriteXML(QString& out) const;

    bool IsElement() const { return NodeKind == kElementNode; }

    QString Name;
    quint8 NodeKind = kPlainNode;

protected:
    explicit TXMLNode(quint8 kind, const QString& name) : Name(name), NodeKind(kind) {}
};

// A text node: "#TEXT" for plain text, "#CDATA" for a CDATA section.
class TXMLCData final : public TXMLNode {
public:
    TXMLCData();
    explicit TXMLCData(const QString& text);

    // A "#TEXT" node holding exactly `text`, even when it mentions the CDATA
    // marker: received and copied text must never turn into markup.
    static std::unique_ptr<TXMLCData> Plain(const QString& text);

    const QString& Text() const { return text_; }
    void SetText(const QString& text);
    QString AsXML() const override;
    void WriteXML(QString& out) const override;

private:
    QString text_;
};

struct TAttr {
    QString Name;
    QString Value;
};

// Attributes kept sorted by name, comparing UTF-16 code units.
class TAttrList {
public:
    int Count() const { return int(items_.size()); }
    const TAttr& Item(int index) const { return items_[size_t(index)]; }
    const TAttr* Find(QStringView name) const;
    // A literal's length is known here; the view's constructor would count it.
    template <size_t N>
    const TAttr* Find(const char16_t (&name)[N]) const
    {
        return Find(QStringView(name, qsizetype(N - 1)));
    }
    void Set(const QString& name, QString value);
    // Replaces the list by `attributes`, sorted once; of a repeated name the
    // last value stays, as with Set one by one.
    void Assign(std::vector<TAttr>& attributes);
    void Reserve(int count) { items_.reserve(size_t(count)); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<TAttr> items_;
};

// Non-owning list of elements returned by queries.
class TXMLTagList {
public:
    int Count() const { return int(items_.size()); }
    // nil for an index outside 0..Count-1
    TXMLTag* Items(int index) const;
    void Add(TXMLTag* tag) { items_.push_back(tag); }
    bool IsEmpty() const { return items_.empty(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<TXMLTag*> items_;
};

// Deleter of a holder of a free-standing element: the last holder frees it.
struct TXMLTagReleaser {
    void operator()(TXMLTag* tag) const noexcept;
};
using TXMLTagPtr = std::unique_ptr<TXMLTag, TXMLTagReleaser>;

class TXMLTag final : public TXMLNode {
public:
    TXMLTag();
    explicit TXMLTag(const QString& name);
    TXMLTag(const QString& name, const QString& text);
    ~TXMLTag() override;

    // Free-standing elements, held through the releasing holder.
    static TXMLTagPtr Create(const QString& name = QString());
    static TXMLTagPtr Create(const QString& name, const QString& text);
    // Deep copy: names, attributes and text; no RawXML, no Parent.
    static TXMLTagPtr Create(const TXMLTag& source);
    void CopyFrom(const TXMLTag& source);

    // Building
    TXMLTag* AddChild(const QString& name);
    TXMLTag* AddChildNS(const QString& name, const QString& ns);
    TXMLTag* AddTextChild(const QString& name, const QString& text);
    TXMLNode* AdoptChild(std::unique_ptr<TXMLNode> node);
    TXMLTag* AdoptChild(TXMLTagPtr element);
    TXMLCData* AddText(const QString& text);
    TXMLCData* AddPlainText(const QString& text);
    void AppendRawXML(const QString& text) { rawXML_ += text; }
    void RemoveChild(const TXMLNode* node);
    void RemoveChildElements();
    void ClearTexts();
    void SetAttribute(const QString& name, QString value) { attrs_.Set(name, std::move(value)); }
    QString GetAttribute(QStringView name) const;
    template <size_t N>
    QString GetAttribute(const char16_t (&name)[N]) const
    {
        return GetAttribute(QStringView(name, qsizetype(N - 1)));
    }
    void ReserveAttributes(int count) { attrs_.Reserve(count); }
    // All attributes at once (the parser's way); `attributes` is left empty.
    void AssignAttributes(std::vector<TAttr>& attributes) { attrs_.Assign(attributes); }

    // Queries
    int NodeCount() const { return int(children_.size()); }
    TXMLNode* Nodes(int index) const
    {
        return index >= 0 && index < NodeCount() ? children_[size_t(index)].get() : nullptr;
    }
    TXMLTagList ChildElements() const;
    TXMLTagList ChildrenNamed(const QString& name) const;
    TXMLTag* FirstChild(const QString& name) const;
    bool HasChild(const QString& name) const { return FirstChild(name) != nullptr; }
    QString ChildText(const QString& name) const;
    TXMLTagList FindDescendants(const QString& name, bool firstOnly) const;
    QString Text() const;
    TXMLTagList Select(const QString& expression) const;
    TXMLTagList Select(const TXPLite& expression) const;
    TXMLTag* SelectFirst(const QString& expression) const;
    TXMLTag* SelectFirst(const TXPLite& expression) const;
    QString SelectText(const QString& path) const;
    QString ElementNamespace(bool childrenOnly = false) const;

    const TAttrList& Attributes() const { return attrs_; }
    const QString& RawXML() const { return rawXML_; }
    TXMLTag* Parent() const { return parent_; }

    QString AsXML() const override;
    void WriteXML(QString& out) const override;

    // Sharing across holders and threads. AddRef returns a further holder;
    // the element is freed when the last holder lets go. Only free-standing
    // elements are shared: a child belongs to its parent.
    TXMLTagPtr AddRef();
    void Release();
    int RefCount() const { return refCount_.load(); }

private:
    TXMLTag* appendChild(const QString& name);
    void writeStart(QString& out) const;
    void writeEnd(QString& out) const;

    TAttrList attrs_;
    std::vector<std::unique_ptr<TXMLNode>> children_;
    mutable QString nsCache_;
    QString rawXML_;
    // Counts holders beyond the first. An atomic count gives the same
    // guarantees as a lock around the counter, without creating one.
    std::atomic<int> refCount_{0};
    TXMLTag* parent_ = nullptr;
};

// A new "message" element answering `message` with the given event
// ("composing", "delivered", ...); the caller owns the result.
TXMLTagPtr MakeMessageEvent(const TXMLTag& message, const QString& event);

}  // namespace zeph
