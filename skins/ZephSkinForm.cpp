/*
 * Builds the program's windows on a skinned form loaded from "Form.skin", with subclasses painting
 * the client after the base class does. It also loads a skin file's logo and title pictures and
 * their offsets, and draws them there.
 */
#include "ZephSkinForm.h"

#include "SkinEngine.h"

#include <QPainter>

namespace zeph {

TZephSkinForm::TZephSkinForm() : TSkinForm(nullptr, zeph::SkinFile(QStringLiteral("Form.skin"))) {}

void TZephSkinForm::PaintClientArea(QPainter& painter)
{
    TSkinForm::PaintClientArea(painter);
    // The save and restore keep any pen, clip or transform that PaintClient changes away from
    // later painting.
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
    LogoLeft = reader->Number(QStringLiteral("LogoLeft"));
    LogoTop = reader->Number(QStringLiteral("LogoTop"));
    TitleLeft = reader->Number(QStringLiteral("TitleLeft"));
    TitleTop = reader->Number(QStringLiteral("TitleTop"));
}

void TZephTitle::Draw(QPainter& painter) const
{
    Logo.Draw(painter, QPointF(LogoLeft, LogoTop));
    Title.Draw(painter, QPointF(TitleLeft, TitleTop));
}

}  // namespace zeph
