// A response received from the service: status code, body bytes and the one header the operations act on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// A Retry-After value is kept with at most this many bytes; no readable one is longer.
inline constexpr std::size_t kMaxRetryAfterBytes = 64;

struct HttpResponse {
    long status = 0;
    std::string body;
    // The final response's Retry-After header, when it had one (its first kMaxRetryAfterBytes bytes).
    std::optional<std::string> retryAfter = std::nullopt;
    // Bytes of the body that arrived past what the request kept of it (HttpRequest::keepBodyBytes).
    std::size_t bodyLeftOut = 0;
};
