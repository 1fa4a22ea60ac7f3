// HTTP over libcurl as values: a request in, a response or an error text out.
#pragma once

#include "service/httpresponse.h"

#include <optional>
#include <string>

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;
};
