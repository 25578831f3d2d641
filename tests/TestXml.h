// Builds element trees from literal XML for the tests.
#pragma once

#include "XML/XMLTag.h"
#include "XML/XMLTagParser.h"

#include <gtest/gtest.h>

// Parses text holding exactly one top-level element and returns it. Parse errors, or a ready count
// other than one, fail the current test without stopping it.
inline zeph::TXMLTagPtr ParseXml(const QString& xml)
{
    zeph::TXMLTagParser parser;
    EXPECT_TRUE(parser.ParseText(xml)) << parser.ErrorText().toStdString();
    EXPECT_EQ(parser.ReadyCount(), 1) << xml.toStdString();
    return parser.TakeElement();
}

inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
// These PrintTo overloads make gtest show QString and QStringList values quoted in failure output.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{';
    for (const QString& s : l)
        *os << " \"" << s.toStdString() << '"';
    *os << " }";
}
