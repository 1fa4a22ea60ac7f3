// The shared strings part of a workbook, and the string items that it and inline string cells hold.
#pragma once

#include "workbook/xlsxpackage.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx {

// Excel holds 32,767 characters in a cell; this leaves room for other producers while bounding memory.
constexpr std::size_t maxStringBytes = 16u << 20;

// Appends a piece of a text; fails naming the place when the text grows past maxStringBytes.
void appendBounded(std::string &target, std::string_view text, XmlScanner &xml);

// Collects the text of an <si> or <is> string item: the <t> directly inside it or inside its rich-text runs
// (<r>), but not the phonetic runs (<rPh>).
class StringItemText {
public:
    void start(XmlScanner &xml, std::size_t itemDepth) {
        if (xml.name() == "t" && (xml.depth() == itemDepth + 1 || (xml.depth() == itemDepth + 2 && m_inRun)))
            m_inText = true;
        else if (xml.name() == "r" && xml.depth() == itemDepth + 1)
            m_inRun = true;
    }
    void end(XmlScanner &xml) {
        if (xml.name() == "t")
            m_inText = false;
        else if (xml.name() == "r")
            m_inRun = false;
    }
    void text(XmlScanner &xml) {
        if (m_inText)
            appendBounded(m_text, xml.text(), xml);
    }
    // The text with its _xHHHH_ escapes decoded; the item starts over.
    std::string take();
    // The same, valid until the next call.
    std::string_view takeView();

private:
    std::string m_text;
    bool m_inText = false;
    bool m_inRun = false;
    // The text takeView handed out.
    std::string m_taken;
};

using SharedStrings = std::vector<std::shared_ptr<const std::string>>;

// Each string once; cells refer to it, so a long string shown by many cells costs its bytes once (in the budget).
SharedStrings readSharedStrings(Package &package, const std::string &part, Budget &budget);

} // namespace xlsx
