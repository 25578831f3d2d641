/*
 * Routes named events to listeners held by signals; each signal owns its listeners together with a
 * filter for each. TSignalDispatcher owns the signals, picks the ones an event goes to by name
 * prefix, and keeps an id table so a listener can be removed by the number returned when it was
 * registered. Changes to a signal's listener list during one of its deliveries (InvokeDepth above
 * zero) are queued in pending_ and applied when the outermost delivery ends, so indices into
 * entries_ stay valid throughout. The packet signals form a chain in which "/filter", "/pre",
 * "/packet" and "/post" each forward a packet no listener took to the next name, ending at
 * "/unhandled".
 */
#include "Events/Signals.h"

#include "XML/TextHelpers.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>

Q_LOGGING_CATEGORY(lcSignals, "zeph.signals")

namespace zeph {

namespace {

// Every listener of every kind takes its id from this one counter.
std::atomic<int> nextListenerId{0};

// The event name every packet listener receives in place of the name that was fired.
const QString kXml = QStringLiteral("xml");

}  // namespace

QString PrepareEventName(const QString& event) { return AsciiLower(TrimCtl(event)); }

QString ClassNameOf(const std::type_info& type)
{
    int status = 0;
    // Itanium ABI demangling; on failure status is non-zero and the mangled name is kept. The
    // result is allocated with malloc, hence free, which also accepts the null returned on
    // failure.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    // Templates aside, keep only the last component of a qualified name.
    if (!name.contains(u'<')) {
        const qsizetype colon = name.lastIndexOf(QStringLiteral("::"));
        if (colon >= 0)
            name = name.mid(colon + 2);
    }
    return name;
}

TSignalListener::TSignalListener(const QString& className, const QString& methodName)
    : ListenerID(nextListenerId.fetch_add(1)), ClassNameText(className), MethodNameText(methodName)
{
}

// ---- TSignal --------------------------------------------------------------

TSignal::TSignal(const QString& name) : Name(name) {}

TSignal::~TSignal() = default;

bool TSignal::Contains(const TSignalListener* listener) const
{
    for (const Entry& e : entries_)
        if (e.Listener.get() == listener)
            return true;
    return false;
}

bool TSignal::Attach(const QString& filter, std::unique_ptr<TSignalListener> listener)
{
    TSignalListener* raw = listener.get();
    if (InvokeDepth > 0) {
        pending_.push_back(Change{Change::Add, filter, std::move(listener), raw});
        // Entered now so that the listener can be removed by id before the
        // queued addition takes effect (the addition is then cancelled).
        if (Dispatcher)
            Dispatcher->enterId(this, raw);
        return false;
    }
    // Every change to the list bumps revision_, which invalidates both the passing_ cache and the
    // packet index.
    entries_.push_back(Entry{filter, std::move(listener)});
    ++revision_;
    if (Dispatcher)
        Dispatcher->enterId(this, raw);
    return true;
}

bool TSignal::cancelPendingAdd(TSignalListener* listener)
{
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->Operation == Change::Add && it->Listener == listener) {
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

bool TSignal::Detach(TSignalListener* listener)
{
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [listener](const Entry& e) { return e.Listener.get() == listener; });
    // A listener not yet in entries_ may still wait in pending_ as an addition; removing it means
    // cancelling that addition.
    if (it == entries_.end())
        return cancelPendingAdd(listener);
    if (InvokeDepth > 0) {
        // The removal is queued and the entry stays where it is, so the indices used by the
        // running loop stay valid.
        pending_.push_back(Change{Change::Remove, QString(), nullptr, listener});
        return false;
    }
    entries_.erase(it);
    ++revision_;
    return true;
}

void TSignal::ApplyPendingChanges()
{
    // endDelivery calls this only at depth 0, so Attach and Detach apply each change at once
    // instead of queuing it again, in the order the changes were made.
    while (!pending_.empty()) {
        Change change = std::move(pending_.front());
        pending_.pop_front();
        if (change.Operation == Change::Add)
            Attach(change.Filter, std::move(change.Added));
        else
            Detach(change.Listener);
    }
}

void TSignal::endDelivery()
{
    --InvokeDepth;
    // Only the end of the outermost delivery applies the queued changes.
    if (InvokeDepth == 0 && !pending_.empty())
        ApplyPendingChanges();
}

void TSignal::reportFailure(const TSignalListener& listener, const QString& event, TXMLTag* element,
                            const QString& message)
{
    QStringList lines{
        QStringLiteral("Exception: ") + message,
        QStringLiteral("Signal Class: ") + ClassName(),
        QStringLiteral("Event: ") + event,
        QStringLiteral("Listener Classname: ") + listener.ClassNameText,
        QStringLiteral("Listener Methodname: ") + listener.MethodNameText,
    };
    if (element)
        lines << QStringLiteral("XML Packet: ") + element->AsXML();
    // Failures are reported only through the dispatcher; a signal without one drops the report.
    if (Dispatcher)
        Dispatcher->report(lines);
}

const std::vector<size_t>& TSignal::passing(const QString& event)
{
    // The per-event cache of matching entry indices holds for one revision_; any attach or detach
    // empties it at the next lookup.
    if (passingRevision_ != revision_) {
        passing_.Clear();
        passingRevision_ = revision_;
    }
    return passing_.Get(event, [this](const QString& lowered) {
        std::vector<size_t> entries;
        for (size_t i = 0; i < entries_.size(); ++i) {
            const QString& filter = entries_[i].Filter;
            // An empty filter passes every event; otherwise the filter must occur anywhere in the
            // event name handed to the builder, e.g. "/item" passes "/roster/item".
            if (filter.isEmpty() || lowered.contains(filter))
                entries.push_back(i);
        }
        return entries;
    });
}

void TSignal::Fire(const QString& event, TXMLTag* element)
{
    fireFiltered(event, element, [&](TSignalListener& l) {
        // Plain listeners receive the event and element as fired.
        if (l.Callback)
            l.Callback(event, element);
    });
}

// ---- TPacketSignal --------------------------------------------------------

TPacketSignal::TPacketSignal(const QString& name, const QString& forwardEvent)
    : TSignal(name), ForwardEvent(forwardEvent)
{
}

namespace {

// The one element name a packet listener can take, or nil when it may take
// packets of any name.
const QString* onlyName(const TSignalListener* listener)
{
    if (!listener)
        return nullptr;
    // Relies on every listener of a packet signal being a TPacketListener, which is what
    // RegisterHandler creates for packet signals.
    const auto& steps = static_cast<const TPacketListener*>(listener)->Expression.Steps();
    // A recursive or wildcard first step can match an element of any name, so such a listener
    // belongs in every list.
    if (steps.empty() || steps[0].Recursive || steps[0].Name == u"*")
        return nullptr;
    return &steps[0].Name;
}

}  // namespace

// Builds, for each fixed first-step name, the entries a packet of that name can match: the
// listeners for that name plus every any-name listener, in entries_ order, so the delivery order
// is unchanged. E.g. entries [A "message", B any, C "iq"] give message [0,1], iq [1,2] and
// anyName_ [1].
void TPacketSignal::reindex()
{
    byName_.clear();
    anyName_.clear();
    // The names first, so that every list gets the listeners for any name
    // in their place.
    for (const Entry& e : entries_) {
        const QString* name = onlyName(e.Listener.get());
        if (name && std::none_of(byName_.begin(), byName_.end(), [&](const NameIndex& n) { return n.Name == *name; }))
            byName_.push_back(NameIndex{*name, {}});
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        const QString* name = onlyName(entries_[i].Listener.get());
        if (!name)
            anyName_.push_back(i);
        for (NameIndex& n : byName_)
            if (!name || n.Name == *name)
                n.Entries.push_back(i);
    }
    indexed_ = revision_;
}

const std::vector<size_t>& TPacketSignal::candidates(const TXMLTag& packet) const
{
    // A packet whose name has no list meets only the any-name listeners.
    for (const NameIndex& n : byName_)
        if (SameText(n.Name, packet.Name))
            return n.Entries;
    return anyName_;
}

void TPacketSignal::Fire(const QString& event, TXMLTag* packet)
{
    // The list does not change during a delivery (changes wait for its
    // end), so an index built before the outermost one holds throughout.
    if (indexed_ != revision_ && InvokeDepth == 0)
        reindex();
    // Without a packet there is no name to look up, and with a stale index there is nothing to
    // trust, so every entry is scanned.
    const bool indexed = indexed_ == revision_ && packet;
    const std::vector<size_t>* chosen = indexed ? &candidates(*packet) : nullptr;
    // count is fixed before the loop; entries_ cannot grow during the delivery, as additions are
    // queued.
    const size_t count = chosen ? chosen->size() : entries_.size();
    beginDelivery();
    bool taken = false;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = chosen ? (*chosen)[k] : k;
        auto* listener = static_cast<TPacketListener*>(entries_[i].Listener.get());
        if (!listener)
            continue;
        // A packet must match the compiled expression and the optional guard; a null packet
        // reaches only listeners whose expression has no steps.
        const bool matches = packet ? listener->Expression.Matches(*packet) &&
                                          (!listener->Accepts || listener->Accepts(*packet))
                                    : listener->Expression.Steps().empty();
        if (!matches)
            continue;
        // A true result from invoke marks the packet as taken.
        if (invoke(*listener, event, packet, [&] {
                if (listener->Callback)
                    listener->Callback(kXml, packet);
            }))
            taken = true;
    }
    // The loop is over, so this signal's depth is lowered while the packet is forwarded: changes
    // to this signal made by later stages apply at once. It is raised again so that the decrement
    // in endDelivery still balances.
    --InvokeDepth;
    // Forwarding happens only when no listener took the packet, under the next stage's name; e.g.
    // a packet left untaken at "/pre" is delivered as "/packet", and so on down to "/unhandled".
    if (!taken && !ForwardEvent.isEmpty() && Dispatcher)
        Dispatcher->Deliver(ForwardEvent, packet);
    ++InvokeDepth;
    endDelivery();
}

// ---- TStringSignal --------------------------------------------------------

void TStringSignal::Fire(const QString& event, TXMLTag*) { FireText(event, QString()); }

void TStringSignal::FireText(const QString& event, const QString& text)
{
    beginDelivery();
    // The filter is not consulted here: each listener in entries_ is called with the text and no
    // element.
    for (size_t i = 0; i < entries_.size(); ++i) {
        auto* listener = static_cast<TStringListener*>(entries_[i].Listener.get());
        if (!listener)
            continue;
        invoke(*listener, event, nullptr, [&] {
            if (listener->TypedCallback)
                listener->TypedCallback(event, nullptr, text);
        });
    }
    endDelivery();
}

// ---- TRosterSignal, TPresenceSignal ---------------------------------------

void TRosterSignal::Fire(const QString& event, TXMLTag* element) { FireRoster(event, element, nullptr); }

void TRosterSignal::FireRoster(const QString& event, TXMLTag* element, TJabberRosterItem* item)
{
    fireTyped<TRosterListener>(event, element, item);
}

void TPresenceSignal::Fire(const QString& event, TXMLTag* element) { FirePresence(event, element, nullptr); }

void TPresenceSignal::FirePresence(const QString& event, TXMLTag* element, TJabberPres* pres)
{
    fireTyped<TPresenceListener>(event, element, pres);
}

// ---- TSignalDispatcher ----------------------------------------------------

TSignalDispatcher::TSignalDispatcher() = default;

TSignalDispatcher::~TSignalDispatcher()
{
    // ids_ is emptied before signals_, so the table never holds pointers to listeners that are
    // already destroyed.
    ids_.clear();
    signals_.clear();
}

void TSignalDispatcher::InstallStandardSignals()
{
    // The second argument names the stage a packet that was not taken goes to next; "/log" and
    // "/windows" forward nothing.
    InstallSignal(std::make_unique<TPacketSignal>(QStringLiteral("/log"), QString()));
    InstallSignal(std::make_unique<TPacketSignal>(QStringLiteral("/filter"), QStringLiteral("/pre")));
    InstallSignal(std::make_unique<TPacketSignal>(QStringLiteral("/pre"), QStringLiteral("/packet")));
    InstallSignal(std::make_unique<TPacketSignal>(QStringLiteral("/packet"), QStringLiteral("/post")));
    InstallSignal(std::make_unique<TPacketSignal>(QStringLiteral("/post"), QStringLiteral("/unhandled")));
    InstallSignal(std::make_unique<TBasicSignal>(QStringLiteral("/unhandled")));
    InstallSignal(std::make_unique<TBasicSignal>(QStringLiteral("/session")));
    InstallSignal(std::make_unique<TRosterSignal>(QStringLiteral("/roster")));
    InstallSignal(std::make_unique<TPresenceSignal>(QStringLiteral("/presence")));
    InstallSignal(std::make_unique<TStringSignal>(QStringLiteral("/data")));
    InstallSignal(std::make_unique<TPacketSignal>(QStringLiteral("/windows"), QString()));
}

void TSignalDispatcher::InstallSignal(std::unique_ptr<TSignal> signal)
{
    signal->Dispatcher = this;
    signals_.push_back(std::move(signal));
    // Installing drops the cached routes, since the new signal may match events that were routed
    // before.
    routes_.Clear();
}

TSignal* TSignalDispatcher::FindSignal(const QString& name) const
{
    for (const auto& s : signals_)
        if (AsciiEqualsNoCase(s->Name, name))
            return s.get();
    return nullptr;
}

TPacketSignal* TSignalDispatcher::PacketSignal(const QString& name) const
{
    for (const auto& s : signals_)
        if (s->Name == name)
            return dynamic_cast<TPacketSignal*>(s.get());
    return nullptr;
}

TStringSignal* TSignalDispatcher::DataSignal() const
{
    return dynamic_cast<TStringSignal*>(FindSignal(QStringLiteral("/data")));
}

TRosterSignal* TSignalDispatcher::RosterSignal() const
{
    return dynamic_cast<TRosterSignal*>(FindSignal(QStringLiteral("/roster")));
}

TPresenceSignal* TSignalDispatcher::PresenceSignal() const
{
    return dynamic_cast<TPresenceSignal*>(FindSignal(QStringLiteral("/presence")));
}

int TSignalDispatcher::attach(TSignal* signal, const QString& filter, std::unique_ptr<TSignalListener> listener)
{
    // The id is read before the listener moves and is returned even when Attach only queued it.
    const int id = listener->ListenerID;
    signal->Attach(filter, std::move(listener));
    return id;
}

int TSignalDispatcher::RegisterHandler(const QString& pattern, const TSignalMethod& method, TPacketGuard accepts)
{
    // The signal name is the pattern up to its second "/": "/packet/presence[@type=\"subscribe\"]"
    // selects "/packet", and "/presence[...]" is compiled as the expression. A pattern without a
    // second "/" is taken whole as the name.
    const qsizetype second = pattern.indexOf(u'/', 1);
    const QString signalName = second < 0 ? pattern : pattern.left(second);

    // The listener must be of the kind the signal calls, whatever the case
    // of the name or the level ("/windows" takes packets too).
    TSignal* signal = FindSignal(signalName);
    // A pattern naming no installed signal gets -1.
    if (!signal)
        return -1;
    if (dynamic_cast<TPacketSignal*>(signal)) {
        auto listener = std::make_unique<TPacketListener>(method.ClassName, method.MethodName);
        listener->Callback = method.Call;
        listener->Expression.Compile(pattern.mid(signalName.size()));
        listener->Accepts = std::move(accepts);
        // The whole pattern is also stored as the entry's filter.
        return attach(signal, pattern, std::move(listener));
    }
    // Typed signals give a plain method the event and element only.
    const auto plain = [call = method.Call](const QString& event, TXMLTag* element, const auto&) {
        if (call)
            call(event, element);
    };
    if (dynamic_cast<TStringSignal*>(signal))
        return attachTyped<TStringListener>(signal, pattern, TDataMethod{plain, method.ClassName, method.MethodName});
    if (dynamic_cast<TRosterSignal*>(signal))
        return attachTyped<TRosterListener>(signal, pattern,
                                            TRosterMethod{plain, method.ClassName, method.MethodName});
    if (dynamic_cast<TPresenceSignal*>(signal))
        return attachTyped<TPresenceListener>(signal, pattern,
                                              TPresenceMethod{plain, method.ClassName, method.MethodName});
    // Any other signal, such as "/session", gets a plain listener.
    auto listener = std::make_unique<TSignalListener>(method.ClassName, method.MethodName);
    listener->Callback = method.Call;
    return attach(signal, pattern, std::move(listener));
}

template <class Listener, class Method>
int TSignalDispatcher::attachTyped(TSignal* signal, const QString& filter, const Method& method)
{
    // Null when the typed signal is not installed, which gives -1.
    if (!signal)
        return -1;
    auto listener = std::make_unique<Listener>(method.ClassName, method.MethodName);
    listener->TypedCallback = method.Call;
    return attach(signal, filter, std::move(listener));
}

int TSignalDispatcher::RegisterDataHandler(const TDataMethod& method)
{
    return attachTyped<TStringListener>(DataSignal(), QString(), method);
}

int TSignalDispatcher::RegisterRosterHandler(const QString& filter, const TRosterMethod& method)
{
    return attachTyped<TRosterListener>(RosterSignal(), filter, method);
}

int TSignalDispatcher::RegisterPresenceHandler(const QString& filter, const TPresenceMethod& method)
{
    return attachTyped<TPresenceListener>(PresenceSignal(), filter, method);
}

void TSignalDispatcher::enterId(TSignal* signal, TSignalListener* listener)
{
    // Entering an id again overwrites its earlier record.
    ids_[listener->ListenerID] = TListenerInfo{listener->ListenerID, signal, listener};
}

void TSignalDispatcher::Detach(int id)
{
    // Negative ids, such as the -1 of a failed registration, are ignored, and so are unknown or
    // already removed ids.
    if (id < 0)
        return;
    auto it = ids_.find(id);
    if (it == ids_.end())
        return;
    // The record is copied before erase, so its pointers are still at hand after the entry is
    // gone.
    const TListenerInfo info = it->second;
    ids_.erase(it);
    info.Signal->Detach(info.Listener);
}

const std::vector<TSignal*>& TSignalDispatcher::route(const QString& event)
{
    return routes_.Get(event, [this](const QString& lowered) {
        // From the last installed signal to the first; several may match,
        // as "/pre" is a prefix of "/presence/online".
        std::vector<TSignal*> found;
        // Every signal whose name starts the event is kept, the last installed first; with the
        // standard signals "/presence/online" goes to "/presence" and then to "/pre".
        for (size_t i = signals_.size(); i-- > 0;)
            if (AsciiStartsWithNoCase(lowered, signals_[i]->Name))
                found.push_back(signals_[i].get());
        return found;
    });
}

void TSignalDispatcher::Deliver(const QString& event, TXMLTag* element)
{
    // A listener may deliver other events, which may change the kept
    // routes: this delivery goes on with its own copy.
    for (TSignal* signal : TDeliveryCopy<TSignal*>(route(event)))
        signal->Fire(event, element);
}

void TSignalDispatcher::report(const QStringList& lines)
{
    // An error handler that throws is caught and logged, so a report never carries an exception
    // out of a delivery.
    if (OnListenerException) {
        try {
            OnListenerException(lines);
        } catch (...) {
            qCWarning(lcSignals) << "error handler failed while reporting:" << lines;
        }
    }
}

}  // namespace zeph
