/*
 * Lets the program grab key combinations for the whole X11 desktop and report their presses
 * through the Activated signal of TGlobalHotKeys. ParseHotKey turns preference text into a
 * THotKey. Register creates the xcb-backed TImpl on first use. TImpl maps the key to a keycode
 * through the server's keyboard mapping and grabs it on every root window under each Caps Lock and
 * Num Lock combination. Its native event filter then matches key presses against the stored grabs
 * and queues the signal. Without xcb compiled in, or under another Qt platform, Register only logs
 * once and returns false.
 */
#include "HotKeys.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <vector>

#if defined(ZEPH_HAVE_XCB) && QT_CONFIG(xcb)
// Defined only when the build has xcb and Qt was configured with it; all grab code below compiles
// only under this macro.
#define ZEPH_XCB_HOTKEYS 1
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>
#endif

Q_LOGGING_CATEGORY(lcHotKeys, "zeph.hotkeys")

namespace zeph {

THotKey ParseHotKey(const QString& text)
{
    THotKey hotKey;
    if (text.isEmpty())
        return hotKey;
    const QString upper = text.toUpper();
    // For "ctrl+shift+k", upper is "CTRL+SHIFT+K" and Key becomes 0x4B, which equals Qt::Key_K
    // because Qt's letter keys use the uppercase code.
    hotKey.Key = upper.back().unicode();
    if (upper.contains(QStringLiteral("CTRL")))
        hotKey.Modifiers |= Qt::ControlModifier;
    if (upper.contains(QStringLiteral("SHIFT")))
        hotKey.Modifiers |= Qt::ShiftModifier;
    if (upper.contains(QStringLiteral("ALT")))
        hotKey.Modifiers |= Qt::AltModifier;
    return hotKey;
}

#ifdef ZEPH_XCB_HOTKEYS

namespace {

constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;
constexpr xcb_keysym_t kF1Keysym = 0xffbe;

// Keysyms of Latin-1 characters equal their code points; a letter key
// carries the small letter in its first column, so both cases are tried.
std::vector<xcb_keysym_t> keysymsFor(quint32 key)
{
    // Function keys map by their offset from kF1Keysym, so Qt::Key_F3 gives kF1Keysym + 2.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return {xcb_keysym_t(kF1Keysym + (key - Qt::Key_F1))};
    // An uppercase letter yields two candidates: 'K' (0x4B) gives {0x4B, 0x6B}. Digits and
    // punctuation have no lower form and yield one.
    if (key >= 0x20 && key <= 0xff) {
        const QChar c{char16_t(key)};
        std::vector<xcb_keysym_t> syms{key};
        if (c.toLower() != c)
            syms.push_back(c.toLower().unicode());
        return syms;
    }
    // Other code points get the 0x01000000 prefix, so 0x263A becomes 0x0100263A. Values from
    // 0x110000 up, such as Qt::Key_Escape, give no candidates, and keycodeFor then returns 0.
    if (key < 0x110000)
        return {xcb_keysym_t(0x01000000 | key)};
    return {};
}

// Only Shift, Control, Alt (as Mod1) and Meta (as Mod4) are mapped; any other Qt modifier flag is
// dropped. Lock bits are added per grab from lockCombinations.
uint16_t xcbModifiers(Qt::KeyboardModifiers modifiers)
{
    uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

}  // namespace

// Passive grabs on the root windows; the server then sends the key presses
// to us, and Qt hands them to the native event filters before anything else.
class TGlobalHotKeys::TImpl : public QAbstractNativeEventFilter {
public:
    // Records the root of every screen so that grabs cover all of them. It looks up the Num Lock
    // modifier only here, so numLockMask_ stays fixed for this object's lifetime.
    TImpl(TGlobalHotKeys* owner, xcb_connection_t* connection) : owner_(owner), connection_(connection)
    {
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem; xcb_screen_next(&it))
            roots_.push_back(it.data->root);
        numLockMask_ = findNumLockMask();
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~TImpl() override
    {
        // The connection closes with the application; without one there is
        // nothing left to release.
        if (!QCoreApplication::instance())
            return;
        UngrabAll();
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool Grab(int id, const THotKey& key)
    {
        // Drops any earlier grab under this id first, so registering an id again replaces its key.
        // A failed grab therefore also leaves the id unregistered.
        Ungrab(id);
        const xcb_keycode_t keycode = keycodeFor(key.Key);
        if (keycode == 0) {
            qCWarning(lcHotKeys) << "no key on the keyboard produces" << Qt::Key(key.Key) << "for hot key" << id;
            return false;
        }
        const TGrab grab{id, keycode, xcbModifiers(key.Modifiers)};
        // With every combination of the lock keys, so the key works whether
        // Caps Lock or Num Lock is on.
        std::vector<xcb_void_cookie_t> cookies;
        // One checked request per root and lock combination, so one screen gives four requests.
        // All are sent before any is checked; the first xcb_request_check flushes them and waits
        // for the replies.
        for (xcb_window_t root : roots_)
            for (uint16_t locks : lockCombinations())
                cookies.push_back(xcb_grab_key_checked(connection_, 1, root, grab.Modifiers | locks, keycode,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        // One error, for instance another client holding that combination, fails the whole
        // registration.
        bool ok = true;
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
                ok = false;
                // Errors returned by xcb_request_check are heap-allocated and must be freed by the
                // caller.
                std::free(error);
            }
        }
        if (!ok) {
            qCWarning(lcHotKeys) << "hot key" << id << "is taken by another program:" << Qt::Key(key.Key)
                                 << key.Modifiers;
            // Also releases the combinations that did succeed, so no partial grab stays on the
            // server. The flush sends these unchecked requests at once.
            ungrab(grab);
            xcb_flush(connection_);
            return false;
        }
        grabs_.push_back(grab);
        return true;
    }

    void Ungrab(int id)
    {
        // Erases every entry with this id, not only the first one.
        for (auto it = grabs_.begin(); it != grabs_.end();) {
            if (it->Id == id) {
                ungrab(*it);
                it = grabs_.erase(it);
            } else {
                ++it;
            }
        }
        // xcb_ungrab_key is only buffered; without the flush the server would keep the grab until
        // some later request goes out.
        xcb_flush(connection_);
    }

    void UngrabAll()
    {
        for (const TGrab& grab : grabs_)
            ungrab(grab);
        grabs_.clear();
        xcb_flush(connection_);
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        // Only xcb events are inspected; with no grabs every event passes straight through.
        if (eventType != "xcb_generic_event_t" || grabs_.empty())
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The mask strips the high bit the server sets on events sent by another client, so such
        // presses match too.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
            return false;
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
        // Keeps the eight modifier bits, dropping mouse button bits, and removes Caps Lock and Num
        // Lock. For example, Ctrl+K with Caps Lock on arrives as Control|Lock and compares as
        // Control, like the stored grab.
        const uint16_t modifiers = press->state & 0xff & ~(XCB_MOD_MASK_LOCK | numLockMask_);
        for (const TGrab& grab : grabs_) {
            // The first matching grab wins. Returning true consumes the press, so Qt passes it to
            // no widget.
            if (grab.Keycode == press->detail && grab.Modifiers == modifiers) {
                // Queued: a slot may open a window or a nested event loop,
                // which must not happen inside Qt's event reading.
                const int id = grab.Id;
                // owner_ is the context object, so the queued call is dropped if TGlobalHotKeys is
                // destroyed before the event loop runs it.
                QMetaObject::invokeMethod(owner_, [owner = owner_, id] { Q_EMIT owner->Activated(id); },
                                          Qt::QueuedConnection);
                return true;
            }
        }
        return false;
    }

private:
    // One registration that succeeded everywhere: the caller's id, the keycode found for its key,
    // and the X modifier mask without lock bits.
    struct TGrab {
        int Id;
        xcb_keycode_t Keycode;
        uint16_t Modifiers;
    };

    std::vector<uint16_t> lockCombinations() const
    {
        // Grab and ungrab use this same list of four masks, so each TGrab always stands for the
        // same four server-side grabs per root.
        return {0, XCB_MOD_MASK_LOCK, numLockMask_, uint16_t(XCB_MOD_MASK_LOCK | numLockMask_)};
    }

    void ungrab(const TGrab& grab)
    {
        for (xcb_window_t root : roots_)
            for (uint16_t locks : lockCombinations())
                xcb_ungrab_key(connection_, grab.Keycode, root, grab.Modifiers | locks);
    }

    // Every keycode with its keysyms, looked up afresh: the layout may have
    // changed since the last registration.
    template <class Visit>
    void forEachKeysym(Visit visit) const
    {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        // Requests the mapping of all keycodes at once; for example, min 8 and max 255 give 248
        // keycodes.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, uint8_t(count)), nullptr);
        // With no reply the visitor is never called, so keycodeFor returns 0 and findNumLockMask
        // keeps its Mod2 guess.
        if (!reply)
            return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int perCode = reply->keysyms_per_keycode;
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
        bool stop = false;
        // Walks keycodes in ascending order and their columns left to right. The length bound
        // stops a short reply from being read past its end, and a visitor returning true ends both
        // loops.
        for (int i = 0; !stop && i < count && (i + 1) * perCode <= length; ++i)
            for (int column = 0; !stop && column < perCode; ++column)
                stop = visit(xcb_keycode_t(setup->min_keycode + i), syms[i * perCode + column]);
        std::free(reply);
    }

    xcb_keycode_t keycodeFor(quint32 key) const
    {
        const std::vector<xcb_keysym_t> wanted = keysymsFor(key);
        xcb_keycode_t found = 0;
        // The visit stops as soon as found is set, so the lowest keycode carrying any candidate
        // keysym is returned.
        forEachKeysym([&](xcb_keycode_t code, xcb_keysym_t sym) {
            for (xcb_keysym_t w : wanted)
                if (sym == w)
                    found = code;
            return found != 0;
        });
        return found;
    }

    // Num Lock sits on whichever modifier the layout put it; Mod2 on nearly
    // every system, which is the guess when the lookup fails.
    uint16_t findNumLockMask() const
    {
        xcb_keycode_t numLock = 0;
        forEachKeysym([&](xcb_keycode_t code, xcb_keysym_t sym) {
            if (sym == kNumLockKeysym)
                numLock = code;
            return numLock != 0;
        });
        uint16_t mask = XCB_MOD_MASK_2;
        if (numLock == 0)
            return mask;
        auto* reply =
            xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr);
        if (!reply)
            return mask;
        // The map holds eight rows (Shift, Lock, Control, Mod1 to Mod5) of keycodes_per_modifier
        // keycodes each, and the row index is the mask bit. Num Lock in row 4 gives 1 << 4, the
        // Mod2 mask. If several rows list it, the last one wins.
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int k = 0; k < perModifier; ++k)
                if (codes[modifier * perModifier + k] == numLock)
                    mask = uint16_t(1u << modifier);
        std::free(reply);
        return mask;
    }

    TGlobalHotKeys* owner_;
    xcb_connection_t* connection_;
    std::vector<xcb_window_t> roots_;
    uint16_t numLockMask_ = XCB_MOD_MASK_2;
    // At most one entry per id, because Grab removes the old entry before adding a new one.
    std::vector<TGrab> grabs_;
};

#else

// Without xcb, impl_ is never created; Register and UnregisterAll touch it only inside the xcb
// blocks.
class TGlobalHotKeys::TImpl {};

#endif

TGlobalHotKeys::TGlobalHotKeys(QObject* parent) : QObject(parent) {}

TGlobalHotKeys::~TGlobalHotKeys() = default;

bool TGlobalHotKeys::Register(int id, const THotKey& key)
{
    // An empty key releases the id's current grab, if any, and reports false.
    if (key.IsEmpty()) {
#ifdef ZEPH_XCB_HOTKEYS
        if (impl_)
            impl_->Ungrab(id);
#endif
        return false;
    }
    // Checked at run time because an xcb build may still run under another Qt platform plugin,
    // where there is no X connection.
    const QString platform = QGuiApplication::platformName();
#ifdef ZEPH_XCB_HOTKEYS
    if (platform == QStringLiteral("xcb")) {
        // TImpl is created once and kept. A missing connection leaves impl_ null, so the next call
        // tries again.
        if (!impl_) {
            auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
            auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
            xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
            if (!connection) {
                qCWarning(lcHotKeys) << "no X11 connection for global hot keys";
                return false;
            }
            impl_ = std::make_unique<TImpl>(this, connection);
        }
        return impl_->Grab(id, key);
    }
#endif
    // Logged once per TGlobalHotKeys, however many registrations fail this way.
    if (!reportedUnavailable_) {
        reportedUnavailable_ = true;
        qCInfo(lcHotKeys).noquote() << QStringLiteral("global hot keys are not available on this platform (%1)")
                                           .arg(platform);
    }
    return false;
}

void TGlobalHotKeys::UnregisterAll()
{
#ifdef ZEPH_XCB_HOTKEYS
    if (impl_)
        impl_->UngrabAll();
#endif
}

bool RegisterHotKeys(TGlobalHotKeys& hotKeys, const QString& mainKey, const QString& selectKey)
{
    bool ok = true;
    const THotKey main = ParseHotKey(mainKey);
    if (!main.IsEmpty())
        ok = hotKeys.Register(kMainHotKeyId, main) && ok;
    const THotKey select = ParseHotKey(selectKey);
    if (!select.IsEmpty())
        ok = hotKeys.Register(kSelectHotKeyId, select) && ok;
    return ok;
}

}  // namespace zeph
