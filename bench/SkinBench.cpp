// The skin engine's costs against plain Qt, measured in the same run:
// (a) painting a skinned form of 30 controls against the same form of
//     plain widgets in the Fusion style;
// (b) loading every file of the "US" skin with its pictures decoded against
//     decoding the same PNG pictures from plain files.
#include "MedianReporter.h"
#include "SkinButton.h"
#include "SkinCheckBox.h"
#include "SkinComboBox.h"
#include "SkinDecode.h"
#include "SkinEdit.h"
#include "SkinEngine.h"
#include "SkinLabel.h"
#include "SkinPageControl.h"
#include "SkinReader.h"
#include "SkinScrollBar.h"
#include "ZephPanel.h"
#include "ZephSkinForm.h"
#include "Settings/AppPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

using namespace zeph;

namespace {

// Both forms are resized to this size, and renderFrames sizes its image from the form's size times
// the device pixel ratio. At ratio 2 each frame is therefore 1280 by 840 pixels.
constexpr QSize kFormSize(640, 420);

// Where the 30 controls of both forms stand.
QRect place(int i)
{
    // Lays controls out in three columns 200 px apart and rows 34 px apart, each cell 180 by 26.
    // For example, i = 4 gives column 1, row 1, which is QRect(220, 84, 180, 26).
    return QRect(20 + (i % 3) * 200, 50 + (i / 3) * 34, 180, 26);
}

// Builds the same kinds of controls, in the same order and with the same grid cells, as plainForm,
// so both benchmarks paint comparable work. Every control is parented to the form and is freed
// with it when the returned pointer goes.
std::unique_ptr<QWidget> skinnedForm()
{
    auto form = std::make_unique<TZephSkinForm>();
    form->setWindowTitle(QStringLiteral("Thirty controls"));
    form->resize(kFormSize);
    int i = 0;
    // The counter i runs through all 30 controls, so each kind takes the next cells of the grid in
    // turn.
    for (int k = 0; k < 6; ++k) {
        auto* b = new TSkinButton(form.get());
        b->SetCaption(QStringLiteral("&Button %1").arg(k));
        b->setGeometry(place(i++));
    }
    for (int k = 0; k < 6; ++k) {
        auto* c = new TSkinCheckBox(form.get());
        c->SetCaption(QStringLiteral("Check box %1").arg(k));
        // Odd k checks the box, so both checked and unchecked boxes are painted.
        c->SetChecked(k % 2);
        c->setGeometry(place(i++));
    }
    for (int k = 0; k < 6; ++k) {
        auto* e = new TSkinEdit(form.get());
        e->SetText(QStringLiteral("text %1").arg(k));
        e->setGeometry(place(i++));
    }
    for (int k = 0; k < 4; ++k) {
        auto* c = new TSkinComboBox(form.get());
        c->SetText(QStringLiteral("choice %1").arg(k));
        c->setGeometry(place(i++));
    }
    for (int k = 0; k < 4; ++k) {
        auto* l = new TSkinLabel(form.get(), QStringLiteral("Label %1").arg(k));
        l->setGeometry(place(i++));
    }
    auto* group = new TSkinGroupBox(form.get());
    group->SetCaption(QStringLiteral("Group"));
    group->setGeometry(place(i++));
    auto* panel = new TZephPanel(form.get());
    panel->setGeometry(place(i++));
    auto* bar = new TSkinScrollBar(form.get());
    bar->setGeometry(600, 50, 17, 300);
    // The scroll bar has its own geometry outside the grid but still counts as one of the 30
    // controls, so i is stepped by hand.
    ++i;
    auto* pages = new TSkinPageControl(form.get());
    pages->setGeometry(20, 330, 560, 80);
    for (const char* caption : {"One", "Two", "Three"})
        pages->AddPage(QString::fromLatin1(caption));
    // The page control counts as one control, whatever number of pages it holds.
    ++i;
    // Checks the control count only in builds where Q_ASSERT is active.
    Q_ASSERT(i == 30);
    return form;
}

// Mirrors skinnedForm with stock Qt widgets, cell for cell, so the only difference is the painting
// code.
std::unique_ptr<QWidget> plainForm()
{
    auto form = std::make_unique<QWidget>();
    form->resize(kFormSize);
    int i = 0;
    for (int k = 0; k < 6; ++k)
        (new QPushButton(QStringLiteral("&Button %1").arg(k), form.get()))->setGeometry(place(i++));
    for (int k = 0; k < 6; ++k) {
        auto* c = new QCheckBox(QStringLiteral("Check box %1").arg(k), form.get());
        c->setChecked(k % 2);
        c->setGeometry(place(i++));
    }
    for (int k = 0; k < 6; ++k)
        (new QLineEdit(QStringLiteral("text %1").arg(k), form.get()))->setGeometry(place(i++));
    for (int k = 0; k < 4; ++k) {
        auto* c = new QComboBox(form.get());
        // The combo box is made editable so that setEditText has a line edit to show the text in,
        // as the skinned combo box shows its text.
        c->setEditable(true);
        c->setEditText(QStringLiteral("choice %1").arg(k));
        c->setGeometry(place(i++));
    }
    for (int k = 0; k < 4; ++k)
        (new QLabel(QStringLiteral("Label %1").arg(k), form.get()))->setGeometry(place(i++));
    (new QGroupBox(QStringLiteral("Group"), form.get()))->setGeometry(place(i++));
    auto* frame = new QFrame(form.get());
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setGeometry(place(i++));
    (new QScrollBar(Qt::Vertical, form.get()))->setGeometry(600, 50, 17, 300);
    ++i;
    // Each tab page passed to addTab is taken over by the tab widget, and through it by the form.
    auto* tabs = new QTabWidget(form.get());
    for (const char* caption : {"One", "Two", "Three"})
        tabs->addTab(new QWidget, QString::fromLatin1(caption));
    tabs->setGeometry(20, 330, 560, 80);
    ++i;
    Q_ASSERT(i == 30);
    return form;
}

// Shows the form and handles pending events once, before the timed loop, so the first show and
// layout fall outside the measured frames. Each iteration repaints the whole form into the same
// image.
void renderFrames(benchmark::State& state, QWidget& form)
{
    form.show();
    QCoreApplication::processEvents();
    const qreal ratio = qApp->devicePixelRatio();
    // The image is sized in device pixels. Giving it the same ratio keeps the painter's
    // coordinates in logical pixels, as the form's geometry is.
    QImage frame(form.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(ratio);
    for (auto _ : state) {
        // A new painter is made in each pass and ended before the bits are read, so every frame is
        // fully drawn before it counts.
        QPainter painter(&frame);
        form.render(&painter);
        painter.end();
        benchmark::DoNotOptimize(frame.constBits());
    }
    // One item per iteration, so the reported item rate is frames per second.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SkinnedFormFrame(benchmark::State& state)
{
    auto form = skinnedForm();
    renderFrames(state, *form);
}
BENCHMARK(BM_SkinnedFormFrame)->Unit(benchmark::kMicrosecond);

void BM_FusionFormFrame(benchmark::State& state)
{
    // A widget does not own a style set on it; the style outlives the form.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    auto form = plainForm();
    form->setStyle(fusion.get());
    // setStyle on a widget does not reach widgets that already exist beneath it, so each child
    // gets Fusion as well.
    for (QWidget* child : form->findChildren<QWidget*>())
        child->setStyle(fusion.get());
    renderFrames(state, *form);
}
BENCHMARK(BM_FusionFormFrame)->Unit(benchmark::kMicrosecond);

QStringList skinFiles()
{
    // Lists only *.skin files in the US folder, sorted by name, so each pass reads them in a fixed
    // order. If there are none, the load benchmarks time empty loops.
    return QDir(QStringLiteral(ZEPH_PACKED_SKINS_DIR "/US")).entryList({QStringLiteral("*.skin")}, QDir::Files, QDir::Name);
}

void BM_LoadSkinUS(benchmark::State& state)
{
    const QStringList files = skinFiles();
    int pictures = 0;
    // The count is reset on each pass so the counter reports the pictures of one pass, not a
    // running total.
    for (auto _ : state) {
        pictures = 0;
        for (const QString& file : files) {
            TSkinReader reader;
            reader.LoadFromFile(QStringLiteral(ZEPH_PACKED_SKINS_DIR "/US/") + file);
            for (const QString& name : reader.Names()) {
                const TSkinEntry entry = reader.GetEntry(name);
                if (entry.IsImage()) {
                    // Decodes each image entry and keeps the pixels alive, so the decoding cannot
                    // be dropped as unused.
                    benchmark::DoNotOptimize(LoadSkinImage(entry).constBits());
                    ++pictures;
                }
            }
        }
    }
    state.counters["pictures"] = pictures;
}
BENCHMARK(BM_LoadSkinUS)->Unit(benchmark::kMillisecond);

// The same pictures as plain PNG files, written once.
const QStringList& plainPngs()
{
    // The folder is static and so lasts until the program exits. The PNG files written on the
    // first call stay available for every run.
    static QTemporaryDir dir;
    // The initializer runs once, on the first call. It walks the same files and entries in the
    // same order as BM_LoadSkinUS and names the pictures 0.png, 1.png and so on.
    static QStringList paths = [] {
        QStringList out;
        int n = 0;
        for (const QString& file : skinFiles()) {
            TSkinReader reader;
            reader.LoadFromFile(QStringLiteral(ZEPH_PACKED_SKINS_DIR "/US/") + file);
            for (const QString& name : reader.Names()) {
                const TSkinEntry entry = reader.GetEntry(name);
                if (!entry.IsImage())
                    continue;
                const QString path = dir.filePath(QStringLiteral("%1.png").arg(n++));
                QFile f(path);
                if (f.open(QIODevice::WriteOnly))
                    f.write(entry.Data);
                out << path;
            }
        }
        return out;
    }();
    return paths;
}

void BM_DecodePlainPngs(benchmark::State& state)
{
    // Fetching the paths before the loop keeps the one-time writing of the files out of the
    // timing.
    const QStringList& paths = plainPngs();
    for (auto _ : state) {
        for (const QString& path : paths) {
            QImage image;
            // Naming the format skips Qt's format detection, so only the decoding is timed.
            image.load(path, "PNG");
            benchmark::DoNotOptimize(image.constBits());
        }
    }
    state.counters["pictures"] = double(paths.size());
}
BENCHMARK(BM_DecodePlainPngs)->Unit(benchmark::kMillisecond);

void summarize(const bench::TMedianReporter& figures)
{
    // Converts each reported figure to milliseconds by dividing by 1e6.
    const auto ms = [&](const char* name) { return figures.Ns(name) / 1e6; };
    // The scale is printed because frame cost grows with the device pixel ratio.
    std::printf("\nRatios measured in this run (scale %.2f)\n", qApp->devicePixelRatio());
    std::printf("  (a) skinned form of 30 controls / Fusion form, frame time: %.2f  (goal <= 1.5; %.3f ms vs %.3f ms)\n",
                figures.Ratio("BM_SkinnedFormFrame", "BM_FusionFormFrame"), ms("BM_SkinnedFormFrame"),
                ms("BM_FusionFormFrame"));
    std::printf("  (b) loading all of \"US\" / decoding its PNGs from plain files: %.2f  (goal <= 1.5; %.2f ms vs %.2f ms)\n",
                figures.Ratio("BM_LoadSkinUS", "BM_DecodePlainPngs"), ms("BM_LoadSkinUS"), ms("BM_DecodePlainPngs"));
}

}  // namespace

int main(int argc, char** argv)
{
    // Uses the offscreen platform unless the caller named one, so the benchmark runs without a
    // display. The variable must be set before QApplication is built, because the platform is
    // chosen then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The skins beside the build, as beside an installed program.
    SetProgramFolder(QStringLiteral(ZEPH_PACKED_SKINS_DIR "/.."));
    // The skin is chosen before any benchmark builds a form.
    SetSkin(QStringLiteral("US"));
    benchmark::Initialize(&argc, argv);
    // benchmark::Initialize removes the flags it knows, so any argument left over is unknown and
    // stops the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::TMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter has gathered every benchmark's figures by now, so the ratios can be printed
    // after the normal report.
    summarize(reporter);
    benchmark::Shutdown();
    return 0;
}
