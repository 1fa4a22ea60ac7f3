// The service client's exception type.
#pragma once

#include <stdexcept>
#include <string>

// A request that got no usable response. The text never holds a secret: it is masked before the error is made.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
