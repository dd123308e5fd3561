#pragma once
// Which failure the calling thread's last service call met. The operations keep their
// integer results; callers that must say what went wrong (velmora-cli) read this after
// the call. Per thread, so that one request object can serve many threads at once.
#include <string>

enum class ServiceFailure {
    None,         // answered, and the answer was taken
    Unusable,     // not sent: the URL, the size or the upload type was wrong, or the file unreadable
    Unreachable,  // no connection
    NoAnswer,     // the request or its answer did not get through within the time-out
    Closed,       // the connection closed (or broke) before any answer
    NotHttp,      // the answer does not begin with a status line, or its header never ends
    Refused,      // the service answered and refused; message holds its "message" if any
};

struct ServiceOutcome {
    ServiceFailure failure = ServiceFailure::None;
    std::string message;  // the service's own text for Refused, system code page
};

const ServiceOutcome& LastServiceOutcome();
void SetServiceOutcome(ServiceFailure failure, std::string message = {});

// A short English text of a failure ("no answer within 30 s", ...); Refused without its message.
const char* ServiceFailureText(ServiceFailure failure);
