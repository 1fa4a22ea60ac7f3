// Ui_MainWindow's service members: addresses, token check and the five request operations.
#include "app/ui_mainwindow.h"

#include "buildconfig.h"
#include "service/addressing.h"
#include "service/httpclient.h"
#include "service/requestlayer.h"
#include "service/tokencheck.h"

#include <QCheckBox>
#include <QLineEdit>

namespace {

std::string textOf(const QLineEdit *edit) {
    return edit ? edit->text().toStdString() : std::string();
}

bool isChecked(const QCheckBox *box) {
    return box && box->isChecked();
}

} // namespace

std::string Ui_MainWindow::getBaseUri() const {
    return baseUri(cloudUrl.value_or(std::string()), buildconfig::serviceDomain);
}

std::string Ui_MainWindow::getDevicesBaseUri() const {
    return devicesBaseUri(cloudUrl.value_or(std::string()), buildconfig::serviceDomain);
}

bool Ui_MainWindow::validateAuth(const std::string &responseText) {
    const TokenProblem problem = tokenProblem(responseText);
    if (problem == TokenProblem::None)
        return true;
    setFailureMessage(tokenProblemMessage(problem));
    return false;
}

namespace {

// The five request operations differ only in method, header, body and how much they trace.
struct CallShape {
    const char *method;
    bool authorized;
    bool quiet; // the user search writes neither the unauthenticated proxy URL nor the failure line
};

} // namespace

static void runCall(Ui_MainWindow &ui, const CallShape &shape, const std::string &requestUri,
                    const nlohmann::ordered_json *userParams) {
    ProxyForm proxy;
    proxy.enabled = isChecked(ui.Proxy_CheckBox);
    if (proxy.enabled) {
        proxy.host = textOf(ui.Proxy_Host_Text);
        proxy.port = textOf(ui.Proxy_Port_Text);
        proxy.credentials = isChecked(ui.Proxy_Credentials);
        if (proxy.credentials) {
            proxy.user = textOf(ui.Proxy_User_Text);
            proxy.password = textOf(ui.Proxy_Passwd_Text);
        }
    }

    ServiceCall call;
    call.method = shape.method;
    call.target = requestUri;
    if (shape.authorized)
        call.token = ui.adminSecToken.value_or(std::string());
    else if (ui.adminSecToken)
        call.extraSecrets.push_back(*ui.adminSecToken); // the devices list carries it in the query
    if (userParams)
        call.body = *userParams;
    call.traceProxyUrlBeforeCredentials = !shape.quiet;
    call.cloudUrl = ui.cloudUrl;

    CallOutcome outcome =
        performServiceCall(ui.httpClient(), call, proxy, [&ui](const std::string &line) { ui.console(line); });
    if (outcome.response) {
        ui.response = std::move(outcome.response);
        ++ui.responseCount;
    }
    if (outcome.failure) {
        if (!shape.quiet)
            ui.console(outcome.failure->what());
        ui.logException(*outcome.failure);
    }
    ui.requestStatus.push_back(outcome.status);
    ui.requestResponse.push_back(outcome.message);
}

void Ui_MainWindow::postRequest(const std::string &requestUri) {
    runCall(*this, {"POST", false, false}, requestUri, nullptr);
}

void Ui_MainWindow::postRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams) {
    runCall(*this, {"POST", true, false}, requestUri, &userParams);
}

void Ui_MainWindow::patchRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams) {
    runCall(*this, {"PATCH", true, false}, requestUri, &userParams);
}

void Ui_MainWindow::deleteRequest(const std::string &requestUri) {
    runCall(*this, {"DELETE", true, false}, requestUri, nullptr);
}

void Ui_MainWindow::getRequest(const std::string &requestUri) {
    runCall(*this, {"GET", true, true}, requestUri, nullptr);
}
