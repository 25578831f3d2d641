// System-wide keyboard shortcuts: a key combination that brings Zeph forward
// even while another program has the focus.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace zeph {

struct THotKey {
    quint32 Key = 0;  // a Qt::Key
    Qt::KeyboardModifiers Modifiers;
    bool IsEmpty() const { return Key == 0; }
};

// Reads the preference text of a hot key, e.g. "Ctrl + Shift + K": the key is
// the last character, the modifiers are the words CTRL, SHIFT and ALT found
// anywhere in it (case-insensitively). Empty for an empty text.
THotKey ParseHotKey(const QString& text);

// The identifiers the program registers its two hot keys under.
constexpr int kMainHotKeyId = 100;
constexpr int kSelectHotKeyId = 101;

class TGlobalHotKeys : public QObject {
    Q_OBJECT
public:
    explicit TGlobalHotKeys(QObject* parent = nullptr);
    ~TGlobalHotKeys() override;

    // Grabs the key for the whole desktop; registering an id again replaces
    // its key. False when the key cannot be grabbed (taken by another program,
    // no key for it on the keyboard, or a platform without global keys).
    bool Register(int id, const THotKey& key);
    void UnregisterAll();

Q_SIGNALS:
    void Activated(int id);

private:
    class TImpl;
    std::unique_ptr<TImpl> impl_;
    bool reportedUnavailable_ = false;
};

// Registers the main window's key under kMainHotKeyId and the selection key
// under kSelectHotKeyId; an empty text registers nothing. True when every
// given key was registered.
bool RegisterHotKeys(TGlobalHotKeys& hotKeys, const QString& mainKey, const QString& selectKey);

}  // namespace zeph
