// Unicode normalisation and case folding of UTF-8 text, through the Windows API.
#include "platform/unicode.h"

#include <windows.h>

#include <limits>
#include <utility>

namespace platform {

namespace {

// 268435455 bytes with a 32-bit int. Lengths up to this fit the int parameters of the Windows
// calls, and the UTF-16 form never has more units than the UTF-8 form has bytes, so its length
// fits as well.
constexpr std::size_t kMaxLength = static_cast<std::size_t>(std::numeric_limits<int>::max() / 8);

// Strict: malformed UTF-8 gives false instead of replacement characters, and both public functions
// turn that into nullopt.
bool toWide(std::string_view utf8, std::wstring &out) {
    if (utf8.size() > kMaxLength)
        return false;
    // MultiByteToWideChar fails on a length of 0, so without this branch an empty text would be
    // reported as malformed.
    if (utf8.empty()) {
        out.clear();
        return true;
    }
    // The call without a buffer only measures. As the length is passed explicitly, no terminator
    // is counted and a NUL inside the text is converted like any other character.
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (size <= 0)
        return false;
    out.assign(static_cast<std::size_t>(size), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                               size) == size;
}

std::string toUtf8(const std::wstring &wide) {
    if (wide.empty())
        return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Replaces the text only on success; on false it is left as it was.
bool normalizedText(std::wstring &text, bool composed) {
    if (text.empty())
        return true;
    const NORM_FORM form = composed ? NormalizationC : NormalizationD;
    // Without a buffer NormalizeString returns an estimate, not the exact length, hence the loop
    // that may enlarge the buffer.
    int size = NormalizeString(form, text.data(), static_cast<int>(text.size()), nullptr, 0);
    for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
        std::wstring out(static_cast<std::size_t>(size), L'\0');
        const int length = NormalizeString(form, text.data(), static_cast<int>(text.size()), out.data(), size);
        if (length > 0) {
            // Cuts the unused end of the buffer: with an estimate of 6 and 2 units written, 4 NULs
            // would otherwise stay in the text.
            out.resize(static_cast<std::size_t>(length));
            text = std::move(out);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
        // When the buffer is too small, the result is the negated new estimate: -12 means trying
        // again with 12. Any other error ends the loop above.
        size = -length;
    }
    return false;
}

// The invariant locale keeps the result independent of the user's settings, such as the Turkish
// rules for the dotted i.
bool mapped(std::wstring &text, DWORD how) {
    if (text.empty())
        return true;
    const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, how, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr, 0);
    if (size <= 0)
        return false;
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, how, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr, 0) != size)
        return false;
    text = std::move(out);
    return true;
}

// The Windows API maps letter case one character to one, and not every system maps the final sigma: the foldings
// that make several characters of one (the sharp s, the Latin ligatures, the Armenian ech-yiwn) and the final
// sigma are done here first.
void expandFullFoldings(std::wstring &text) {
    // The keys are distinct, so at most one entry matches a character. Canonical decomposition
    // leaves the ligatures and the sharp s whole, so they still arrive here as single characters.
    static const std::pair<wchar_t, const wchar_t *> kFoldings[] = {
        {L'\u00DF', L"ss"}, {L'\u1E9E', L"ss"},           {L'\uFB00', L"ff"},     {L'\uFB01', L"fi"},
        {L'\uFB02', L"fl"}, {L'\uFB03', L"ffi"},          {L'\uFB04', L"ffl"},    {L'\uFB05', L"st"},
        {L'\uFB06', L"st"}, {L'\u0587', L"\u0565\u0582"}, {L'\u03C2', L"\u03C3"},
    };
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        const wchar_t *replacement = nullptr;
        for (const auto &[from, to] : kFoldings)
            if (c == from)
                replacement = to;
        if (replacement)
            out += replacement;
        else
            out += c;
    }
    text = std::move(out);
}

} // namespace

std::optional<std::string> normalized(std::string_view utf8, bool composed) {
    std::wstring text;
    if (!toWide(utf8, text) || !normalizedText(text, composed))
        return std::nullopt;
    return toUtf8(text);
}

std::optional<std::string> caselessForm(std::string_view utf8) {
    std::wstring text;
    // Decomposed first, composed last: U+00C9 becomes E and U+0301, then e and U+0301, then
    // U+00E9, the same result as for an e typed with a separate accent.
    if (!toWide(utf8, text) || !normalizedText(text, false))
        return std::nullopt;
    expandFullFoldings(text);
    // Upper case first, so that letters with two small forms (the final sigma) meet in one.
    if (!mapped(text, LCMAP_UPPERCASE) || !mapped(text, LCMAP_LOWERCASE) || !normalizedText(text, true))
        return std::nullopt;
    return toUtf8(text);
}

} // namespace platform
