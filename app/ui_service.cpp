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

// Turns the window's current connection values into service requests and records what came of
// them. Each request operation joins its call, address and optional JSON body with a fresh
// requestSettings() and passes them to request(), which sends, logs a failure and leaves the
// outcome to keepOutcome(). The operations return nothing, so their callers read response,
// requestStatus and requestResponse. cloudUrl and adminSecToken must be set first, as acceptRun()
// does from the form.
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

// Shows the failure dialog itself, so a caller that gets false has only to stop.
bool Ui_MainWindow::validateAuth(const std::string &responseText) {
    const TokenProblem problem = tokenProblem(responseText);
    if (problem == TokenProblem::None)
        return true;
    setFailureMessage(tokenProblemMessage(problem));
    return false;
}

RequestSettings Ui_MainWindow::requestSettings() const {
    RequestSettings settings;
    settings.token = adminSecToken;
    settings.cloudUrl = cloudUrl;
    ProxySettings &proxy = settings.proxy;
    proxy.enabled = isChecked(Proxy_CheckBox);
    // Fields behind an unticked box are not read: the user and password are filled in only when
    // both the proxy and its credentials are ticked.
    if (proxy.enabled) {
        proxy.host = textOf(Proxy_Host_Text);
        proxy.port = textOf(Proxy_Port_Text);
        proxy.credentials = isChecked(Proxy_Credentials);
        if (proxy.credentials) {
            proxy.user = textOf(Proxy_User_Text);
            proxy.password = textOf(Proxy_Passwd_Text);
        }
    }
    return settings;
}

RequestOutcome Ui_MainWindow::request(const ServiceRequest &request) {
    RequestOutcome outcome = sendRequest(httpClient(), request, [this](const std::string &line) { console(line); });
    // The exception object only carries the reason to the log; it is not thrown, so the outcome is
    // still recorded and returned.
    if (outcome.failed())
        logException(ServiceError(outcome.reason));
    keepOutcome(outcome);
    return outcome;
}

void Ui_MainWindow::keepOutcome(const RequestOutcome &outcome) {
    // Without a response the earlier one stays, so response can be older than the last entries of
    // the two lists, which grow together, one entry per request.
    if (outcome.response)
        response = outcome.response;
    requestStatus.push_back(outcome.status());
    requestResponse.push_back(outcome.message());
}

void Ui_MainWindow::postRequest(const std::string &requestUri) {
    request(makeRequest(RequestCall::Post, requestUri, std::nullopt, requestSettings()));
}

void Ui_MainWindow::postRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams) {
    request(makeRequest(RequestCall::PostWithData, requestUri, userParams, requestSettings()));
}

void Ui_MainWindow::patchRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams) {
    request(makeRequest(RequestCall::PatchWithData, requestUri, userParams, requestSettings()));
}

void Ui_MainWindow::deleteRequest(const std::string &requestUri) {
    request(makeRequest(RequestCall::Delete, requestUri, std::nullopt, requestSettings()));
}

void Ui_MainWindow::getRequest(const std::string &requestUri) {
    request(makeRequest(RequestCall::Get, requestUri, std::nullopt, requestSettings()));
}
