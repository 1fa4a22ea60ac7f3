// Unicode normalisation and case folding of UTF-8 text, through ICU.
#include "platform/unicode.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <limits>

namespace platform {

namespace {

// Far beyond any name or secret; keeps every length within ICU's 32-bit counts, growth by folding included.
constexpr std::size_t kMaxLength = std::numeric_limits<int32_t>::max() / 8;

// Fails on malformed UTF-8 and on text above kMaxLength, so callers see an overlong text just as
// they see an invalid one.
bool toUtf16(std::string_view utf8, std::u16string &out) {
    if (utf8.size() > kMaxLength)
        return false;
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    // UTF-16 never needs more units than UTF-8 has bytes: one to three bytes become one unit, four
    // bytes become two. The buffer is therefore large enough at once and is cut to the real length
    // below.
    out.resize(utf8.size());
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                  &error);
    if (U_FAILURE(error))
        return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
}

std::string toUtf8(const std::u16string &utf16) {
    // One UTF-16 unit takes at most three bytes, and a surrogate pair takes four for its two
    // units.
    std::string out(utf16.size() * 3, '\0');
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(), static_cast<int32_t>(utf16.size()),
                &error);
    out.resize(U_SUCCESS(error) ? static_cast<std::size_t>(length) : 0);
    return out;
}

// Calls ICU's `transform(destination, capacity, error)` with room enough, growing once when it asks for more.
template <typename Transform> bool transformed(std::u16string &text, Transform &&transform) {
    // Room for threefold growth, plus 8 units for very short texts: 4 units get a buffer of 20.
    std::u16string out(text.size() * 3 + 8, u'\0');
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = transform(text, out.data(), static_cast<int32_t>(out.size()), &error);
    // On overflow ICU still returns the full length needed, so a second call with exactly that
    // size is enough. The error must be cleared first, because ICU functions do nothing when they
    // are passed a failure code.
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        error = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        length = transform(text, out.data(), static_cast<int32_t>(out.size()), &error);
    }
    if (U_FAILURE(error))
        return false;
    out.resize(static_cast<std::size_t>(length));
    // Replaced only after success; a failed transform leaves the caller's text as it was.
    text = std::move(out);
    return true;
}

bool normalizedText(std::u16string &text, bool composed) {
    UErrorCode error = U_ZERO_ERROR;
    // ICU owns these shared instances, so they must not be closed here.
    const UNormalizer2 *form = composed ? unorm2_getNFCInstance(&error) : unorm2_getNFDInstance(&error);
    if (U_FAILURE(error))
        return false;
    return transformed(text, [form](const std::u16string &in, UChar *out, int32_t capacity, UErrorCode *status) {
        return unorm2_normalize(form, in.data(), static_cast<int32_t>(in.size()), out, capacity, status);
    });
}

bool caseFolded(std::u16string &text) {
    return transformed(text, [](const std::u16string &in, UChar *out, int32_t capacity, UErrorCode *status) {
        // The default folding does not depend on the locale: "I" becomes "i" even where Turkish
        // rules would give a dotless one. The result may be longer than the input, as "ß" becomes
        // "ss".
        return u_strFoldCase(out, capacity, in.data(), static_cast<int32_t>(in.size()), U_FOLD_CASE_DEFAULT, status);
    });
}

} // namespace

std::optional<std::string> normalized(std::string_view utf8, bool composed) {
    std::u16string text;
    if (!toUtf16(utf8, text) || !normalizedText(text, composed))
        return std::nullopt;
    return toUtf8(text);
}

std::optional<std::string> caselessForm(std::string_view utf8) {
    std::u16string text;
    // The order matters: decomposing first lets folding work on the base letters, and composing
    // last gives equal texts the same form. "É" (U+00C9) becomes E plus U+0301, then e plus
    // U+0301, then "é" (U+00E9), and so does "E" typed with a separate accent.
    if (!toUtf16(utf8, text) || !normalizedText(text, false) || !caseFolded(text) || !normalizedText(text, true))
        return std::nullopt;
    return toUtf8(text);
}

} // namespace platform
