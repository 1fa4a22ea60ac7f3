// A notice handed to the utility at start-up by its menu launcher.
#include "app/startupnotice.h"

#include "platform/environment.h"
#include "text/utf8.h"

#include <QString>

#include <cstdlib>

namespace {
// Generous for a notice of a few hundred characters, even if every one takes four bytes.
constexpr std::size_t kRawLimit = 4 * 4096;
} // namespace

std::string plainStartupNotice(std::string_view raw) {
    const std::string valid = text::toValidUtf8(raw.substr(0, kRawLimit));
    QString notice = QString::fromStdString(valid);
    for (QChar &c : notice) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    notice = notice.simplified();
    const auto limit = static_cast<int>(kStartupNoticeLimit);
    if (notice.size() > limit) {
        int cut = limit - 1;
        if (notice.at(cut - 1).isHighSurrogate())
            --cut;
        notice = notice.left(cut) + QChar(0x2026);
    }
    return notice.toStdString();
}

std::string takeStartupNotice() {
    const char *raw = std::getenv(kStartupNoticeVariable);
    if (!raw)
        return {};
    const std::string notice = plainStartupNotice(raw);
    platform::removeEnvironmentVariable(kStartupNoticeVariable);
    return notice;
}
