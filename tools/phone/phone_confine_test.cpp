// Opening below the served folder and renaming without replacing, in each
// way the phone can do them: openat2 and RENAME_NOREPLACE (where this
// kernel has them), the walk with the link-based rename of old kernels, and
// the walk on a file system without hard links; and the start where a
// sandbox forbids openat2. Works in a scratch folder
// under $TMPDIR (or /tmp) and removes it at the end.
#include "phone_confine.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks count failures and carry on, so one run shows them all; main turns the count into the
// exit code.
int failed = 0;
int passed = 0;

void Check(int ok, const char* mode, const std::string& what) {
    if (ok) {
        passed++;
    } else {
        failed++;
        printf("FAIL [%s] %s\n", mode, what.c_str());
    }
}

std::string scratch;

std::string At(const char* rel) { return scratch + "/" + rel; }

void WriteText(const char* rel, const char* text) {
    FILE* f = fopen(At(rel).c_str(), "wb");
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

// Returns a marker text for a file that cannot be opened, so callers can test for absence with a
// plain comparison. Reads at most 256 bytes, enough for the short texts of the tree.
std::string ReadText(const char* rel) {
    std::string text;
    FILE* f = fopen(At(rel).c_str(), "rb");
    if (!f) return "(missing)";
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    text.assign(buf, n);
    return text;
}

// Uses lstat so that a link to a folder does not count as a folder.
int IsFolder(const char* rel) {
    struct stat st;
    return lstat(At(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path) == 0 ? 0 : -1; }

// FTW_DEPTH visits a folder after its contents, since remove needs it empty. FTW_PHYS must stay:
// the tree holds links to ".." and "/", and following them would delete files outside the scratch
// folder.
void RemoveScratch() { nftw(scratch.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// A fresh tree: root/ with files, folders and links, and a file outside it.
// Returns root's descriptor.
int MakeTree() {
    RemoveScratch();
    mkdir(scratch.c_str(), 0700);
    mkdir(At("root").c_str(), 0700);
    mkdir(At("root/dir").c_str(), 0700);
    mkdir(At("root/empty").c_str(), 0700);
    mkdir(At("root/full").c_str(), 0700);
    WriteText("root/full/keep.txt", "keep");
    WriteText("root/a.txt", "A");
    WriteText("root/b.txt", "B");
    WriteText("root/dir/inner.txt", "inner");
    WriteText("outside.txt", "secret");
    // The links in and alink stay inside root, while up and slash lead out of it. The opening
    // checks need both kinds.
    if (symlink("dir", At("root/in").c_str()) != 0 || symlink("..", At("root/up").c_str()) != 0 ||
        symlink("/", At("root/slash").c_str()) != 0 || symlink("a.txt", At("root/alink").c_str()) != 0) {
        printf("cannot make the links of the tree\n");
    }
    return open(At("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens rel and returns 0 or the errno of the failure.
int OpenError(int rootFd, const char* rel, int flags) {
    int fd = OpenBeneath(rootFd, rel, flags);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// Needs the tree from MakeTree and a finished ChooseConfinement, whose choice decides which column
// of the table applies.
void CheckOpening(const char* mode, int rootFd) {
    int beneath = FollowsInsideLinks();
    struct Case {
        const char* rel;
        int flags;
        int expected;        // with the walk
        int expectedBeneath; // with openat2
    } cases[] = {
        {"", O_PATH | O_DIRECTORY, 0, 0},
        {"a.txt", O_RDONLY, 0, 0},
        {"dir/inner.txt", O_PATH, 0, 0},
        {"missing/x", O_PATH, ENOENT, ENOENT},
        {"a.txt/x", O_PATH, ENOTDIR, ENOTDIR},
        {"dir/../a.txt", O_PATH, EXDEV, 0},
        {"..", O_PATH | O_DIRECTORY, EXDEV, EXDEV},
        {"dir/../../outside.txt", O_RDONLY, EXDEV, EXDEV},
        {"up/outside.txt", O_RDONLY, ELOOP, EXDEV},
        {"slash/etc", O_PATH | O_DIRECTORY, ELOOP, EXDEV},
        {"in/inner.txt", O_RDONLY, ELOOP, 0},
        {"in", O_PATH | O_DIRECTORY, ELOOP, 0},
        {"alink", O_PATH, ELOOP, 0},
        {"alink", O_RDONLY, ELOOP, 0},
    };
    for (const Case& c : cases) {
        // Both ways refuse to leave the folder but differ in the error. For up/outside.txt the
        // walk stops at the link with ELOOP, while openat2 follows it and fails with EXDEV. For
        // dir/../a.txt the walk refuses the ".." with EXDEV, while openat2 opens the file because
        // the path stays inside.
        int want = beneath ? c.expectedBeneath : c.expected;
        int got = OpenError(rootFd, c.rel, c.flags);
        Check(got == want, mode,
              std::string("open \"") + c.rel + "\": " + strerror(got) + ", expected " + strerror(want));
    }
}

// First come the renames that must fail and leave the tree alone, then a chain that must succeed.
// Each tree is built anew, which invalidates a root descriptor the caller opened earlier.
void CheckRenames(const char* mode) {
    struct Case {
        const char* from;
        const char* to;
        int replace;
        int expected;
    } refused[] = {
        {"a.txt", "b.txt", 0, EEXIST},
        {"a.txt", "empty", 0, EEXIST},
        {"dir", "empty", 0, EEXIST},  // a plain rename would replace the empty folder
        {"dir", "full", 0, EEXIST},
        {"dir", "b.txt", 0, EEXIST},
        {"a.txt", "alink", 0, EEXIST},
        {"missing", "new", 0, ENOENT},
    };
    for (const Case& c : refused) {
        // Every row gets its own tree, so a rename that wrongly succeeds cannot spoil the rows
        // after it.
        int rootFd = MakeTree();
        int got = RenameItem(rootFd, c.from, rootFd, c.to, c.replace);
        std::string what = std::string("rename ") + c.from + " to " + c.to;
        Check(got == c.expected, mode, what + ": " + strerror(got) + ", expected " + strerror(c.expected));
        // The error code alone is not enough: the fallbacks create links or placeholders on the
        // way, so the contents are compared too.
        Check(ReadText("root/a.txt") == "A" && ReadText("root/b.txt") == "B" && IsFolder("root/empty") &&
                  ReadText("root/full/keep.txt") == "keep" && ReadText("root/dir/inner.txt") == "inner",
              mode, what + " changed the tree");
        close(rootFd);
    }

    // These steps share one tree and depend on their order: a.txt becomes new.txt and then
    // replaces b.txt, which therefore ends up holding "A"; dir becomes dir2 and then replaces the
    // folder empty.
    int rootFd = MakeTree();
    Check(RenameItem(rootFd, "a.txt", rootFd, "new.txt", 0) == 0 && ReadText("root/new.txt") == "A" &&
              ReadText("root/a.txt") == "(missing)",
          mode, "rename a file to a new name");
    Check(RenameItem(rootFd, "dir", rootFd, "dir2", 0) == 0 && ReadText("root/dir2/inner.txt") == "inner" &&
              !IsFolder("root/dir"),
          mode, "rename a folder to a new name");
    Check(RenameItem(rootFd, "new.txt", rootFd, "b.txt", 1) == 0 && ReadText("root/b.txt") == "A", mode,
          "rename a file onto another with replace");
    // rename may replace a folder as long as it is empty; the folder full would not do as a target
    // here.
    Check(RenameItem(rootFd, "dir2", rootFd, "empty", 1) == 0 && ReadText("root/empty/inner.txt") == "inner",
          mode, "rename a folder onto an empty one with replace");
    close(rootFd);
}

// A sandbox that forbids openat2, by an error or by SIGSYS (as Android's
// does for apps): the phone must still start, with the walk. Runs in a child,
// since a seccomp filter cannot be taken off again.
void CheckForbiddenOpenat2() {
    struct Case {
        const char* what;
        unsigned action;
    } cases[] = {
        {"openat2 forbidden with EPERM", SECCOMP_RET_ERRNO | EPERM},
        {"openat2 forbidden with SIGSYS", SECCOMP_RET_TRAP},
    };
    for (const Case& c : cases) {
        int rootFd = MakeTree();
        // main's last round leaves this variable at walk-nolinks. With it still set,
        // ChooseConfinement would not try openat2 at all and the check would pass without testing
        // anything.
        unsetenv("VANTREL_PHONE_TEST_FALLBACK");
        pid_t child = fork();
        if (child == 0) {
            // The filter loads the system call number and compares it with openat2. On a match it
            // falls through to c.action; otherwise it skips one instruction and allows the call.
            struct sock_filter code[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, c.action),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog filter = {(unsigned short)(sizeof code / sizeof code[0]), code};
            // Without PR_SET_NO_NEW_PRIVS the kernel refuses a filter from an unprivileged
            // process.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
                _exit(100);  // no seccomp here (qemu-user): nothing to check
            }
            int chosen = ChooseConfinement(rootFd);
            int fd = chosen == ConfineWalk ? OpenBeneath(rootFd, "dir/inner.txt", O_RDONLY) : -1;
            // Exits with 2 (ConfineWalk) when the walk was chosen and opened the file, else with
            // 0; neither can be mistaken for the 100 above. _exit also keeps the child from
            // flushing its copy of the parent's buffered output.
            _exit(fd >= 0 ? chosen : 0);
        }
        int status = 0;
        // A status of -1 does not count as a normal exit, so a failed fork or wait ends up as a
        // failed check. So does a child killed by SIGSYS.
        if (child < 0 || waitpid(child, &status, 0) != child) status = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100) {
            printf("skipped: %s (no seccomp filters here)\n", c.what);
        } else {
            Check(WIFEXITED(status) && WEXITSTATUS(status) == ConfineWalk, c.what,
                  "the phone starts with the walk, and it works");
        }
        close(rootFd);
    }
}

}  // namespace

int main() {
    const char* tmp = getenv("TMPDIR");
    // The process id keeps runs at the same time out of each other's folders.
    scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-confine-test-" + std::to_string(getpid());
    // The empty mode lets the kernel's abilities decide, so that round may itself end up with the
    // walk; the other two force it.
    const char* modes[] = {"", "walk", "walk-nolinks"};
    for (const char* mode : modes) {
        if (*mode) {
            setenv("VANTREL_PHONE_TEST_FALLBACK", mode, 1);
        } else {
            unsetenv("VANTREL_PHONE_TEST_FALLBACK");
        }
        int rootFd = MakeTree();
        // The choice is kept inside the confinement code and read by OpenBeneath and RenameItem,
        // so it has to be made again each round, after the variable is set.
        int chosen = rootFd >= 0 ? ChooseConfinement(rootFd) : 0;
        const char* shown = *mode ? mode : "this kernel";
        Check(chosen != 0, shown, "the folder can be confined");
        if (*mode) Check(chosen == ConfineWalk, shown, "the forced fallback takes the walk");
        printf("[%s] %s\n", shown, ConfinementText());
        if (chosen) {
            // Must come before CheckRenames, which deletes and rebuilds the tree that rootFd
            // refers to.
            CheckOpening(shown, rootFd);
            CheckRenames(shown);
        }
        if (rootFd >= 0) close(rootFd);
    }
    CheckForbiddenOpenat2();
    RemoveScratch();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
