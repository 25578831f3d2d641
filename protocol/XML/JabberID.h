// Jabber identifiers: node@domain/resource, each part prepared with its
// stringprep profile.
#pragma once

#include <QString>

namespace zeph {

// Each returns the prepared text, or an empty string when the profile
// rejects the text or its prepared UTF-8 form exceeds 1023 bytes.
QString NodePrep(const QString& text);
QString NamePrep(const QString& text);
QString ResourcePrep(const QString& text);

class TJabberID {
public:
    TJabberID() = default;
    explicit TJabberID(const QString& text);

    void SplitAddress(const QString& text);

    QString BareForm() const;
    QString FullForm() const;

    QString Raw;
    QString Node;
    QString Domain;
    QString Resource;
    bool Valid = false;
};

}  // namespace zeph
