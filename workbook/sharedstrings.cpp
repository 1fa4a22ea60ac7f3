// The shared strings part of a workbook.
#include "workbook/sharedstrings.h"

#include "workbook/escapes.h"

namespace xlsx {

// Reads the shared strings into a vector in which a string's position is the index that cells use.
// readSharedStrings() passes the events of package.scan() to one StringItemText, which gathers the
// pieces through appendBounded() and hands over the decoded text when its item ends.
void appendBounded(std::string &target, std::string_view text, XmlScanner &xml) {
    if (target.size() + text.size() > maxStringBytes)
        xml.fail("a string longer than " + std::to_string(maxStringBytes) + " bytes");
    target.append(text);
}

std::string StringItemText::take() {
    m_inText = m_inRun = false;
    std::string result = decodeXlsxEscapes(std::move(m_text));
    m_text.clear();
    return result;
}

std::string_view StringItemText::takeView() {
    m_inText = m_inRun = false;
    // The two buffers take turns, so that neither is given up.
    std::swap(m_text, m_taken);
    // This is the buffer of the previous view, which ends here; clearing keeps its memory for the
    // next item.
    m_text.clear();
    m_taken = decodeXlsxEscapes(std::move(m_taken));
    return m_taken;
}

SharedStrings readSharedStrings(Package &package, const std::string &part, Budget &budget) {
    SharedStrings strings;
    StringItemText item;
    std::size_t itemDepth = 0;
    auto where = [&] { return "shared string " + std::to_string(strings.size()); };
    package.scan(
        part,
        [&](XmlScanner &xml, XmlScanner::Event event) {
            switch (event) {
            case XmlScanner::Event::StartElement:
                if (itemDepth == 0 && xml.name() == "si")
                    itemDepth = xml.depth();
                else if (itemDepth != 0)
                    item.start(xml, itemDepth);
                break;
            case XmlScanner::Event::EndElement:
                // At an end event depth() no longer counts the closed element: an item opened at
                // depth 2 ends when depth() is 1.
                if (itemDepth != 0 && xml.depth() + 1 == itemDepth) {
                    std::string text = item.take();
                    budget.addText(text.size());
                    // Empty items are kept too, or the indexes of those after them would shift.
                    strings.push_back(std::make_shared<const std::string>(std::move(text)));
                    itemDepth = 0;
                } else if (itemDepth != 0) {
                    item.end(xml);
                }
                break;
            case XmlScanner::Event::Text:
                item.text(xml);
                break;
            case XmlScanner::Event::End:
                break;
            }
        },
        where);
    return strings;
}

} // namespace xlsx
