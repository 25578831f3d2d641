// A realistic server-to-client stream for the parser benchmarks.
#pragma once

#include <QByteArray>

namespace zephbench {

// The stream header followed by `stanzas` stanzas: chat messages, presences,
// one roster result with 1,000 items and vCards carrying Base64 photos.
QByteArray MakeStream(int stanzas);

// One message stanza of about `bytes` bytes.
QByteArray MakeBigStanza(int bytes);

}  // namespace zephbench
