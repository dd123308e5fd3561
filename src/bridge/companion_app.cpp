#include "bridge/companion_app.h"

namespace bridge {

std::string RavlinDataText(std::string_view packageName, int round) {
    return std::string(packageName) + "#" + std::to_string(round);
}

std::string RavlinLogPhonePath(std::string_view packageName, int round) {
    return std::string(kRavlinLogPhoneDir) + std::string(packageName) + "_" + std::to_string(round) + ".csv";
}

}  // namespace bridge
