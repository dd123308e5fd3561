#include "cli/commands.h"
#include "foundation/device_id_cache.h"
#include "foundation/settings.h"

void LoadProgramSettings() {
    LocateSettingsFile();
    ReadIMEIBufferData();
}
