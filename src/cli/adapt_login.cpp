/*
 * Settles the host, the user and the password, in that order, from the options or the settings,
 * then sends one login request and turns its outcome into a LoginResult. A missing value ends the
 * login as Failed before anything is sent. Host, user, password and version text are all handed
 * over before LoginRequest runs.
 */
#include "cli/adapt_login.h"

#include <ostream>

#include "cli/commands.h"
#include "cli/output.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "service/service_outcome.h"
#include "service/service_request.h"

LoginResult CliServiceLogin(const std::string& userOption, const std::string& serviceOption,
                            const std::string& purpose, std::ostream& err) {
    std::string service = serviceOption;
    // The option is checked before the client is set up, so a malformed host fails early; an empty
    // one falls through to the host of the settings.
    if (!service.empty()) {
        auto plain = PlainHost(service);
        if (!plain) {
            err << "velmora-cli: --service wants host[:port] (plain HTTP): " << TerminalSafe(service) << "\n";
            return LoginResult::Failed;
        }
        service = *plain;
    }
    InitServiceClient();
    const std::string host = service.empty() ? ServiceHost() : service;
    if (host.empty()) {
        err << "velmora-cli: no service host: give --service or set serviceHost in " << SettingsFilePath()
            << "\n";
        return LoginResult::Failed;
    }
    m_httpReq.SetServiceHost(host);

    LoginCredentials remembered = ReadLoginCredentials();
    const std::string user = userOption.empty() ? remembered.userName : userOption;
    if (user.empty()) {
        err << "velmora-cli: no user for " << purpose << ": give --user or remember a login in the settings ("
            << SettingsFilePath() << ")\n";
        return LoginResult::Failed;
    }
    std::string password;
    // The remembered password belongs to the remembered user, so a user given by option is asked
    // for one even when the names are equal. A remembered name without the remember mark is asked
    // too.
    if (userOption.empty() && remembered.remember == 1) {
        password = remembered.passWord;
    } else {
        auto asked = PasswordFor(user, err);
        if (!asked) return LoginResult::Failed;
        password = *asked;
    }
    SetLoginUser(user, password);
    SetToolVersionText(GetOwnVersion());
    // A zero return alone is not a login: without a token the code goes on to the outcome below.
    if (m_httpReq.LoginRequest() == 0 && !GetLoginData().token.empty()) return LoginResult::LoggedIn;

    const ServiceOutcome& outcome = LastServiceOutcome();
    switch (outcome.failure) {
        case ServiceFailure::Unreachable:
        case ServiceFailure::NoAnswer:
        case ServiceFailure::Closed:
        case ServiceFailure::NotHttp:
            err << "velmora-cli: service " << host << ": " << ServiceFailureText(outcome.failure)
                << "; going on without it: results are kept and sent at the next start\n";
            return LoginResult::Offline;
        case ServiceFailure::Refused:
            err << "velmora-cli: login of " << TerminalSafe(user) << " "
                << ServiceFailureText(outcome.failure) << ": "
                << (outcome.message.empty() ? "(no message)" : TerminalSafe(AnsiToUtf8(outcome.message)))
                << "\n";
            return LoginResult::Failed;
        // Both leave the switch for the last message: the request brought neither a token nor a
        // refusal.
        case ServiceFailure::Unusable:
        case ServiceFailure::None:
            break;
    }
    err << "velmora-cli: login of " << TerminalSafe(user) << " answered without a token by " << host << "\n";
    return LoginResult::Failed;
}
