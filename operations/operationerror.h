// The error type of the operations: a failure that ends an operation on its general failure path.
#pragma once

#include <stdexcept>

class OperationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Not a failure, but worth a line in the error log: written as a record of the level WARNING, its text on the
// record's own line, without the "Exception occurred" heading of an error record.
class OperationWarning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
