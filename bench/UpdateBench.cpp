// Update download throughput: DownloadUpdates fetching, writing and
// digesting one large file from the local HTTPS update server, against
// curl writing the same file from the same server; alternating runs, the
// median of each.
//   update_bench [RUNS] [MIB]      (default 5 runs of 64 MiB)
#include "AutoUpdate.h"
#include "Digest.h"
#include "ListSignature.h"
#include "UpdateServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zeph;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Returns the upper middle value, or 0 when there are no values.
    return v.empty() ? 0 : v[v.size() / 2];
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // Succeeds only if the file opens and every byte is written.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Run count and size in MiB come from the first two arguments. Text that is not a number reads
    // as 0 and is raised to 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const qsizetype mib = argc > 2 ? std::max(1, atoi(argv[2])) : 64;
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::fprintf(stderr, "curl is not installed\n");
        return 1;
    }

    QTemporaryDir served;
    QTemporaryDir program;
    QTemporaryDir cache;
    // For example, 64 MiB is 67,108,864 bytes. The buffer is a whole number of 32-bit words, so
    // the fill below covers all of it.
    QByteArray data(mib << 20, Qt::Uninitialized);
    // Fills the buffer with 32-bit words from a fixed seed, so every run serves the same bytes.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    const TUpdateKeyPair key = GenerateUpdateKey();
    // The update list names big.bin with its SHA-256 digest in hex. It is signed with a key made
    // for this run, and that key's public half is given to the settings below.
    const QByteArray list = "big.bin|" + DigestHex(TDigestKind::SHA256, data).toLatin1() + "\n";
    if (!writeFile(served.filePath(QStringLiteral("big.bin")), data) ||
        !writeFile(served.filePath(QStringLiteral("Update.txt")), list) ||
        !writeFile(served.filePath(QStringLiteral("Update.txt.sig")), SignList(key.PrivatePem, 1, list).Format())) {
        std::fprintf(stderr, "cannot write the served files\n");
        return 1;
    }
    // The served copy is on disk now, so the buffer is released before any timing.
    data.clear();
    zephtest::TUpdateServer server;
    if (!server.Start(served.path())) {
        std::fprintf(stderr, "cannot start the update server: %s\n", qPrintable(server.LastError()));
        return 1;
    }

    TAutoUpdateSettings settings;
    settings.Address = server.BaseUrl();
    settings.ProgramFolder = program.path();
    settings.CacheFolder = cache.path();
    settings.Config.PublicKey = key.PublicKey;
    // The client trusts the test server's own CA, which curl also gets through --cacert.
    settings.ExtraCaCertificates = QSslCertificate::fromData(server.CA().CertPem);

    // Only DownloadUpdates is timed; the update check before it is not. Returns milliseconds, or
    // -1 if either step fails.
    const auto zeph = [&]() -> double {
        TAutoUpdate update(settings);
        if (!update.CheckForUpdates(settings.Address))
            return -1;
        QElapsedTimer timer;
        timer.start();
        try {
            update.DownloadUpdates(settings.Address);
        } catch (const EUpdateFailed& e) {
            std::fprintf(stderr, "download failed: %s\n", qPrintable(e.Message));
            return -1;
        }
        return timer.nsecsElapsed() / 1e6;
    };
    const QString curlOut = cache.filePath(QStringLiteral("curl.bin"));
    // Removes the earlier output first, so every run writes the whole file anew. The time includes
    // starting the curl process, and --fail makes HTTP errors return a nonzero code.
    const auto viaCurl = [&]() -> double {
        QFile::remove(curlOut);
        QElapsedTimer timer;
        timer.start();
        const int rc = QProcess::execute(curl, {QStringLiteral("--silent"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                                                server.CAFile(), QStringLiteral("--output"), curlOut,
                                                server.BaseUrl() + QStringLiteral("big.bin")});
        return rc == 0 ? timer.nsecsElapsed() / 1e6 : -1;
    };

    // The results of these first downloads are discarded.
    zeph();  // warm-up: libraries, certificate store, page cache
    viaCurl();
    std::vector<double> ours;
    std::vector<double> theirs;
    // Runs alternate between the two clients so disk and network conditions affect both alike.
    for (int i = 0; i < runs; ++i) {
        const double a = zeph();
        const double b = viaCurl();
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "a download failed\n%s\n", qPrintable(server.LogText().right(2000)));
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
    }
    // Converts MiB to decimal MB, since 1 MiB is 1.048576 MB. For example, 64 MiB is about 67.1
    // MB, and in 500 ms that is about 134 MB/s.
    const double mb = double(mib) * 1.048576;
    const double z = median(ours);
    const double c = median(theirs);
    std::printf("zeph DownloadUpdates: median %.1f ms of %d (%.0f MB/s)\n", z, runs, mb / (z / 1000));
    std::printf("curl to a file:       median %.1f ms of %d (%.0f MB/s)\n", c, runs, mb / (c / 1000));
    std::printf("\nRatio measured in this run\n  zeph / curl download throughput (%lld MiB): %.2f  (goal >= 0.5)\n",
                static_cast<long long>(mib), c / z);
    return 0;
}
