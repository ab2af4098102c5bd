// The host's find handles: the whole listing is built in FsFindFirstW and
// handed out one record per call.
#include <stdlib.h>

#include "listing/find_list.h"
#include "plugin/host_interface.h"
#include "plugin/path_model.h"

HANDLE WINAPI FsFindFirstW(WCHAR* path, WIN32_FIND_DATAW* findData) {
    FindList* list = (FindList*)calloc(1, sizeof(FindList));
    if (list == NULL) return INVALID_HANDLE_VALUE;
    if (PathDepth(path) == 0) {
        ListRoot(list);
    } else if (!ListPhoneFolder(list, path)) {
        // A listing is shown whole or not at all.
        FreeFindList(list);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (list->count == 0) {
        FreeFindList(list);
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    if (findData != NULL) *findData = list->records[0];
    list->cursor = 1;
    return (HANDLE)list;
}

BOOL WINAPI FsFindNextW(HANDLE handle, WIN32_FIND_DATAW* findData) {
    if (handle == INVALID_HANDLE_VALUE || handle == NULL) return FALSE;
    FindList* list = (FindList*)handle;
    if (list->cursor >= list->count) return FALSE;
    if (findData != NULL) *findData = list->records[list->cursor];
    list->cursor++;
    return TRUE;
}

int WINAPI FsFindClose(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE && handle != NULL) FreeFindList((FindList*)handle);
    return 0;
}
