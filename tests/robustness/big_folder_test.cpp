// A folder of 100,000 entries is listed whole, in order.
#include <stdio.h>

#include "big_listing.h"
#include "vtest.h"

TEST(a_folder_of_100000_entries_is_listed_whole) {
    TestPhone* phone = StartBigPhone("127.0.66.41");
    REQUIRE(phone != NULL);
    TestHost host;
    REQUIRE(LoadBigHost(&host, 70));
    long wrong = 0;
    // Some 600,000 small receives; minutes under a loaded Wine, never more.
    WatchdogStart(360000);
    WatchdogBusy(0, "listing 100,000 entries");
    DWORD start = GetTickCount();
    long count = ListGenerated(&host, L"\\big\\big-100000", 1, &wrong);
    WatchdogIdle(0);
    printf("  %ld entries in %lu ms, %ld out of place\n", count, (unsigned long)Elapsed(start), wrong);
    CHECK_EQ(count, 100000);
    CHECK_EQ(wrong, 0);
    TestPhoneFinish(phone);
    HostUnload(&host);
}
