// Response bodies as text.
#include "operations/utf8.h"

#include "operations/operationerror.h"
#include "text/utf8.h"

// Hands valid bytes back as the caller's own reference, uncopied, so they must outlive the result.
const std::string &requireUtf8(const std::string &bytes, const std::string &what) {
    if (!text::isValidUtf8(bytes))
        throw OperationError(what + " is not valid UTF-8 text");
    return bytes;
}
