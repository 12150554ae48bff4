/* Watches what an X screen shows, frame by frame, for the start-up benchmark.
 *
 *     screen_watch <seconds> [final.ppm] [content.ppm]
 *
 * Takes the empty screen first and prints READY; then grabs the root window as fast as the
 * server answers for <seconds>, keeping every frame that differs from the one before (at half
 * resolution, which is plenty to tell views apart). The last frame is the finished view. It
 * prints, as CLOCK_MONOTONIC nanoseconds:
 *   FIRST_PAINT  the first frame that differs from the empty screen at all;
 *   CONTENT      the first frame from which on every frame is at most half as far from the
 *                finished view as the first painted frame was (distance: the mean absolute
 *                difference over all pixels and channels): the screen shows more of the
 *                finished view than of what came before. So a window background or a boot
 *                screen is not the content, an entry fade counts from its middle, and a
 *                blinking caret does not undo it;
 *   FINISHED     the first frame from which on every frame is the finished view but for a
 *                caret (a mean distance of at most FINISHED_DISTANCE): every entry animation
 *                has ended.
 * A value of 0 means "never". The finished frame and the content frame can be written as PPM,
 * to look at what was measured. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#define CONTENT_SHARE 0.5
#define FINISHED_DISTANCE 0.5
#define MAX_FRAMES 2000

typedef struct {
    long long at;
    unsigned char *rgb; /* half resolution, 3 bytes a pixel */
} Frame;

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

static unsigned char *halve(const XImage *img, int w, int h) {
    int hw = w / 2, hh = h / 2;
    unsigned char *out = malloc((size_t)hw * hh * 3);
    if (!out) return NULL;
    int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
    for (int y = 0; y < hh; ++y) {
        const uint32_t *row = (const uint32_t *)(img->data + (size_t)(2 * y) * img->bytes_per_line);
        unsigned char *o = out + (size_t)y * hw * 3;
        for (int x = 0; x < hw; ++x) {
            uint32_t p = row[2 * x];
            o[3 * x] = (unsigned char)(p >> rs);
            o[3 * x + 1] = (unsigned char)(p >> gs);
            o[3 * x + 2] = (unsigned char)(p >> bs);
        }
    }
    return out;
}

static double distance(const unsigned char *a, const unsigned char *b, size_t pixels) {
    unsigned long long sum = 0;
    for (size_t i = 0; i < 3 * pixels; ++i) sum += (unsigned)abs(a[i] - b[i]);
    return (double)sum / (double)(3 * pixels);
}

static void write_ppm(const char *path, const unsigned char *rgb, int w, int h) {
    FILE *f = fopen(path, "wb");
    if (!f) return;
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    fwrite(rgb, 3, (size_t)w * h, f);
    fclose(f);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: screen_watch <seconds> [final.ppm] [content.ppm]\n");
        return 2;
    }
    double seconds = atof(argv[1]);
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "screen_watch: no display\n");
        return 1;
    }
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    if (DefaultDepth(dpy, screen) < 24) {
        fprintf(stderr, "screen_watch: needs a 24-bit screen\n");
        return 1;
    }

    /* Shared memory spares the copy through the socket; the grab is then a few milliseconds. */
    XShmSegmentInfo shm;
    XImage *img = NULL;
    int use_shm = XShmQueryExtension(dpy);
    if (use_shm) {
        img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, NULL, &shm, w, h);
        shm.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * h, IPC_CREAT | 0600);
        shm.shmaddr = img->data = shmat(shm.shmid, NULL, 0);
        shm.readOnly = False;
        if (shm.shmid < 0 || !XShmAttach(dpy, &shm)) use_shm = 0;
        XSync(dpy, False);
        shmctl(shm.shmid, IPC_RMID, NULL); /* gone once both sides detach */
    }
    size_t bytes = (size_t)w * h * 4;
    unsigned char *empty = malloc(bytes), *last = malloc(bytes);
    Frame *frames = calloc(MAX_FRAMES, sizeof(Frame));
    if (!empty || !last || !frames) return 1;

#define GRAB()                                                                              \
    do {                                                                                    \
        if (use_shm) {                                                                      \
            XShmGetImage(dpy, root, img, 0, 0, AllPlanes);                                  \
        } else {                                                                            \
            if (img) XDestroyImage(img);                                                    \
            img = XGetImage(dpy, root, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap); \
        }                                                                                   \
    } while (0)
#define PIXELS(dst)                                                                    \
    do {                                                                               \
        for (int y = 0; y < h; ++y)                                                    \
            memcpy((dst) + (size_t)y * w * 4, img->data + (size_t)y * img->bytes_per_line, \
                   (size_t)w * 4);                                                     \
    } while (0)

    GRAB();
    PIXELS(empty);
    memcpy(last, empty, bytes);
    printf("READY\n");
    fflush(stdout);

    unsigned char *cur = malloc(bytes);
    long long start = now_ns(), end = start + (long long)(seconds * 1e9), first_paint = 0;
    int count = 0, painted = -1;
    frames[count].at = start;
    frames[count].rgb = halve(img, w, h);
    ++count;
    while (now_ns() < end) {
        GRAB();
        long long at = now_ns();
        PIXELS(cur);
        if (memcmp(cur, last, bytes) == 0) continue;
        memcpy(last, cur, bytes);
        if (!first_paint && memcmp(cur, empty, bytes) != 0) {
            first_paint = at;
            painted = count < MAX_FRAMES ? count : -1;
        }
        if (count < MAX_FRAMES) {
            frames[count].at = at;
            frames[count].rgb = halve(img, w, h);
            ++count;
        }
    }

    int hw = w / 2, hh = h / 2;
    const unsigned char *final = frames[count - 1].rgb;
    int content = -1, finished = -1;
    if (painted > 0) {
        size_t pixels = (size_t)hw * hh;
        double limit = CONTENT_SHARE * distance(frames[painted].rgb, final, pixels);
        for (int i = count - 1; i >= painted && distance(frames[i].rgb, final, pixels) <= limit; --i) content = i;
        for (int i = count - 1; i >= painted && distance(frames[i].rgb, final, pixels) <= FINISHED_DISTANCE; --i)
            finished = i;
    }
    /* The whole film, for profiling: each frame's time and distance on standard error, and the
     * frames themselves as PPM files in the folder SCREEN_WATCH_FRAMES names (when not empty). */
    const char *film = getenv("SCREEN_WATCH_FRAMES");
    if (film) {
        for (int i = 0; i < count; ++i) {
            fprintf(stderr, "frame %3d at %lld distance %6.2f\n", i, frames[i].at,
                    distance(frames[i].rgb, final, (size_t)hw * hh));
            if (*film) {
                char path[4096];
                snprintf(path, sizeof path, "%s/frame-%03d.ppm", film, i);
                write_ppm(path, frames[i].rgb, hw, hh);
            }
        }
    }
    printf("FIRST_PAINT %lld\nCONTENT %lld\nFINISHED %lld\nFRAMES %d\n", first_paint,
           content > 0 ? frames[content].at : 0LL, finished > 0 ? frames[finished].at : 0LL, count);
    if (argc > 2) write_ppm(argv[2], final, hw, hh);
    if (argc > 3 && content > 0) write_ppm(argv[3], frames[content].rgb, hw, hh);
    fflush(stdout);
    if (use_shm) XShmDetach(dpy, &shm);
    XCloseDisplay(dpy);
    return 0;
}
