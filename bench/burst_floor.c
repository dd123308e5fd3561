/* The floor of a burst on this machine: N threads on bare sockets (no HTTP library),
 * released at once by one futex wake, each sending one small POST and reading the
 * answer. Prints the spread of the threads' start stamps, so that a client's figures
 * can be read against what the machine allows. Not a test.
 *   burst_floor THREADS PORT PRECONNECT(0|1)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int g_threads, g_port, g_preconnect;
static int g_word;
static atomic_int g_ready, g_ok;
static long long* g_stamps;

static long long NowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static const char kRequest[] = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx";

static void* Run(void* arg) {
    long i = (long)arg;
    struct sockaddr_in to = {
        .sin_family = AF_INET, .sin_port = htons(g_port), .sin_addr.s_addr = htonl(0x7f000001)};
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (g_preconnect) connect(fd, (struct sockaddr*)&to, sizeof to);
    atomic_fetch_add(&g_ready, 1);
    while (__atomic_load_n(&g_word, __ATOMIC_ACQUIRE) == 0)
        syscall(SYS_futex, &g_word, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
    g_stamps[i] = NowNs();
    if (!g_preconnect) connect(fd, (struct sockaddr*)&to, sizeof to);
    char answer[512];
    struct pollfd p = {fd, POLLIN, 0};
    if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0 && poll(&p, 1, 30000) == 1 &&
        recv(fd, answer, sizeof answer, 0) > 0)
        atomic_fetch_add(&g_ok, 1);
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: burst_floor THREADS PORT PRECONNECT\n");
        return 2;
    }
    g_threads = atoi(argv[1]);
    g_port = atoi(argv[2]);
    g_preconnect = atoi(argv[3]);
    g_stamps = calloc((size_t)g_threads, sizeof *g_stamps);
    pthread_t* threads = calloc((size_t)g_threads, sizeof *threads);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 65536);
    long long t0 = NowNs();
    int made = 0;
    for (long i = 0; i < g_threads; ++i)
        if (pthread_create(&threads[made], &attr, Run, (void*)i) == 0) ++made;
    while (atomic_load(&g_ready) < made) usleep(1000);
    long long t1 = NowNs();
    __atomic_store_n(&g_word, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, &g_word, FUTEX_WAKE_PRIVATE, 0x7fffffff, NULL, NULL, 0);
    for (int i = 0; i < made; ++i) pthread_join(threads[i], NULL);
    long long t2 = NowNs();
    long long first = 0, last = 0;
    for (int i = 0; i < made; ++i) {
        if (g_stamps[i] == 0) continue;
        if (first == 0 || g_stamps[i] < first) first = g_stamps[i];
        if (g_stamps[i] > last) last = g_stamps[i];
    }
    printf("threads %d, answered %d, prepare %lld ms, start spread %lld ms, run %lld ms\n", made,
           atomic_load(&g_ok), (t1 - t0) / 1000000, (last - first) / 1000000, (t2 - t1) / 1000000);
    return 0;
}
