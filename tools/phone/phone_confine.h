// Keeps every file-system call inside the served folder, on new kernels and
// old ones: opening a path below the folder's descriptor, and renaming
// without replacing what is already there.
#pragma once
#include <string>

// How paths are resolved, chosen once at start (before any thread).
enum {
    ConfineBeneath = 1,  // openat2 with RESOLVE_BENEATH (Linux 5.6 and later)
    ConfineWalk = 2,     // one component at a time with O_NOFOLLOW
};

// Picks the way this kernel can confine paths below rootFd: openat2 where
// it works, otherwise the walk. The environment variable
// VANTREL_PHONE_TEST_FALLBACK (tests only) forces the fallbacks of old
// kernels: "walk" takes the walk and renames without RENAME_NOREPLACE;
// "walk-nolinks" also behaves as on a file system without hard links.
// Returns ConfineBeneath or ConfineWalk, or 0 when the folder cannot be
// opened either way.
int ChooseConfinement(int rootFd);

// The chosen way, in words, for the start-up line.
const char* ConfinementText();

// Opens rel ('/'-separated components, empty for the folder itself)
// relative to rootFd. With openat2, symbolic links are followed while they
// stay inside the folder (one that leads outside fails with EXDEV). The walk
// follows no link at all: a link anywhere on the path fails with ELOOP, as
// does a "." or ".." component. Returns the descriptor, or -1 with errno set.
int OpenBeneath(int rootFd, const std::string& rel, int flags);

// Whether a link on a path is followed while it stays inside the folder.
int FollowsInsideLinks();

// Renames fromName in fromFd to toName in toFd. With replace 0 an existing
// target is never replaced (EEXIST), also where RENAME_NOREPLACE is missing.
// Returns 0 or an errno value.
int RenameItem(int fromFd, const char* fromName, int toFd, const char* toName, int replace);
