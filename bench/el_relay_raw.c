/* The smallest relay that does the same work on the wire as vamtx, as a baseline for the relay
 * benchmark: one recvfrom on UDP port 11000, then two sendto to 127.0.0.1:10000 (the EL start
 * datagram, then EL header, PSD prefix and the received bytes). No parsing, no checking. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
    int in = socket(AF_INET, SOCK_DGRAM, 0);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    struct sockaddr_in a, el;
    static unsigned char buf[15 + 32768];
    const unsigned char start[4] = {0, 0, 10, 1};
    if (in < 0 || out < 0) return 1;
    setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(11000);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(in, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("el_relay_raw: bind 11000");
        return 1;
    }
    memset(&el, 0, sizeof el);
    el.sin_family = AF_INET;
    el.sin_port = htons(10000);
    el.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    memcpy(buf, "\0\0\x0a\x02\0\0\0\0\0\0\0\0\0\0\x51", 15);
    for (;;) {
        ssize_t n = recvfrom(in, buf + 15, 32768, 0, NULL, NULL);
        if (n < 0) continue;
        sendto(out, start, sizeof start, 0, (struct sockaddr *)&el, sizeof el);
        sendto(out, buf, (size_t)n + 15, 0, (struct sockaddr *)&el, sizeof el);
    }
}
