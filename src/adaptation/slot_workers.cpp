// The workers the page starts by default: a CMainTestPhone per slot thread.
// The page reaches them only through SlotWorkerFns; they reach the page only
// through the events they post.
#include "adaptation/main_test_phone.h"
#include "adaptation/page_core.h"
#include "foundation/debug_log.h"

SlotWorkerFns DefaultSlotWorkers() {
    SlotWorkerFns fns;
    fns.test = [](WorkerContext ctx, int slot, int mode) {
        auto worker = std::make_unique<CMainTestPhone>(std::move(ctx));
        DebugLog("init test %d", slot);
        worker->InitData(slot, mode);
        DebugLog("init working %d", slot);
        worker->Working();
    };
    fns.companion = [](WorkerContext ctx, int slot) {
        auto worker = std::make_unique<CMainTestPhone>(std::move(ctx));
        DebugLog("IMEIProcess: %d", slot);
        worker->RunRavlinApp(slot);
        return worker->RavlinSaved();
    };
    return fns;
}
