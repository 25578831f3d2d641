// The skin in use: its folder, cached readers and pictures, the palette of
// colours that code would otherwise fix, and the switch to another skin.
#pragma once

#include "SkinImage.h"
#include "SkinReader.h"

#include <QColor>
#include <QHash>
#include <QObject>

#include <memory>

namespace zeph {

// Colours from "Palette.skin". A key the file lacks keeps the value the
// drawing code uses without a palette.
class TSkinPalette {
public:
    void Load(const TSkinReader& reader);
    // The colour of `key`, or `fallback` when the palette has none.
    QColor Color(const QString& key, const QColor& fallback) const;
    bool Has(const QString& key) const { return colors_.contains(key.toLower()); }

private:
    QHash<QString, QColor> colors_;
};

class TSkinEngine : public QObject {
    Q_OBJECT
public:
    static TSkinEngine& Instance();

    // The skin every program starts with, shipped beside it and built in.
    static QString DefaultSkinName() { return QStringLiteral("US"); }
    // One folder name: not empty, no separator, not "." or "..".
    static bool IsValidSkinName(const QString& name);

    // Switches to the skin `name` (or "US" when the name is not a plain
    // folder name or the folder is missing) and makes every live skinned
    // window and control reload and repaint. Returns the name in use.
    QString SetSkin(const QString& name);
    QString SkinName() const { return name_; }
    // Program folder + "Skins/" + name + "/".
    QString SkinFolder() const;
    // The full path of a skin file in the current skin's folder.
    QString SkinFile(const QString& fileName) const { return SkinFolder() + fileName; }
    // The built-in copy of a file of the default skin (a resource path).
    static QString BuiltinFile(const QString& fileName);

    // The entries of a skin file, read once and shared. A missing or damaged
    // file is replaced by its built-in copy, with one warning naming the
    // file and the reason.
    std::shared_ptr<const TSkinReader> Reader(const QString& path);
    // A decoded picture (and its @2x twin) of a skin file, decoded once.
    TSkinImage Image(const QString& path, const QString& key);
    const TSkinPalette& Palette();

    // Forgets every cached file and picture (the next reads go to disk).
    void ClearCache();
    // Warnings logged since the start (tests check that a fault is told once).
    int WarningCount() const { return warnings_; }

Q_SIGNALS:
    // Emitted after the switch: paths under `oldFolder` now live under
    // `newFolder`.
    void SkinChanged(const QString& oldFolder, const QString& newFolder);

private:
    TSkinEngine() = default;
    void warn(const QString& text);

    QString name_ = DefaultSkinName();
    QHash<QString, std::shared_ptr<const TSkinReader>> readers_;
    QHash<QString, TSkinImage> images_;
    std::unique_ptr<TSkinPalette> palette_;
    int warnings_ = 0;
};

// The full path of a skin file of the current skin.
QString SkinFile(const QString& fileName);
// Switches every skinned window and control to another skin.
QString SetSkin(const QString& name);
// The current skin's palette.
const TSkinPalette& SkinPalette();

}  // namespace zeph
