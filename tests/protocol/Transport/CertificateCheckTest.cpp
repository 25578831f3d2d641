// The server-name check on certificates the harness CA issues: names come
// from the parsed certificate only, and DNS subjectAltNames, when present,
// decide alone (RFC 6125).
#include "TestCertificates.h"
#include "TestXml.h"
#include "Transport/CertificateCheck.h"

#include <QSslCertificate>

using namespace zeph;
using namespace zephtest;

namespace {

// Parses the PEM the harness made. Exactly one certificate is expected; if there is none, value(0)
// gives a null certificate, which the case loop rejects.
QSslCertificate certificate(const TTestCert& made)
{
    const QList<QSslCertificate> list = QSslCertificate::fromData(made.CertPem);
    EXPECT_EQ(list.size(), 1);
    return list.value(0);
}

}  // namespace

TEST(CertificateCheck, ServerNamesComeFromTheParsedCertificate)
{
    const TTestCert ca = MakeCA(u"Zeph Test CA"_qs);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime from = now.addDays(-1);
    // Valid from a day back to 30 days ahead, so the validity period never decides a case.
    const QDateTime to = now.addDays(30);
    // Builds a leaf signed by ca with the given subject entries and subjectAltNames.
    const auto leaf = [&](const QList<QPair<QString, QString>>& subject, const QStringList& names) {
        return certificate(MakeLeafWithSubject(ca, subject, names, from, to));
    };
    const auto cn = [](const QString& name) { return QPair<QString, QString>(u"CN"_qs, name); };
    // An organisation whose value contains "/CN=localhost", so a check that searched the printed
    // subject line would find localhost in it.
    const QPair<QString, QString> crafted(u"O"_qs, u"x/CN=localhost"_qs);

    // Each case holds a label for the failure message, the certificate, the host to check, and
    // whether the two should match.
    struct Case {
        const char* what;
        QSslCertificate cert;
        QString host;
        bool matches;
    } cases[] = {
        {"DNS name", leaf({cn(u"localhost"_qs)}, {u"localhost"_qs}), u"localhost"_qs, true},
        {"DNS name, host in capitals", leaf({cn(u"localhost"_qs)}, {u"localhost"_qs}), u"LocalHost"_qs, true},
        {"host with a final dot", leaf({}, {u"chat.example.test"_qs}), u"chat.example.test."_qs, true},
        // An organisation written to look like a common name in the subject line.
        {"crafted organisation", leaf({crafted, cn(u"attacker.test"_qs)}, {u"attacker.test"_qs}), u"localhost"_qs,
         false},
        {"crafted organisation, no DNS names", leaf({crafted, cn(u"attacker.test"_qs)}, {}), u"localhost"_qs, false},
        {"common name only", leaf({cn(u"LOCALHOST"_qs)}, {}), u"localhost"_qs, true},
        {"common name with more after it", leaf({cn(u"localhost.attacker.test"_qs)}, {}), u"localhost"_qs, false},
        {"common name a part of the host", leaf({cn(u"host"_qs)}, {}), u"localhost"_qs, false},
        {"second common name", leaf({cn(u"other.test"_qs), cn(u"localhost"_qs)}, {}), u"localhost"_qs, true},
        // DNS names, when present, decide alone.
        {"common name beside other DNS names", leaf({cn(u"localhost"_qs)}, {u"other.test"_qs}), u"localhost"_qs,
         false},
        {"no names at all", leaf({}, {}), u"localhost"_qs, false},
        {"wildcard", leaf({cn(u"x"_qs)}, {u"*.example.test"_qs}), u"chat.example.test"_qs, true},
        {"wildcard, bare domain", leaf({}, {u"*.example.test"_qs}), u"example.test"_qs, false},
        {"wildcard, two labels", leaf({}, {u"*.example.test"_qs}), u"a.chat.example.test"_qs, false},
        {"wildcard over a top-level domain", leaf({}, {u"*.test"_qs}), u"example.test"_qs, false},
        {"partial wildcard", leaf({}, {u"c*.example.test"_qs}), u"chat.example.test"_qs, false},
        {"wildcard common name", leaf({cn(u"*.example.test"_qs)}, {}), u"chat.example.test"_qs, true},
        {"IDN, host in Unicode", leaf({}, {u"b\u00fccher.example"_qs}), u"b\u00fccher.example"_qs, true},
        {"IDN, host in ASCII", leaf({}, {u"b\u00fccher.example"_qs}), u"xn--bcher-kva.example"_qs, true},
        {"IDN, look-alike host", leaf({}, {u"b\u00fccher.example"_qs}), u"bucher.example"_qs, false},
        {"IDN common name in Unicode", leaf({cn(u"B\u00fccher.example"_qs)}, {}), u"xn--bcher-kva.example"_qs, true},
        {"IDN wildcard", leaf({}, {u"*.b\u00fccher.example"_qs}), u"chat.b\u00fccher.example"_qs, true},
        {"address entry", leaf({cn(u"x"_qs)}, {u"127.0.0.1"_qs}), u"127.0.0.1"_qs, true},
        {"address only in the common name", leaf({cn(u"127.0.0.1"_qs)}, {}), u"127.0.0.1"_qs, false},
        {"empty host", leaf({cn(u"localhost"_qs)}, {}), QString(), false},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.cert.isNull()) << c.what;
        // The match function and the full report are checked against the same expectation.
        EXPECT_EQ(CertificateMatchesHost(c.cert, c.host), c.matches) << c.what;
        // The report agrees, and names the subject as it is.
        const TCertificateReport report = CheckServerCertificate(c.cert, c.host, {});
        // Only the kHostMismatch value is tied to the match result, so other report values are not
        // compared here.
        EXPECT_EQ(report.Problem == TCertificateReport::kHostMismatch, !c.matches) << c.what;
        if (!c.matches) {
            EXPECT_TRUE(report.Text.startsWith(u"Certificate does not match host: "_qs)) << c.what;
        }
    }

    // The subject line shown cannot be mistaken for one with that name.
    const QSslCertificate crafty = leaf({crafted, cn(u"attacker.test"_qs)}, {});
    // The slash inside the organisation is printed escaped as "\/", so the crafted "/CN=localhost"
    // cannot be read as a second common name.
    EXPECT_EQ(CheckServerCertificate(crafty, u"localhost"_qs, {}).Text,
              u"Certificate does not match host: /CN=attacker.test/O=x\\/CN=localhost"_qs);
    // The TLS layer's own name verdict neither rescues nor condemns.
    const QSslCertificate good = leaf({cn(u"localhost"_qs)}, {u"localhost"_qs});
    // A HostNameMismatch error from the TLS layer is passed in, and the report still gives kGood
    // for a certificate that names the host.
    EXPECT_EQ(CheckServerCertificate(good, u"localhost"_qs, {QSslError(QSslError::HostNameMismatch, good)}).Problem,
              TCertificateReport::kGood);
}
