/*
 * Keeps one program-wide engine that turns the current skin name into a folder, reads skin files
 * and decodes their pictures on demand, and caches both by path until the skin changes. Reader
 * falls back to the built-in copy of a file whose reading reports an error; Image goes through
 * Reader, and Palette reads "Palette.skin" through Reader once per cache generation. SetSkin
 * checks the name, clears every cache and only then emits SkinChanged, so listeners reload against
 * fresh data. Every fault passes through warn, which counts it and logs it under the "zeph.skins"
 * category.
 */
#include "SkinEngine.h"

#include "SkinDraw.h"
#include "Settings/AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSkins, "zeph.skins")

namespace zeph {

// Only number entries become colours, keyed in lower case; when two names differ only in case, the
// first one the reader lists wins.
void TSkinPalette::Load(const TSkinReader& reader)
{
    colors_.clear();
    for (const QString& name : reader.Names()) {
        const TSkinEntry entry = reader.GetEntry(name);
        if (entry.IsNumber() && !colors_.contains(name.toLower()))
            colors_.insert(name.toLower(), ArgbColor(entry.Number));
    }
}

QColor TSkinPalette::Color(const QString& key, const QColor& fallback) const
{
    // The key is lower-cased here too, so "WindowColor" and "windowcolor" find the same entry.
    return colors_.value(key.toLower(), fallback);
}

TSkinEngine& TSkinEngine::Instance()
{
    // Lives as long as the program: skinned widgets may outlive static objects.
    static TSkinEngine* engine = new TSkinEngine;
    return *engine;
}

bool TSkinEngine::IsValidSkinName(const QString& name)
{
    // Keeps the name to a single folder component under "Skins/": "../US" fails on '/', "C:" on
    // the colon.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QChar(0) || c == QLatin1Char(':'))
            return false;
    }
    return true;
}

QString TSkinEngine::SkinFolder() const { return ProgramFolder() + QStringLiteral("Skins/") + name_ + QLatin1Char('/'); }

QString TSkinEngine::BuiltinFile(const QString& fileName)
{
    return QStringLiteral(":/skins/US/") + fileName;
}

QString TSkinEngine::SetSkin(const QString& name)
{
    // Taken before name_ changes, so the signal can tell listeners which path prefix to replace.
    const QString oldFolder = SkinFolder();
    QString chosen = name;
    if (!IsValidSkinName(chosen)) {
        warn(QStringLiteral("skin name \"%1\" is not a folder name; using \"%2\"").arg(name, DefaultSkinName()));
        chosen = DefaultSkinName();
    } else if (chosen != DefaultSkinName()
               && !QFileInfo(ProgramFolder() + QStringLiteral("Skins/") + chosen).isDir()) {
        warn(QStringLiteral("no skin folder \"%1\"; using \"%2\"").arg(chosen, DefaultSkinName()));
        chosen = DefaultSkinName();
    }
    name_ = chosen;
    // Caches are cleared before the signal so that slots reloading their skin read the new folder
    // rather than stale entries.
    ClearCache();
    Q_EMIT SkinChanged(oldFolder, SkinFolder());
    return name_;
}

void TSkinEngine::ClearCache()
{
    readers_.clear();
    images_.clear();
    palette_.reset();
}

void TSkinEngine::warn(const QString& text)
{
    ++warnings_;
    qCWarning(lcSkins).noquote() << text;
}

std::shared_ptr<const TSkinReader> TSkinEngine::Reader(const QString& path)
{
    const auto it = readers_.constFind(path);
    if (it != readers_.constEnd())
        return *it;
    auto reader = std::make_shared<TSkinReader>();
    reader->LoadFromFile(path);
    // The builtin != path test keeps a failing built-in file from being retried against itself.
    // The reader is cached even when both loads fail, so a broken file is warned about once per
    // cache generation.
    if (!reader->Error().isEmpty()) {
        const QString builtin = BuiltinFile(QFileInfo(path).fileName());
        if (builtin != path && QFileInfo::exists(builtin)) {
            warn(QStringLiteral("skin file %1: %2; using the built-in copy").arg(path, reader->Error()));
            reader->LoadFromFile(builtin);
        } else {
            warn(QStringLiteral("skin file %1: %2").arg(path, reader->Error()));
        }
    }
    readers_.insert(path, reader);
    return reader;
}

TSkinImage TSkinEngine::Image(const QString& path, const QString& key)
{
    // Lower-cased keys let case variants of one picture share an entry, e.g. "/x/Form.skin" and
    // "FormTop" give "/x/Form.skin\nformtop".
    const QString cacheKey = path + QLatin1Char('\n') + key.toLower();
    const auto it = images_.constFind(cacheKey);
    if (it != images_.constEnd())
        return *it;
    QString warning;
    // Failed decodes are cached as well, so a picture's warning is logged once.
    TSkinImage image = TSkinImage::Load(*Reader(path), key, &warning);
    if (!warning.isEmpty())
        warn(QStringLiteral("skin file %1: %2").arg(path, warning));
    images_.insert(cacheKey, image);
    return image;
}

const TSkinPalette& TSkinEngine::Palette()
{
    if (!palette_) {
        palette_ = std::make_unique<TSkinPalette>();
        palette_->Load(*Reader(SkinFile(QStringLiteral("Palette.skin"))));
    }
    return *palette_;
}

QString SkinFile(const QString& fileName) { return TSkinEngine::Instance().SkinFile(fileName); }

QString SetSkin(const QString& name) { return TSkinEngine::Instance().SetSkin(name); }

const TSkinPalette& SkinPalette() { return TSkinEngine::Instance().Palette(); }

}  // namespace zeph
