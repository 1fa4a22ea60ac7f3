// A response received from the service: status code and body bytes.
#pragma once

#include <string>

struct HttpResponse {
    long status = 0;
    std::string body;
};
