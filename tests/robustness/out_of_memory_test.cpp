// In the 32-bit build, a listing that runs out of address space fails
// cleanly with error 3, and the host goes on working once memory is back.
// (A failure anywhere else would make the plug-in look for the phone by
// broadcast, so this program holds the broadcast lock.)
#include <stdio.h>

#include "big_listing.h"
#include "vtest.h"

TEST(a_listing_that_exhausts_the_address_space_fails_cleanly) {
    if (sizeof(void*) != 4) {
        VTestSkip("a 64-bit process cannot be brought to the end of its address space");
        return;
    }
    WatchdogStart(150000);
    WatchdogBusy(0, "a listing out of memory");
    TestPhone* phone = StartBigPhone("127.0.66.42");
    REQUIRE(phone != NULL);
    Rng rng = {9};
    std::string content = RngBytes(&rng, 1 << 20);
    TestPhoneAddFile(phone, "/d/after.bin", content);
    TestHost host;
    REQUIRE(LoadBigHost(&host, 71));
    long wrong = 0;
    CHECK_EQ(ListGenerated(&host, L"\\big\\big-3000", 1, &wrong), 3000);

    // Take the whole address space, then give back holes of 2 MiB: room for
    // threads, heap growth and small blocks, but not for the records array
    // once it doubles past 2 MiB (at about 2,000 entries).
    std::vector<void*> large, holes, crumbs;
    for (;;) {
        void* p = VirtualAlloc(NULL, 64 << 20, MEM_RESERVE, PAGE_NOACCESS);
        if (p == NULL) break;
        large.push_back(p);
    }
    for (;;) {
        void* p = VirtualAlloc(NULL, 2 << 20, MEM_RESERVE, PAGE_NOACCESS);
        if (p == NULL) break;
        holes.push_back(p);
    }
    for (;;) {
        void* p = VirtualAlloc(NULL, 64 << 10, MEM_RESERVE, PAGE_NOACCESS);
        if (p == NULL) break;
        crumbs.push_back(p);
    }
    size_t released = 0;
    for (size_t i = 0; i < holes.size() && released < 24; i += 2, released++) {
        VirtualFree(holes[i], 0, MEM_RELEASE);
        holes[i] = NULL;
    }
    printf("  reserved %u blocks of 64 MiB and %u of 2 MiB, gave back %u holes of 2 MiB\n", (unsigned)large.size(),
           (unsigned)holes.size(), (unsigned)released);

    HostReset(&host);
    long requestsBefore = TestPhoneCount(phone).requests[1];
    long result = ListGenerated(&host, L"\\big\\big-5000000", 0, &wrong);
    long requests = TestPhoneCount(phone).requests[1] - requestsBefore;

    for (void* p : large) VirtualFree(p, 0, MEM_RELEASE);
    for (void* p : crumbs) VirtualFree(p, 0, MEM_RELEASE);
    for (void* p : holes) {
        if (p != NULL) VirtualFree(p, 0, MEM_RELEASE);
    }
    printf("  the listing gave %ld; the phone got %ld list requests\n", result, requests);
    for (const std::wstring& line : HostLogsOf(&host)) printf("  logged: %ls\n", line.c_str());
    for (const HostRequest& r : HostRequestsOf(&host)) printf("  dialog %d: %ls\n", r.type, r.text.c_str());
    CHECK_EQ(result, -ERROR_PATH_NOT_FOUND);
    // It failed in the entry stream: the request reached the phone, and
    // nothing was shown or logged (no pairing prompt, no lost connection).
    CHECK_EQ(requests, 1);
    CHECK(HostLogsOf(&host).empty());
    CHECK(HostRequestsOf(&host).empty());

    // Memory is back: the host lists and downloads again.
    CHECK_EQ(ListGenerated(&host, L"\\big\\big-3000", 1, &wrong), 3000);
    CHECK_EQ(wrong, 0);
    std::wstring target = std::wstring(VTestScratchDir()) + L"\\after.bin";
    CHECK_EQ(HostGet(&host, L"\\big\\d\\after.bin", target, 0), ResultOk);
    std::string got;
    CHECK(ReadBytes(target, &got) && got == content);
    CHECK_EQ(ValidateHeaps(), 0);
    TestPhoneFinish(phone);
    HostUnload(&host);
}
