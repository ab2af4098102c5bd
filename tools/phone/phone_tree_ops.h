// File-system work below one folder descriptor, never following a symbolic
// link that the walk meets: recursive delete and copy, the temporary names
// of half-done items, and the check that a folder is not moved or copied
// into itself. Functions return 0, an errno value or TreeTooDeep.
#pragma once
#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

enum {
    TreeDepthLimit = 256,      // deeper trees are refused rather than exhausting descriptors
    TreeTooDeep = -2,          // returned instead of an errno value when that limit is reached
    CopyBufferSize = 1 << 20,
};

// ".vantrel-<16 hex digits>.part": where uploads and copies are built before
// they are renamed into place.
std::string TemporaryName();

// Milliseconds since 1970 of a stat time; 0 (no time) before 1970.
uint64_t MsFromTimespec(const struct timespec& t);
struct timespec TimespecFromMs(uint64_t ms);

// Sets the modification time of the open item fd, leaving its access time.
int SetModificationTime(int fd, const struct timespec& time);

// The folder's next entry besides "." and "..", or null at the end. *err is
// then 0, or the errno of a read that failed part-way: a caller tells a
// complete folder from a cut one by it.
struct dirent* NextEntry(DIR* dir, int* err);

// Removes name in the folder parentFd: a file or link, or a folder with
// everything in it.
int RemoveTree(int parentFd, const char* name);

// Copies the open item srcFd (a file or a folder, described by st) to name
// in the folder dstParentFd, keeping modes and modification times. Links
// inside a copied folder are copied as links. On failure the caller removes
// what was made.
int CopyItem(int srcFd, const struct stat& st, int dstParentFd, const char* name);

// 1 when the folder dirFd is the folder `folder` or lies inside it; the walk
// goes up until it meets the served folder rootSt.
int IsInsideFolder(int dirFd, const struct stat& folder, const struct stat& rootSt);

// 1 when the folder name in parentFd has no entries besides "." and "..".
int IsEmptyFolder(int parentFd, const char* name);
