// How an operation ended: the one value every operation hands back, which each front end shows in its own words
// (the window a dialog, tessaron an exit status, a closing line and a JSON summary line).
#pragma once

#include "service/tokencheck.h"

#include <cstddef>
#include <string>

// How an operation ended.
enum class Ending {
    Done,            // every row was sent (some may have failed), or the export was written
    TokenRefused,    // the token check refused the security token
    SheetFaults,     // the sheet failed the check; nothing was sent
    Unreachable,     // the service could not be reached
    Stopped,         // stopped on request (StopCause)
    WorkbookFailure, // a workbook could not be read or written
    Failed,          // any other failure, a refusal to start included
};

struct Outcome {
    Ending ending = Ending::Done;
    // The rows of a batch.
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    std::size_t notSent = 0;
    std::string file;       // the workbook written: the log, the export or the preview
    std::string recordPath; // when the log workbook could not be written: where the rows' outcomes went instead
    // What the operation says at its close, empty when it says nothing (a stop): the success message and its
    // details, or what went wrong.
    std::string message;
    std::string details;
    // For a failure: what escaped, as the console shows it; a front end without a console to refer to adds it.
    std::string reason;
    TokenProblem problem = TokenProblem::None; // the token check's refusal
};

// What a front end shows at the close: nothing, the success message, the failure or the token check's refusal.
enum class Closing { None, Success, Failure, TokenRefused };
// A stop says nothing; a failure after a refused token (a workbook that could not be written, say) is the failure.
inline Closing closingOf(const Outcome &outcome) {
    switch (outcome.ending) {
    case Ending::Stopped:
        return Closing::None;
    case Ending::Done:
        return outcome.message.empty() ? Closing::None : Closing::Success;
    case Ending::TokenRefused:
        return outcome.message.empty() ? Closing::TokenRefused : Closing::Failure;
    default:
        return Closing::Failure;
    }
}
