// vantrel-phone-check: checks a phone app (or vantrel-phone) against the
// Vantrel phone protocol, one line per check, and exits with 1 when any
// check fails.
#include "check_checks.h"

#include "connection/protocol.h"
#include "phone_handshake.h"
#include "phone_options.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Usage prints this on stderr after the reason, and --help prints it on stdout. The defaults named
// in the text are set separately at the top of main, so the two must be changed together.
static const char CheckUsage[] =
    "usage: vantrel-phone-check ADDRESS --code CODE [--scratch PATH] [--outside PATH]\n"
    "                           [--port N] [--size MIB] [--timeout SECONDS]\n"
    "Checks the phone app at ADDRESS (dotted IPv4) against the Vantrel protocol.\n"
    "  --code CODE      the pairing code the phone shows\n"
    "  --scratch PATH   a folder on the phone (a phone path such as /Download/check)\n"
    "                   in which the checker may make, change and delete its own\n"
    "                   items; without it, only checks that change nothing run\n"
    "  --outside PATH   a phone path that is a symbolic link leading outside the\n"
    "                   phone's storage, made by you: it must be refused\n"
    "  --port N         the phone's port (default 8738)\n"
    "  --size MIB       size of the large transfer (default 32)\n"
    "  --timeout SECONDS how long to wait for each answer (default 10)\n"
    "Exit status: 0 all checks passed, 1 a check failed, 2 usage error.\n";

static int Usage(const char* why) {
    fprintf(stderr, "vantrel-phone-check: %s\n%s", why, CheckUsage);
    return 2;
}

// The scratch folder as a phone path: absolute, at least one component, no
// "." or ".." and no zero byte (the command line cannot carry one).
static int UsableScratch(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') return 0;
    std::string part;
    // The loop runs one step past the last character so that the final component is judged too:
    // for "/a/.." the slash at 2 ends "a", and i == 5 ends "..", which is refused. Empty
    // components, as in "/a//b", pass.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            if (part == "." || part == "..") return 0;
            part.clear();
        } else {
            part += path[i];
        }
    }
    return 1;
}

// Reads the whole command line before any traffic, then runs the checks in a fixed order over one
// CheckPlan. Early checks leave results in the plan for later ones: the discovered name for the
// greeting check, and the work folder for the checks that write.
int main(int argc, char** argv) {
    CheckPlan plan;
    plan.target.port = PhonePort;
    plan.target.timeoutMs = 10000;
    plan.largeMiB = 32;
    plan.haveDiscovered = 0;
    plan.scratchGiven = 0;
    std::string code, scratch;
    int haveCode = 0;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        long number = 0;
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            fputs(CheckUsage, stdout);
            return 0;
        }
        if (arg[0] != '-') {
            if (!plan.target.address.empty()) return Usage("only one address can be checked");
            plan.target.address = arg;
            continue;
        }
        // Every option from here on takes a value, so one standing last on the command line stops
        // here, before argv is read past its end.
        if (i + 1 >= argc) return Usage((std::string("missing value after ") + arg).c_str());
        const char* value = argv[++i];
        if (!strcmp(arg, "--code")) {
            code = value;
            haveCode = 1;
        } else if (!strcmp(arg, "--scratch")) {
            scratch = value;
            while (scratch.size() > 1 && scratch.back() == '/') scratch.pop_back();
            // The loop above has cut trailing slashes, so "/Download/" arrives as "/Download". A
            // lone "/" is kept by the loop and refused here because it is shorter than two
            // characters.
            if (!UsableScratch(scratch)) return Usage("--scratch needs a folder below the top, such as /Download/check");
        } else if (!strcmp(arg, "--outside")) {
            plan.outside = value;
        } else if (!strcmp(arg, "--port") && ParseNumber(value, 1, 65535, &number)) {
            plan.target.port = (int)number;
        } else if (!strcmp(arg, "--size") && ParseNumber(value, 1, 4096, &number)) {
            plan.largeMiB = (int)number;
        } else if (!strcmp(arg, "--timeout") && ParseNumber(value, 1, 600, &number)) {
            plan.target.timeoutMs = (int)number * 1000;
        } else {
            // A known option with a bad number ends here too, because ParseNumber is part of each
            // branch condition: "--port 0" matches no branch.
            return Usage((std::string("unknown option or bad value: ") + arg + " " + value).c_str());
        }
    }
    struct in_addr addr;
    // With no address on the command line the string is still empty, which inet_pton refuses as
    // well.
    if (inet_pton(AF_INET, plan.target.address.c_str(), &addr) != 1) return Usage("ADDRESS must be a dotted IPv4 address");
    uint32_t host = ntohl(addr.s_addr);
    if (host == 0 || host == 0xFFFFFFFFu || (host >> 28) == 14) {
        return Usage("ADDRESS must be one phone's address, not a broadcast, multicast or wildcard address");
    }
    if (!haveCode) return Usage("--code is required");
    plan.target.keyLen = NormalisePairingCode(code.c_str(), plan.target.key);
    if (plan.target.keyLen == 0) return Usage("the pairing code must contain ASCII letters or digits");
    // Some checks write to connections the phone is expected to close. Without this, such a write
    // could end the checker by signal instead of returning an error.
    signal(SIGPIPE, SIG_IGN);

    CheckDiscovery(&plan);
    CheckGreeting(&plan);
    CheckFreshNonces(&plan);
    CheckWrongProof(&plan);
    CheckRightProof(&plan);

    // The checker's own folder inside the scratch folder, removed at the end.
    if (!scratch.empty()) {
        plan.scratchGiven = 1;
        // The tag gives the run a folder name of its own, so that deleting it at the end does not
        // take along what the user already had in the scratch folder.
        std::string work = scratch + "/vtcheck-" + RandomTag();
        Reply made = CallSimple(plan.target, ReqMakeDir, work);
        CheckResult result;
        if (made.status == StatusOk) {
            // Set only once the phone has confirmed the new folder. While it stays empty, the
            // checks that write skip themselves and the cleanup below does not run, so a folder
            // this run did not make is not deleted.
            plan.work = work;
            result.detail = work;
        } else {
            // A negative status did not come from the phone, so only the message is shown;
            // otherwise the phone's status number goes with it.
            Problem(&result, "cannot make %s: %s", work.c_str(),
                    made.status < 0 ? made.message.c_str() : ("status " + std::to_string(made.status) + ", " + made.message).c_str());
        }
        ReportCheck("scratch", result);
    }

    CheckList(&plan);
    CheckGet(&plan);
    CheckPut(&plan);
    CheckMakeFolder(&plan);
    CheckDelete(&plan);
    CheckMoveAndCopy(&plan);
    CheckCutUpload(&plan);
    CheckEscapes(&plan);
    CheckUnknownCodes(&plan);
    CheckLongPaths(&plan);
    CheckStalledClients(&plan);
    CheckParallel(&plan);
    CheckFlood(&plan);
    CheckLargeTransfer(&plan);

    if (!plan.work.empty()) {
        CheckResult result;
        ExpectStatus(&result, "delete " + plan.work, CallSimple(plan.target, ReqDelete, plan.work), StatusOk);
        Listing left = CallList(plan.target, scratch);
        // Entries carry bare names, so the scratch path is put in front before comparing with the
        // full work path.
        for (const ListEntry& e : left.entries) {
            if (scratch + "/" + e.name == plan.work) Problem(&result, "%s is still listed", plan.work.c_str());
        }
        if (result.problems.empty()) result.detail = plan.work + " removed";
        ReportCheck("cleanup", result);
    }
    // Skipped checks do not count as failures: a run without --scratch can still exit with 0.
    return ReportSummary() == 0 ? 0 : 1;
}
