/* The memory of a group of processes, for the start-up benchmark.
 *
 *     tree_memory <pid>...
 *
 * Prints, in KiB:
 *   PSS  the sum of the processes' proportional set sizes, as the kernel reports them. Pages
 *        shared with processes outside the group count in part, so the figure falls when
 *        another program of the same libraries runs on the machine.
 *   OWN  every resident page of the group counted once: the PSS the group would have if
 *        nothing outside it shared its pages. Steady on a busy machine. Reading page frame
 *        numbers needs CAP_SYS_ADMIN; without it this is 0. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static uint64_t *frames;
static size_t count, capacity;

static void add(uint64_t frame) {
    if (count == capacity) {
        capacity = capacity ? capacity * 2 : 65536;
        frames = realloc(frames, capacity * sizeof *frames);
        if (!frames) exit(1);
    }
    frames[count++] = frame;
}

static int by_value(const void *a, const void *b) {
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    long long pss = 0;
    char path[64], line[512];
    for (int i = 1; i < argc; ++i) {
        snprintf(path, sizeof path, "/proc/%s/smaps", argv[i]);
        FILE *smaps = fopen(path, "r");
        snprintf(path, sizeof path, "/proc/%s/pagemap", argv[i]);
        int pagemap = open(path, O_RDONLY);
        if (!smaps) {
            if (pagemap >= 0) close(pagemap);
            continue;
        }
        unsigned long long from = 0, to = 0;
        while (fgets(line, sizeof line, smaps)) {
            unsigned long long a, b;
            long long kib;
            if (sscanf(line, "%llx-%llx ", &a, &b) == 2) {
                from = a;
                to = b;
            } else if (sscanf(line, "Pss: %lld kB", &kib) == 1) {
                pss += kib;
            } else if (sscanf(line, "Rss: %lld kB", &kib) == 1 && kib > 0 && pagemap >= 0) {
                /* Only ranges with resident pages: the engine reserves gigabytes it never touches. */
                static uint64_t entries[65536];
                for (unsigned long long page = from / 4096; page < to / 4096;) {
                    size_t want = to / 4096 - page < 65536 ? (size_t)(to / 4096 - page) : 65536;
                    ssize_t got = pread(pagemap, entries, want * 8, (off_t)(page * 8));
                    if (got <= 0) break;
                    for (ssize_t k = 0; k < got / 8; ++k) {
                        uint64_t frame = entries[k] & ((1ULL << 55) - 1);
                        if ((entries[k] >> 63) && frame) add(frame);
                    }
                    page += (unsigned long long)got / 8;
                }
            }
        }
        fclose(smaps);
        if (pagemap >= 0) close(pagemap);
    }
    qsort(frames, count, sizeof *frames, by_value);
    size_t distinct = 0;
    for (size_t i = 0; i < count; ++i)
        if (i == 0 || frames[i] != frames[i - 1]) ++distinct;
    printf("PSS %lld\nOWN %zu\n", pss, distinct * 4);
    return 0;
}
