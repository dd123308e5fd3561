// velmora-cli login: the login window's sign-in for terminals and scripts.
#include <ostream>

#include "cli/commands.h"
#include "cli/output.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "platform/data_dirs.h"
#include "service/service_outcome.h"
#include "service/service_request.h"

int RunLogin(const LoginOptions& options, std::ostream& out, std::ostream& err) {
    std::string service = options.service;
    if (!service.empty()) {
        auto plain = PlainHost(service);
        if (!plain) {
            err << "velmora-cli: --service wants host[:port] (plain HTTP): " << TerminalSafe(service) << "\n";
            return kExitFailed;
        }
        service = *plain;
    }
    LoadProgramSettings();
    InitServiceClient();
    const std::string host = service.empty() ? ServiceHost() : service;
    if (host.empty()) {
        err << "velmora-cli: no service host: give --service or set serviceHost in " << SettingsFilePath()
            << "\n";
        return kExitFailed;
    }
    m_httpReq.SetServiceHost(host);
    auto password = PasswordFor(options.user, err);
    if (!password) return kExitFailed;

    const int rememberAtOpen = ReadLoginCredentials().remember;
    SetLoginUser(Utf8ToAnsi(options.user), Utf8ToAnsi(*password));
    SetToolVersionText(GetOwnVersion());
    if (m_httpReq.LoginRequest() != 0 || GetLoginData().token.empty()) {
        const ServiceOutcome& outcome = LastServiceOutcome();
        err << "velmora-cli: login of " << TerminalSafe(options.user) << " at " << host << " failed: "
            << (outcome.failure == ServiceFailure::None ? "answered without a token"
                                                        : ServiceFailureText(outcome.failure));
        if (!outcome.message.empty()) err << ": " << TerminalSafe(AnsiToUtf8(outcome.message));
        err << "\n";
        return kExitFailed;
    }
    // Keeping the login is what the command is for: a login that could not be kept fails.
    const std::string settings = TerminalSafe(SettingsFilePath());
    switch (SaveLoginCredentials(Utf8ToAnsi(options.user), Utf8ToAnsi(*password), options.remember,
                                 rememberAtOpen)) {
        case LoginSaved::Saved:
            break;
        case LoginSaved::NotWritten:
            err << "velmora-cli: logged in as " << TerminalSafe(options.user) << " at " << host
                << ", but the login is not kept: the settings file " << settings
                << " cannot be written; the settings stay as they are there"
                << (options.remember ? ", and the password is not remembered"
                                     : " (a password remembered there stays)")
                << "\n";
            return kExitFailed;
        case LoginSaved::PasswordUnprotected:
            err << "velmora-cli: logged in as " << TerminalSafe(options.user) << " at " << host
                << ", but the password is not remembered: no key to protect it could be kept in "
                << TerminalSafe(plat::UserConfigDir()) << "; the user name is kept in " << settings << "\n";
            return kExitFailed;
    }
    out << "logged in as " << TerminalSafe(options.user) << " at " << host
        << (options.remember ? "; the login is remembered" : "") << " (" << settings << ")\n";
    return kExitOk;
}
