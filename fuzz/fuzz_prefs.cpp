// Preference documents and the profiles in them, as loaded from disk
// (including the old layout that is converted on load), and the copy kept of
// a damaged file, whose secrets are protected in text that need not parse.
#include "Settings/JabberProfile.h"
#include "Settings/PrefFile.h"
#include "Settings/SecretStore.h"
#include "XML/XMLTagParser.h"

#include <cstdint>

using namespace zeph;

namespace {

// A fixed key: the fuzzer must not create key files.
class FixedKey : public TSecretKeyProvider {
public:
    std::optional<QByteArray> LoadOrCreateKey() override { return QByteArray(SecretStore::kKeyBytes, 'k'); }
    QString Name() const override { return QStringLiteral("fixed"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool keyed = [] {
        SecretStore::SetKeyProvider(std::make_unique<FixedKey>());
        return true;
    }();
    (void)keyed;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // Text without a secret's name is copied byte for byte.
    const QByteArray copy = ProtectSecretsInText(bytes);
    if (copy != bytes && !QString::fromLatin1(bytes).contains(u"password", Qt::CaseInsensitive))
        __builtin_trap();
    TXMLTagParser parser;
    parser.ParseUtf8(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    while (TXMLTagPtr root = parser.TakeElement()) {
        TPrefFile prefs(*root);
        QStringList items;
        prefs.GetList(QStringLiteral("blockers"), items);
        (void)prefs.GetPresences();
        prefs.SetValue(QStringLiteral("locale"), QStringLiteral("en"));
        TXMLTagPtr section = TXMLTag::Create(QStringLiteral("profiles"));
        for (const TXMLTag* e : prefs.Profiles()->ChildrenNamed(QStringLiteral("profile"))) {
            TJabberProfile profile;
            profile.Load(*e);
            profile.Save(*section);
        }
        // Whatever was loaded writes back as a document that reads again.
        for (const TXMLTag* doc : {prefs.Root(), section.get()}) {
            TXMLTagParser again;
            if (!again.ParseText(doc->AsXML()) || again.ReadyCount() != 1)
                __builtin_trap();
        }
    }
    return 0;
}
