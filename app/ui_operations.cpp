// Ui_MainWindow's five operations: the batch loop shared by Create, Update and Delete Users, and the exports.
#include "app/ui_mainwindow.h"

#include "operations/batchsteps.h"
#include "operations/handsets.h"
#include "operations/operationerror.h"
#include "operations/userspage.h"
#include "operations/utf8.h"

#include <functional>

namespace {

const char *const kGeneralFailure = "Error Occurred. Please refer console or info.log file for the details";

// Runs one operation inside its failure guard: anything that escapes takes the general failure path.
void guarded(Ui_MainWindow &ui, const std::function<void()> &work) {
    try {
        work();
    } catch (const std::exception &error) {
        ui.setExtraSecrets({});
        ui.console(error.what());
        ui.logException(error);
        ui.setFailureMessage(kGeneralFailure);
    }
}

// Tells whether the request made after it was constructed received a response of its own.
class RequestWatch {
public:
    explicit RequestWatch(const Ui_MainWindow &ui) : m_ui(ui), m_before(ui.responseCount) {}
    bool gotResponse() const { return m_ui.responseCount > m_before && m_ui.response.has_value(); }

private:
    const Ui_MainWindow &m_ui;
    std::size_t m_before;
};

void send(Ui_MainWindow &ui, BatchMethod method, const RowRequest &request) {
    switch (method) {
    case BatchMethod::Post:
        ui.postRequestWithData(request.target, *request.body);
        break;
    case BatchMethod::Patch:
        ui.patchRequestWithData(request.target, *request.body);
        break;
    case BatchMethod::Delete:
        ui.deleteRequest(request.target);
        break;
    }
}

// Sends one request per row of the input sheet, stops at a refused token, then writes the log workbook.
void runBatch(Ui_MainWindow &ui, const BatchParameters &parameters) {
    guarded(ui, [&] {
        ui.readExcel(ui.filePath.value_or(std::string()), parameters.inputSheet);
        if (!ui.excelDF)
            throw OperationError("The sheet " + parameters.inputSheet + " could not be read");
        SheetTable &table = *ui.excelDF;
        const std::size_t rowCount = table.rowCount();
        const std::string usersTarget = ui.getBaseUri() + "api/v1/users";
        ui.requestResponse.clear();
        ui.requestStatus.clear();

        for (std::size_t row = 0; row < rowCount; ++row) {
            const RowRequest request = parameters.rowStep(table, row, usersTarget);
            ui.setExtraSecrets(request.secrets);
            for (const std::string &trace : request.traces)
                ui.console(trace);

            const RequestWatch watch(ui);
            send(ui, parameters.method, request);
            const std::string outcome = ui.requestStatus.empty() ? std::string() : ui.requestStatus.back();
            ui.console("Row " + std::to_string(row + 1) + " of " + std::to_string(rowCount) + ": " + outcome);
            // Without a response of its own the row keeps its recorded failure; an earlier response is never
            // judged in its place.
            if (!watch.gotResponse())
                continue;

            const std::string &responseText =
                requireUtf8(ui.response->body, rowLabel(row, rowCount) + ": the response body");
            if (parameters.traceResponse)
                ui.console("Response: " + responseText);
            if (!ui.validateAuth(responseText)) {
                ui.setExtraSecrets({});
                return;
            }
        }
        ui.setExtraSecrets({});

        makeLogTable(table, ui.requestStatus, ui.requestResponse);
        ui.dfToExcel(table, parameters.logFile, parameters.logSheet);
        ui.setSuccessMsg(parameters.successMessage);
    });
}

std::string exportSuccessMessage(const std::string &path) {
    return "Operation Successful. Please refer " + path + " file for the details";
}

} // namespace

void Ui_MainWindow::createUsers() {
    runBatch(*this, createUsersBatch());
}

void Ui_MainWindow::updateUsers() {
    runBatch(*this, updateUsersBatch());
}

void Ui_MainWindow::deleteUsers() {
    runBatch(*this, deleteUsersBatch());
}

void Ui_MainWindow::expDeviceList() {
    guarded(*this, [this] {
        const std::string path = filePath.value_or(std::string());
        const RequestWatch watch(*this);
        postRequest(handsetListTarget(getDevicesBaseUri(), adminSecToken.value_or(std::string())));
        if (!watch.gotResponse())
            throw OperationError("The handset list request got no response; nothing was written");

        const std::string &responseText = requireUtf8(response->body, "The handset list");
        if (!validateAuth(responseText))
            return;
        SheetTable table = devicesTable(readHandsets(responseText));
        console("Handsets read: " + std::to_string(table.rowCount()));
        dfToExcel(table, path, "Devices List");
        setSuccessMsg(exportSuccessMessage(path));
    });
}

void Ui_MainWindow::expUsersList() {
    guarded(*this, [this] {
        const std::string path = filePath.value_or(std::string());
        const std::string baseUri = getBaseUri();
        std::vector<SheetTable::Row> rows;
        std::uint64_t skip = 0;
        bool truncated = true;
        bool operationSuccess = true;

        while (truncated) {
            const RequestWatch watch(*this);
            getRequest(usersSearchTarget(baseUri, skip));
            // Going on would repeat the page or hand a stale body on as this page: the export ends here.
            if (!watch.gotResponse())
                throw OperationError("The users page at offset " + std::to_string(skip) +
                                     " got no response; nothing was written");

            const std::string &responseText =
                requireUtf8(response->body, "The users page at offset " + std::to_string(skip));
            if (!validateAuth(responseText)) {
                truncated = false;
                operationSuccess = false;
                break;
            }
            truncated = readUsersPage(responseText, rows);
            console(std::string("Trunucated =  ") + (truncated ? "True" : "False"));
            skip += kUsersPageStep;
        }

        dfToExcel(usersTable(std::move(rows)), path, "Users List");
        if (operationSuccess)
            setSuccessMsg(exportSuccessMessage(path));
    });
}
