#pragma once
// The login before an adaptation run or a re-send: as api-run logs in (the
// remembered login, $VELMORA_PASSWORD or a prompt for --user), except that a
// service that cannot be reached is not fatal: the run goes on and its
// results are kept, as the program keeps them, for the next start.
#include <iosfwd>
#include <string>

enum class LoginResult {
    LoggedIn,
    Offline,  // the service did not answer: results will be kept
    Failed,   // no user, no password, or refused: named on err
};

// serviceHost: --service as given ("" for the settings' serviceHost); sets
// the program's service client to the host in use. purpose names the job in
// messages ("the run", "the re-send").
LoginResult CliServiceLogin(const std::string& userOption, const std::string& serviceOption,
                            const std::string& purpose, std::ostream& err);
