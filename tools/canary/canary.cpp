// Connects to the address and port given and expects the word "canary":
// a listener that exists only inside the test namespace answers it, so the
// program's sockets are inside that namespace too.
#include <winsock2.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        printf("usage: canary ADDRESS PORT\n");
        return 2;
    }
    WSADATA data;
    WSAStartup(0x0202, &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)atoi(argv[2]));
    to.sin_addr.s_addr = inet_addr(argv[1]);
    int result = 1;
    if (connect(s, (sockaddr*)&to, sizeof to) == 0) {
        char word[7] = {0};
        int got = 0;
        while (got < 6) {
            int n = recv(s, word + got, 6 - got, 0);
            if (n <= 0) break;
            got += n;
        }
        if (got == 6 && memcmp(word, "canary", 6) == 0) result = 0;
    } else {
        printf("connect failed: %d\n", WSAGetLastError());
    }
    closesocket(s);
    printf(result == 0 ? "canary ok\n" : "canary failed\n");
    return result;
}
