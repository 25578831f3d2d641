#include "ZephSkinForm.h"

#include "SkinEngine.h"

#include <QPainter>

namespace zeph {

TZephSkinForm::TZephSkinForm() : TSkinForm(nullptr, zeph::SkinFile(QStringLiteral("Form.skin"))) {}

void TZephSkinForm::PaintClientArea(QPainter& painter)
{
    TSkinForm::PaintClientArea(painter);
    painter.save();
    PaintClient(painter);
    painter.restore();
}

void TZephTitle::Load(const QString& skinFile)
{
    TSkinEngine& engine = TSkinEngine::Instance();
    Logo = engine.Image(skinFile, QStringLiteral("Logo"));
    Title = engine.Image(skinFile, QStringLiteral("Title"));
    const auto reader = engine.Reader(skinFile);
    // Places far outside any window are of no use and only risk overflow
    // in the callers' arithmetic.
    const auto place = [&reader](const char* key) { return qBound(-4096, reader->Number(QLatin1String(key)), 4096); };
    LogoLeft = place("LogoLeft");
    LogoTop = place("LogoTop");
    TitleLeft = place("TitleLeft");
    TitleTop = place("TitleTop");
}

void TZephTitle::Draw(QPainter& painter) const
{
    Logo.Draw(painter, QPointF(LogoLeft, LogoTop));
    Title.Draw(painter, QPointF(TitleLeft, TitleTop));
}

}  // namespace zeph
