// Each batch operation described once: its sheet and columns, its request, its log, its preview and its undo.
#pragma once

#include "service/requestlayer.h"

#include <string>
#include <vector>

class RowCells;
struct RowRequest;

// What a batch does to each row's user, and so the request method, the preview's verdicts and the counts.
enum class BatchMethod { Post, Patch, Delete };

// How a column's cell goes into the request.
enum class CellUse {
    UserName, // its cell text names the row's user; an empty cell is a fault, as it would send "nan"
    Text,     // its cell text
    Json,     // its cell text parsed as JSON
    Password, // its cell text, masked on the console; the log empties every Password column
};

// One column the batch reads, in the order it reads them.
struct KindColumn {
    const char *name;
    CellUse use;
    // Read, and so required, only in rows whose cell of this earlier Text column equals false; null: in every row.
    const char *onlyWhenFalse = nullptr;
};

// One member of the JSON body and the column whose cell it carries, in the body's order.
struct BodyMember {
    const char *member;
    const char *column;
};

// Where a row's request goes: base URI + "api/v1/users", or that with "?username=" and the row's user name encoded.
enum class KindTarget { Users, UserQuery };

// How the preview compares a sent member with what the user search shows: texts exactly, booleans as the cloud reads
// them, lists as sets.
enum class Comparison { Text, Boolean, List };

struct ComparedField {
    const char *column;
    const char *member;
    Comparison comparison;
};

// Makes the request of one row; `usersTarget` is base URI + "api/v1/users".
using RowStep = RowRequest (*)(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings);

struct BatchKind {
    std::string title; // "Create Users", as the drop-down names it
    std::string inputSheet;
    RowStep rowStep = nullptr;
    bool traceResponse = false; // the response text goes to the console
    std::string logFile;
    std::string logSheet;
    std::string successMessage;
    BatchMethod method = BatchMethod::Post;

    std::string command;     // the tessaron command: "create"
    std::string helpLine;    // what the command does, for tessaron --help: "create one user per row"
    std::string helpSummary; // the same for tessaron create --help: "Creates one user per row"
    RequestCall call = RequestCall::PostWithData;
    KindTarget target = KindTarget::Users;
    std::vector<KindColumn> columns; // every column the batch reads, in reading order
    std::vector<BodyMember> body;    // empty: the request has no body
    bool traceTarget = false;        // the target goes to the console after the body
    std::string previewFile;
    std::vector<ComparedField> compared;      // what the preview compares for a user the search shows
    const BatchKind &(*undoKind)() = nullptr; // the batch the preview's and the log's Undo sheets are fed to
    // The Read me's line on the Undo sheet: what it does, then (after the sheet and the batch to feed it to) what
    // else to know; the caveat may be empty.
    std::string undoEffect;
    std::string undoCaveat;
};

// The batch parameters are the kind's description.
using BatchParameters = BatchKind;

const BatchKind &createUsersBatch();
const BatchKind &updateUsersBatch();
const BatchKind &deleteUsersBatch();

// Every batch kind, in the drop-down's order.
const std::vector<const BatchKind *> &batchKinds();
// The kind of that title ("Create Users"), of that command ("create"); null for none.
const BatchKind *batchKindTitled(const std::string &title);
const BatchKind *batchKindOfCommand(const std::string &command);

// The columns of the kind's sheet, in order: what the template holds, what the check asks for.
std::vector<std::string> columnNames(const BatchKind &kind);
// The column that names the row's user ("Email", "UserID").
const char *userColumn(const BatchKind &kind);
