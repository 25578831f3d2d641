// One identity of a service-discovery answer.
#pragma once

#include <QString>

namespace zeph {

struct TDiscoIdentity {
    QString Category;
    QString DiscoType;
    QString Name;

    // The key the entity keeps it under: category "/" type.
    QString Key() const { return Category + u'/' + DiscoType; }
};

}  // namespace zeph
