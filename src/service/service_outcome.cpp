#include "service/service_outcome.h"

namespace {
thread_local ServiceOutcome t_outcome;
}  // namespace

const ServiceOutcome& LastServiceOutcome() {
    return t_outcome;
}

void SetServiceOutcome(ServiceFailure failure, std::string message) {
    t_outcome.failure = failure;
    t_outcome.message = std::move(message);
}

const char* ServiceFailureText(ServiceFailure failure) {
    switch (failure) {
        case ServiceFailure::None:
            return "answered";
        case ServiceFailure::Unusable:
            return "request not sent";
        case ServiceFailure::Unreachable:
            return "unreachable";
        case ServiceFailure::NoAnswer:
            return "no answer within 30 s";
        case ServiceFailure::Closed:
            return "connection closed without an answer";
        case ServiceFailure::NotHttp:
            return "not an HTTP answer";
        case ServiceFailure::Refused:
            return "refused by the service";
    }
    return "failed";
}
