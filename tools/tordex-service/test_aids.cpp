// The test mode's controls: faults on demand and the request record.
#include "faults.h"
#include "journal.h"
#include "json_text.h"
#include "service.h"

namespace tordex {

// Connects the fault table and the journal to the server: a hook consults the table for requests
// outside /test/, and four routes add, clear and list the rules and show the journal. The lambdas
// hold references, so both objects must outlive the server's use of these handlers.
void InstallTestAids(OneShotServer& server, Journal& journal, FaultTable& faults) {
    server.SetFaultHook(
        [&faults](const httplib::Request& req, httplib::Response& res, const std::string& type) {
            if (req.path.rfind("/test/", 0) == 0) return false;  // the controls themselves never fail
            auto rule = faults.Take(req.method, req.path, type);
            // Without a matching rule the result is false and ApplyFault is not called; otherwise
            // its own result is passed on to the server.
            return rule && ApplyFault(*rule, res);
        });
    server.Post("/test/faults", [&faults](const httplib::Request& req, httplib::Response& res) {
        FaultRule rule;
        std::string why;
        // The rule is parsed in full before the table is touched, so a body that cannot be read
        // adds nothing and the reason goes back in the 400 reply.
        if (!FaultTable::FromJson(req.body, rule, why)) {
            res.status = 400;
            res.set_content(JsonObject({{"retcode", "1"}, {"message", why}}),
                            "application/json; charset=utf-8");
            return;
        }
        faults.Add(rule);
        res.set_content(JsonObject({{"retcode", "0"}}), "application/json; charset=utf-8");
    });
    server.Post("/test/faults/clear", [&faults](const httplib::Request&, httplib::Response& res) {
        faults.Clear();
        res.set_content(JsonObject({{"retcode", "0"}}), "application/json; charset=utf-8");
    });
    server.Get("/test/faults", [&faults](const httplib::Request&, httplib::Response& res) {
        res.set_content(FaultTable::ToJson(faults.Rules()), "application/json; charset=utf-8");
    });
    server.Get("/test/requests", [&journal](const httplib::Request&, httplib::Response& res) {
        res.set_content(journal.ToJson(), "application/json; charset=utf-8");
    });
}

}  // namespace tordex
