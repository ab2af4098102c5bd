// Progress reports of the file operations.
#include "fileops/fileops.h"

#include "plugin/plugin_state.h"

// Passes the host's answer back unchanged; while no callback is set the answer is 0, so the
// operation simply goes on.
int ReportProgress(WCHAR* sourceName, WCHAR* targetName, int percent) {
    if (progressCallback == NULL) return 0;
    WCHAR emptySource[1] = {0};
    WCHAR emptyTarget[1] = {0};
    return progressCallback(pluginNumber, sourceName ? sourceName : emptySource,
                            targetName ? targetName : emptyTarget, percent);
}
