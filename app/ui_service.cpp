// Ui_MainWindow's service members: addresses, token check and the five request operations.
#include "app/ui_mainwindow.h"

#include "buildconfig.h"
#include "operations/ports.h"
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

static RequestOutcome runCall(Ui_MainWindow &ui, const CallShape &shape, const std::string &requestUri,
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
    RequestOutcome result;
    if (outcome.response) {
        result.responded = true;
        result.status = outcome.response->status;
        result.body = outcome.response->body;
        ui.response = std::move(outcome.response);
    }
    if (outcome.failure) {
        if (!result.responded)
            result.whyNoAnswer = outcome.failure->what();
        if (!shape.quiet)
            ui.console(outcome.failure->what());
        ui.logException(*outcome.failure);
    }
    result.rowStatus = outcome.status;
    result.rowMessage = outcome.message;
    ui.requestStatus.push_back(std::move(outcome.status));
    ui.requestResponse.push_back(std::move(outcome.message));
    return result;
}

RequestOutcome Ui_MainWindow::request(RequestCall call, const std::string &requestUri,
                                      const nlohmann::ordered_json *userParams) {
    switch (call) {
    case RequestCall::PostWithData:
        return runCall(*this, {"POST", true, false}, requestUri, userParams);
    case RequestCall::PatchWithData:
        return runCall(*this, {"PATCH", true, false}, requestUri, userParams);
    case RequestCall::Delete:
        return runCall(*this, {"DELETE", true, false}, requestUri, nullptr);
    case RequestCall::Post:
        return runCall(*this, {"POST", false, false}, requestUri, nullptr);
    case RequestCall::Get:
        break;
    }
    return runCall(*this, {"GET", true, true}, requestUri, nullptr);
}

void Ui_MainWindow::postRequest(const std::string &requestUri) {
    request(RequestCall::Post, requestUri, nullptr);
}

void Ui_MainWindow::postRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams) {
    request(RequestCall::PostWithData, requestUri, &userParams);
}

void Ui_MainWindow::patchRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams) {
    request(RequestCall::PatchWithData, requestUri, &userParams);
}

void Ui_MainWindow::deleteRequest(const std::string &requestUri) {
    request(RequestCall::Delete, requestUri, nullptr);
}

void Ui_MainWindow::getRequest(const std::string &requestUri) {
    request(RequestCall::Get, requestUri, nullptr);
}
