// The five operations as plain code over a request port and a reporter: the batch loop and the two exports.
#pragma once

#include "operations/batchschedule.h"
#include "operations/batchsteps.h"
#include "operations/outcome.h"
#include "operations/ports.h"
#include "operations/preview.h"
#include "operations/stopgrace.h"
#include "workbook/sheettable.h"
#include "workbook/xlsxreader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class RetryRows;

inline constexpr const char kGeneralFailure[] = "Error Occurred. Please refer console or info.log file for the details";

// After this many pages in a row that hold no users but promise more, the users export gives up.
inline constexpr std::size_t kEmptyPagesLimit = 100;

// How a batch ended: the outcome, and whether its log workbook (or the record instead) was written.
struct BatchSummary : Outcome {
    bool logWritten = false;
};

// Where the batch reads and writes.
struct BatchFiles {
    std::string inputPath; // the workbook named in the form
    std::string baseUri;   // the REST base of the cloud
    std::string logPath;   // where the log workbook goes; empty: the operation's own log file name
    // Started from a preview: the cloud's users are read (as the preview reads them) before anything is sent, and
    // the log workbook gets a second sheet, "Undo", that undoes the rows that succeeded with the values read then.
    bool undo = false;
    // A retry: the rows sent are these rows of an earlier log, and their outcomes are merged back into it.
    std::shared_ptr<const RetryRows> retry = nullptr;
    // Rows made by code (a sync's actions) that the batch sends instead of reading inputPath's sheet.
    const SheetTable *prepared = nullptr;
    // Only the benchmark runs a batch without its journal, to measure what the journal costs.
    bool withoutJournal = false;
};

// Runs one operation inside its failure guard: anything that escapes takes the general failure path, its console
// line and error record, and becomes the outcome's message and reason. An ending not yet decided becomes a workbook
// failure or a failure by the kind of what escaped. False after a failure.
bool guarded(Reporter &reporter, Outcome &outcome, const std::function<void()> &work);

// One batch: reads the input sheet, checks every row and the log workbook's place before anything is sent, sends one
// request per row, and writes the log workbook whenever a request went out, with the rows never sent marked "Not
// sent". Should the log workbook fail then, the same columns go to a CSV record beside it (recordPath). Once a stop
// is asked for, requests under way get `answerAfterStop` more for their answers (none once it is asked again), then
// are given up and logged "Failed". Reports only through the reporter. `table` receives the sheet as read and, once
// written, the log table. With files.undo it reads the cloud's users after the check and writes nothing and sends
// nothing when that ends at a stop or a refused token.
BatchSummary runBatch(const BatchParameters &parameters, const BatchFiles &files, RequestPort &port, Reporter &reporter,
                      std::optional<SheetTable> &table, std::chrono::milliseconds answerAfterStop = kAnswerAfterStop);

// Export Devices List: one request for the handset list, written sorted by status to `path`.
Outcome exportDevices(const std::string &path, const std::string &devicesBaseUri, const std::string &token,
                      RequestPort &port, Reporter &reporter);

// How much the users export and the preview gather before they give up: what one sheet holds below its header row,
// and the memory budget of a workbook read (what is kept of every page, and the text, the document and the cells
// of the page being read).
struct UsersExportLimits {
    std::size_t maxUsers = 1048575;
    std::uint64_t maxBytes = XlsxReadLimits{}.maxTableBytes;
};

// Export Users List: pages through the user search and writes every user to `path`. Past either limit the export
// ends on the general failure path, naming how many users had been read, and writes nothing.
Outcome exportUsers(const std::string &path, const std::string &baseUri, RequestPort &port, Reporter &reporter,
                    const UsersExportLimits &limits = {});

// How a preview ended: the workbook's path, and once the comparison is made, the preview itself.
struct PreviewSummary : Outcome {
    std::string path;     // where the preview workbook goes
    bool written = false; // the preview workbook was written
    std::optional<BatchPreview> preview;
};

// previewFileName of the batch, in the folder of logPath when one is given, else in the working folder.
std::string previewPath(const BatchParameters &parameters, const std::string &logPath);

// The preview of a batch: reads and checks the sheet as runBatch does (a sheet that fails ends as SheetFaults),
// reads the cloud's users through the user search as exportUsers does, with GET requests only and within the
// export's limits, decides every row (previewBatch) and writes the preview workbook to previewPath. Sends nothing
// that changes anything. Stopped on request or at a refused token it writes nothing.
PreviewSummary previewOperation(const BatchParameters &parameters, const BatchFiles &files, RequestPort &port,
                                Reporter &reporter, const UsersExportLimits &limits = {});

// Reads the cloud's users as the preview compares them, each page indexed while the next is on its way. Null when
// stopped on request (the ending set to Stopped) or at a refused token (the ending and problem set); the console says
// so, with `what` ("The preview") and what was not done ("nothing was written"). `title` heads the progress.
std::unique_ptr<CloudUsers> readCloudUsers(const std::string &baseUri, RequestPort &port, Reporter &reporter,
                                           const UsersExportLimits &limits, Outcome &outcome, const std::string &title,
                                           const std::string &what, const std::string &nothing);

// "Operation Successful. Please refer <path> file for the details".
std::string exportSuccessMessage(const std::string &path);
