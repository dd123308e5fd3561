#pragma once
// XDG_RUNTIME_DIR for a process started without one (su, ssh without a login
// session, a container), before Qt looks for it.
#include <string>

namespace plat {

// Leaves a set XDG_RUNTIME_DIR alone. Otherwise sets it to the session's
// <sessionBase>/<uid> when that is the user's and 0700, else to
// ${TMPDIR:-/tmp}/runtime-<user> (the folder Qt would fall back to, with a
// warning), made 0700; when that name is someone else's or not private, to a
// new private folder beside it. Returns the folder in use, empty when none.
std::string EnsureRuntimeDir(const std::string& sessionBase = "/run/user");

}  // namespace plat
