// The utility's one form: every widget, the run state and the member operations of all subsystems.
#pragma once

#include "service/httpclient.h"
#include "service/httpresponse.h"
#include "workbook/sheettable.h"

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QMenuBar;
class QMessageBox;
class QPushButton;
class QString;
class QStatusBar;
class QWidget;

class CredentialStore;
class Reporter;
class RequestPort;
struct Outcome;
struct RequestOutcome;
struct RequestSettings;
struct ServiceRequest;
class Diagnostics;
class HttpClient;

// What a window is made with besides its QMainWindow: the platform's parts, or stand-ins given by tests.
struct WindowParts {
    std::unique_ptr<CredentialStore> store; // null: the platform's credential store
    HttpClientOptions http;                 // trust and addresses of the HTTP client
    std::ostream *console = nullptr;        // null: standard output
};

class Ui_MainWindow {
public:
    // Builds the form on the window, loads the saved settings, then connects the signals.
    explicit Ui_MainWindow(QMainWindow *MainWindow);
    // The same, with another credential store (tests use one that is unreachable).
    Ui_MainWindow(QMainWindow *MainWindow, std::unique_ptr<CredentialStore> store);
    // The same, with the parts given.
    Ui_MainWindow(QMainWindow *MainWindow, WindowParts parts);
    ~Ui_MainWindow();
    Ui_MainWindow(const Ui_MainWindow &) = delete;
    Ui_MainWindow &operator=(const Ui_MainWindow &) = delete;

    // Window and start-up
    void setupUi(QMainWindow *MainWindow);
    void retranslateUi(QMainWindow *MainWindow);

    // Run and dialogs
    void runScript();
    void setInfoMsg();
    // The success dialog; `details`, when given, is its second paragraph (the counts of a batch or an export).
    void setSuccessMsg(const std::string &message, const std::string &details = std::string());
    // With a reason, the box shows it masked as its detailed text.
    void setFailureMessage(const std::string &message, const std::string &reason = std::string());
    // The dialog that closes an operation by how it ended: the success dialog, the "Failed" dialog with the reason
    // behind "Show Details...", the token check's own, or none after a stop.
    void showOutcome(const Outcome &outcome);

    // Batch menu: previews the chosen batch for the form as it stands (the same checks and alerts as Run), then
    // offers to open the preview workbook or to run the batch.
    void previewChanges();
    // Batch menu: sends again the rows of the chosen batch's log workbook (in the working folder, where Run writes
    // it) that did not succeed, the passwords taken from the workbook the form names, and writes the log back.
    void retryRows();
    // Batch menu: Sync Users from a Roster… takes the form as Run does, the path field naming the roster; asks what
    // becomes of the cloud's users the roster lacks, previews, and offers to open the preview or to run it (the
    // number of removals typed in first when the guard asks for it).
    void syncUsersFromRoster();
    // Preview Changes… and Retry Rows… are enabled while the drop-down names a batch and no operation holds the
    // window; Sync Users from a Roster… while no operation holds it.
    void updateBatchMenu();

    // Form behaviour
    void fileBrowse();
    void changeFileType();
    void proxySetup();
    void proxyCredentialSetup();

    // Shows a notice from the launcher (plain text, see plainStartupNotice) on the status bar and the console.
    void showStartupNotice(const std::string &notice);
    // For each journal that a batch which did not finish left in the working folder: offers to write its log from
    // it (recoverJournal), before anything else is done. Returns how many logs were written.
    int offerPendingJournals();

    // Settings
    void initializeText();
    void createTextFile();

    // Service addressing, token check and requests
    std::string getBaseUri() const;
    std::string getDevicesBaseUri() const;
    bool validateAuth(const std::string &responseText);
    void postRequest(const std::string &requestUri);
    void postRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams);
    void patchRequestWithData(const std::string &requestUri, const nlohmann::ordered_json &userParams);
    void deleteRequest(const std::string &requestUri);
    void getRequest(const std::string &requestUri);
    // The token, proxy and Cloud URL as the form and run state hold them now.
    RequestSettings requestSettings() const;
    // What the five request operations share: sends the request, keeps the run state up to date as they do,
    // and returns the verdict.
    RequestOutcome request(const ServiceRequest &request);
    // What request() keeps of an outcome in the run state: the response, and one entry in each outcome list.
    void keepOutcome(const RequestOutcome &outcome);

    // Workbooks
    void readExcel(const std::string &path, const std::string &sheetName);
    void dfToExcel(const SheetTable &inputDF, const std::string &excelfileName, const std::string &sheetName);

    // Operations
    void createUsers();
    void updateUsers();
    void deleteUsers();
    void expDeviceList();
    void expUsersList();

    // Console and error log; every line is masked against the secrets of the form and run state.
    void console(const std::string &line);
    void logException(const std::exception &error);
    // Extra secrets masked besides the token and proxy password (e.g. a user password of the row under way).
    void setExtraSecrets(std::vector<std::string> secrets);

    HttpClient &httpClient() { return *m_http; }

    // Widgets
    QWidget *centralwidget = nullptr;
    QLabel *pic = nullptr;
    QPushButton *CloudUrl_Btn = nullptr;
    QLineEdit *CloudUrl_Text = nullptr;
    QPushButton *AdminSecToken_Btn = nullptr;
    QLineEdit *AdminSecToken_Text = nullptr;
    QPushButton *Operation_Btn = nullptr;
    QComboBox *Operation_DrpDwn = nullptr;
    QPushButton *ExcelPath_Btn = nullptr;
    QLineEdit *ExcelPath_Text = nullptr;
    QCheckBox *Proxy_CheckBox = nullptr;
    QLabel *Proxy_Host_Label = nullptr;
    QLineEdit *Proxy_Host_Text = nullptr;
    QLabel *Proxy_Port_Label = nullptr;
    QLineEdit *Proxy_Port_Text = nullptr;
    QCheckBox *Proxy_Credentials = nullptr;
    QLabel *Proxy_User_Label = nullptr;
    QLineEdit *Proxy_User_Text = nullptr;
    QLabel *Proxy_Passwd_Label = nullptr;
    QLineEdit *Proxy_Passwd_Text = nullptr;
    QPushButton *Run_Btn = nullptr;
    std::unique_ptr<QMessageBox> msg;
    QMenuBar *menubar = nullptr;
    QMenu *menu_About = nullptr;
    QAction *action_Guid = nullptr;
    QAction *action_Vendor = nullptr;
    QAction *action_Developer = nullptr;
    QAction *action_Contact = nullptr;
    QAction *action_Version = nullptr;
    QMenu *menu_Batch = nullptr;
    QAction *action_PreviewChanges = nullptr;
    QAction *action_RetryRows = nullptr;
    QAction *action_SyncUsers = nullptr;
    QStatusBar *statusbar = nullptr;

    // Run state
    std::optional<std::string> cloudUrl;
    std::optional<std::string> adminSecToken;
    std::optional<std::string> filePath;
    std::optional<SheetTable> excelDF;
    std::optional<HttpResponse> response;
    std::vector<std::string> requestStatus;
    std::vector<std::string> requestResponse;

private:
    void connectSignals();
    // What Run does before the operation: opens the error log, takes the three entries into the run state, shows
    // the alert when one is missing (false) and saves the settings. False also while an operation holds the window.
    bool acceptRun();
    // Runs an operation's core with the window busy, through the window's request port and reporter, and shows the
    // dialog of how it ended once the window is given back. False when the window was closed meanwhile (it closes
    // once the operation has stopped). `stopping` is the status text once the window is closed during the operation.
    bool runOperation(const QString &stopping, const std::function<Outcome(RequestPort &, Reporter &)> &operation);
    // The operation under the lock of the file it writes; refused, the refusal is how it ended.
    static Outcome underLock(const std::string &target, Reporter &reporter, const std::function<Outcome()> &operation);
    // The dialog that ends a preview; true when the administrator chose to run the batch now.
    bool showPreviewDialog(const std::string &counts, const std::string &path);
    std::vector<std::string> currentSecrets() const;

    QMainWindow *m_window = nullptr;
    std::unique_ptr<Diagnostics> m_diagnostics;
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<CredentialStore> m_store;
    std::vector<std::string> m_extraSecrets;
};
