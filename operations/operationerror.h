// The error type of the operations: a failure that ends an operation on its general failure path.
#pragma once

#include <stdexcept>

class OperationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
