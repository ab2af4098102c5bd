// One slot, swapped atomically: the host's threads never wait for each other.
#include "fileops/transfer_buffer.h"

#include <stdlib.h>
#include <windows.h>

#include "connection/protocol.h"

// Taking empties the slot and returning refills it, so a buffer belongs to one transfer at a time;
// a transfer that finds NULL allocates its own.
static void* volatile keptBuffer = NULL;

unsigned char* TakeTransferBuffer(void) {
    void* buffer = InterlockedExchangePointer(&keptBuffer, NULL);
    if (buffer == NULL) buffer = malloc(TransferBufferSize);
    return (unsigned char*)buffer;
}

void ReturnTransferBuffer(unsigned char* buffer) {
    if (buffer == NULL) return;
    // The slot is filled only while empty; otherwise this buffer is surplus.
    if (InterlockedCompareExchangePointer(&keptBuffer, buffer, NULL) != NULL) free(buffer);
}

void FreeKeptTransferBuffer(void) {
    free(InterlockedExchangePointer(&keptBuffer, NULL));
}
