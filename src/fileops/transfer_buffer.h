// The 256 KiB buffer of a download or an upload, kept for the next transfer.
// Under Wine, a receive into a buffer allocated for this transfer (by malloc
// or VirtualAlloc, even with its first pages already written) takes about
// 0.1 ms longer than one into a buffer used before: a quarter of a small
// download. One buffer is kept between transfers; a transfer that runs while
// another holds it gets one of its own, freed when it ends.
#pragma once

// A buffer of TransferBufferSize bytes, or NULL when memory is short. Its
// content is whatever the last transfer left in it.
unsigned char* TakeTransferBuffer(void);
// Keeps the buffer for the next transfer, or frees it when one is kept.
void ReturnTransferBuffer(unsigned char* buffer);
// Frees the kept buffer (at unload).
void FreeKeptTransferBuffer(void);
