// The named-event dispatcher through which every packet and every session
// event reaches its listeners.
#pragma once

#include "XML/TextHelpers.h"
#include "XML/XMLTag.h"
#include "XML/XPLite.h"

#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace zeph {

class TJabberRosterItem;
class TJabberPres;
class TSignalDispatcher;

using TSignalCallback = std::function<void(const QString& event, TXMLTag* element)>;
using TDataCallback = std::function<void(const QString& event, TXMLTag* element, const QString& text)>;
using TRosterCallback = std::function<void(const QString& event, TXMLTag* element, TJabberRosterItem* item)>;
using TPresenceCallback = std::function<void(const QString& event, TXMLTag* element, TJabberPres* pres)>;
// A packet listener's second look after its expression matched: false lets
// the packet pass as if the expression had not matched. Must not throw.
using TPacketGuard = std::function<bool(const TXMLTag& packet)>;

// An event name as filters and signal names are matched against it:
// without surrounding control characters, A to Z lower-cased.
QString PrepareEventName(const QString& event);

// The class name of an object as error reports show it: without namespaces.
QString ClassNameOf(const std::type_info& type);

// A callback together with the names error reports give for it.
template <class Callback>
struct TMethod {
    Callback Call;
    QString ClassName;
    QString MethodName;
};

// Binds a member function and records the object's class and the method's
// name for error reports. Use through ZEPH_METHOD(object, Method).
template <class Obj, class Base, class Ret, class... Args>
TMethod<std::function<void(Args...)>> MakeMethod(Obj* object, Ret (Base::*fn)(Args...), const char* name)
{
    static_assert(std::is_base_of_v<Base, Obj>);
    return {[object, fn](Args... args) { (object->*fn)(std::forward<Args>(args)...); },
            ClassNameOf(typeid(*object)), QString::fromLatin1(name)};
}

#define ZEPH_METHOD(object, Method) \
    ::zeph::MakeMethod(object, &std::remove_pointer_t<decltype(object)>::Method, #Method)

using TSignalMethod = TMethod<TSignalCallback>;
using TDataMethod = TMethod<TDataCallback>;
using TRosterMethod = TMethod<TRosterCallback>;
using TPresenceMethod = TMethod<TPresenceCallback>;

class TSignalListener {
public:
    explicit TSignalListener(const QString& className = QString(), const QString& methodName = QString());
    virtual ~TSignalListener() = default;

    int ListenerID;
    QString ClassNameText;
    QString MethodNameText;
    TSignalCallback Callback;
};

class TPacketListener : public TSignalListener {
public:
    using TSignalListener::TSignalListener;
    TXPLite Expression;
    TPacketGuard Accepts;  // empty: the expression alone decides
};

// A listener whose callback takes a further argument: the stream text, the
// roster item or the presence record.
template <class CallbackType>
class TTypedListener : public TSignalListener {
public:
    using TSignalListener::TSignalListener;
    CallbackType TypedCallback;
};

using TStringListener = TTypedListener<TDataCallback>;
using TRosterListener = TTypedListener<TRosterCallback>;
using TPresenceListener = TTypedListener<TPresenceCallback>;

// A kept list may be replaced by what its own delivery sets off: a delivery
// walks a copy. Most lists hold one item, which needs no copying loop.
template <class T>
class TDeliveryCopy {
public:
    explicit TDeliveryCopy(const std::vector<T>& from) : count_(from.size())
    {
        if (count_ == 1)
            one_ = from.front();
        else
            many_.append(from.data(), qsizetype(count_));
    }
    const T* begin() const { return count_ == 1 ? &one_ : many_.data(); }
    const T* end() const { return begin() + count_; }

private:
    size_t count_;
    T one_{};
    QVarLengthArray<T, 16> many_;
};

// What was worked out for each of the last few event names delivered, the
// oldest replaced first: every packet passes the same few names.
template <class Value, size_t Size>
class TEventMemo {
public:
    // `make` works the value out from the trimmed, lower-cased event name.
    template <class Make>
    const Value& Get(const QString& event, Make&& make)
    {
        for (const Kept& k : kept_)
            if (SameText(k.Event, event))
                return k.Result;
        Kept made{event, make(PrepareEventName(event))};
        if (kept_.size() < Size) {
            kept_.push_back(std::move(made));
            return kept_.back().Result;
        }
        Kept& slot = kept_[next_];
        next_ = (next_ + 1) % Size;
        slot = std::move(made);
        return slot.Result;
    }
    void Clear()
    {
        kept_.clear();
        next_ = 0;
    }

private:
    struct Kept {
        QString Event;
        Value Result;
    };
    std::vector<Kept> kept_;
    size_t next_ = 0;
};

class TSignal {
public:
    explicit TSignal(const QString& name);
    virtual ~TSignal();
    TSignal(const TSignal&) = delete;
    TSignal& operator=(const TSignal&) = delete;

    virtual QString ClassName() const = 0;

    // Adds at once (true) or, during a delivery of this signal, queues the
    // addition until the outermost delivery ends (false).
    virtual bool Attach(const QString& filter, std::unique_ptr<TSignalListener> listener);
    // Removes and frees at once (true) or queues the removal (false); a
    // queued removal leaves the listener callable in the delivery under way.
    bool Detach(TSignalListener* listener);
    virtual void Fire(const QString& event, TXMLTag* element);
    void ApplyPendingChanges();

    int Count() const { return int(entries_.size()); }
    // Read access for diagnostics (the error log's dispatcher dump); nil and
    // empty outside 0 .. Count() - 1.
    const TSignalListener* Listener(int index) const
    {
        return index >= 0 && index < Count() ? entries_[size_t(index)].Listener.get() : nullptr;
    }
    QString Filter(int index) const
    {
        return index >= 0 && index < Count() ? entries_[size_t(index)].Filter : QString();
    }
    bool Contains(const TSignalListener* listener) const;

    QString Name;
    TSignalDispatcher* Dispatcher = nullptr;
    int InvokeDepth = 0;

protected:
    struct Entry {
        QString Filter;
        std::unique_ptr<TSignalListener> Listener;
    };

    // Runs one listener call; an exception is reported and swallowed.
    // Returns whether the call returned normally. A template, as every
    // packet makes several such calls.
    template <class Call>
    bool invoke(const TSignalListener& listener, const QString& event, TXMLTag* element, Call&& call)
    {
        try {
            call();
            return true;
        } catch (const std::exception& e) {
            reportFailure(listener, event, element, QString::fromLocal8Bit(e.what()));
        } catch (...) {
            reportFailure(listener, event, element, QStringLiteral("unknown exception"));
        }
        return false;
    }
    void reportFailure(const TSignalListener& listener, const QString& event, TXMLTag* element,
                       const QString& message);
    // Calls `call` for each listener whose filter occurs in the trimmed,
    // lower-cased event name (or whose filter is empty), counting the
    // delivery depth and applying queued changes at the end.
    template <class Call>
    void fireFiltered(const QString& event, TXMLTag* element, Call&& call)
    {
        // A listener may fire other events here, which may replace the kept
        // lists; the list itself stays put until the delivery ends.
        const TDeliveryCopy<size_t> chosen(passing(event));
        beginDelivery();
        for (const size_t i : chosen) {
            Entry& entry = entries_[i];
            if (!entry.Listener)
                continue;
            TSignalListener& listener = *entry.Listener;
            invoke(listener, event, element, [&] { call(listener); });
        }
        endDelivery();
    }
    // Calls every typed listener that the event's name lets through.
    template <class Listener, class Extra>
    void fireTyped(const QString& event, TXMLTag* element, Extra extra)
    {
        fireFiltered(event, element, [&](TSignalListener& l) {
            auto& listener = static_cast<Listener&>(l);
            if (listener.TypedCallback)
                listener.TypedCallback(event, element, extra);
        });
    }
    void beginDelivery() { ++InvokeDepth; }
    void endDelivery();

    std::vector<Entry> entries_;
    // Counts the changes of entries_, for indexes built over it.
    quint64 revision_ = 0;

    // The entries whose filter lets an event through (kept for the last few
    // event names while the list stays the same).
    const std::vector<size_t>& passing(const QString& event);

private:
    TEventMemo<std::vector<size_t>, 8> passing_;
    quint64 passingRevision_ = 0;

    struct Change {
        enum Op { Add, Remove } Operation;
        QString Filter;
        std::unique_ptr<TSignalListener> Added;
        TSignalListener* Listener;
    };
    std::deque<Change> pending_;

    friend class TSignalDispatcher;
    bool cancelPendingAdd(TSignalListener* listener);
};

class TBasicSignal : public TSignal {
public:
    using TSignal::TSignal;
    QString ClassName() const override { return QStringLiteral("TBasicSignal"); }
};

class TPacketSignal : public TSignal {
public:
    TPacketSignal(const QString& name, const QString& forwardEvent);
    QString ClassName() const override { return QStringLiteral("TPacketSignal"); }
    void Fire(const QString& event, TXMLTag* packet) override;

    QString ForwardEvent;

private:
    // Most expressions start with the packet's own name ("/message/...").
    // The listeners a packet can reach are listed per name, in their order
    // of attachment, with those that may take any packet merged in; a
    // packet then meets only its own few listeners instead of every one.
    struct NameIndex {
        QString Name;
        std::vector<size_t> Entries;
    };
    void reindex();
    const std::vector<size_t>& candidates(const TXMLTag& packet) const;

    std::vector<NameIndex> byName_;
    std::vector<size_t> anyName_;
    quint64 indexed_ = ~quint64(0);
};

class TStringSignal : public TSignal {
public:
    using TSignal::TSignal;
    QString ClassName() const override { return QStringLiteral("TStringSignal"); }
    void Fire(const QString& event, TXMLTag* element) override;
    // Calls every data listener with (event, nil, text); filters are not consulted.
    void FireText(const QString& event, const QString& text);
};

class TRosterSignal : public TSignal {
public:
    using TSignal::TSignal;
    QString ClassName() const override { return QStringLiteral("TRosterSignal"); }
    void Fire(const QString& event, TXMLTag* element) override;
    void FireRoster(const QString& event, TXMLTag* element, TJabberRosterItem* item);
};

class TPresenceSignal : public TSignal {
public:
    using TSignal::TSignal;
    QString ClassName() const override { return QStringLiteral("TPresenceSignal"); }
    void Fire(const QString& event, TXMLTag* element) override;
    void FirePresence(const QString& event, TXMLTag* element, TJabberPres* pres);
};

struct TListenerInfo {
    int ListenerID = -1;
    TSignal* Signal = nullptr;
    TSignalListener* Listener = nullptr;
};

class TSignalDispatcher {
public:
    TSignalDispatcher();
    ~TSignalDispatcher();
    TSignalDispatcher(const TSignalDispatcher&) = delete;
    TSignalDispatcher& operator=(const TSignalDispatcher&) = delete;

    // The session's signal tree, in the order deliveries rely on.
    void InstallStandardSignals();
    void InstallSignal(std::unique_ptr<TSignal> signal);
    // Case-insensitive lookup by name; nil when absent.
    TSignal* FindSignal(const QString& name) const;
    TPacketSignal* PacketSignal(const QString& name) const;
    TStringSignal* DataSignal() const;
    TRosterSignal* RosterSignal() const;
    TPresenceSignal* PresenceSignal() const;

    // Routes a pattern to its signal: a packet level gets a packet listener
    // whose expression is the rest of the pattern, any other known signal a
    // plain listener filtered by the whole pattern. -1 for an unknown signal.
    // `accepts` narrows a packet listener beyond what an expression can say
    // (an exact address): a packet it refuses is not taken by the listener.
    int RegisterHandler(const QString& pattern, const TSignalMethod& method, TPacketGuard accepts = {});
    int RegisterDataHandler(const TDataMethod& method);
    int RegisterRosterHandler(const QString& filter, const TRosterMethod& method);
    int RegisterPresenceHandler(const QString& filter, const TPresenceMethod& method);

    void Deliver(const QString& event, TXMLTag* element);
    void Detach(int id);

    int SignalCount() const { return int(signals_.size()); }
    TSignal* Signals(int index) const { return signals_[size_t(index)].get(); }

    std::function<void(const QStringList& report)> OnListenerException;

private:
    friend class TSignal;
    int attach(TSignal* signal, const QString& filter, std::unique_ptr<TSignalListener> listener);
    template <class Listener, class Method>
    int attachTyped(TSignal* signal, const QString& filter, const Method& method);
    void enterId(TSignal* signal, TSignalListener* listener);
    void report(const QStringList& lines);

    // The signals an event reaches, last installed first.
    const std::vector<TSignal*>& route(const QString& event);

    std::vector<std::unique_ptr<TSignal>> signals_;
    std::unordered_map<int, TListenerInfo> ids_;
    TEventMemo<std::vector<TSignal*>, 16> routes_;
};

}  // namespace zeph
