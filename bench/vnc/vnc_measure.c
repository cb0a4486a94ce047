/* The benchmark's measuring viewer (libvncclient): connects with the shared
   flag and exactly one real encoding, takes updates as fast as the server
   sends them for a number of seconds after its first complete frame, and
   prints one line:
     ttff_ms T updates U distinct D bytes B secs S
   T: connect to the end of the first update by which every pixel has been
   painted (a server may send pseudo-rectangles, or the screen in parts,
   first); U: updates after it; D: distinct frame numbers its framebuffer
   showed (the activity program paints one in the top-left corner as 16
   blocks of 16 x 16, white = 1);
   B: bytes received after the first frame (TCP_INFO).
   usage: vnc_measure port tight|zrle quality(0-9|-) seconds [hold-file] */
#include <linux/tcp.h>
#include <rfb/rfbclient.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static uint64_t BytesIn(int fd) {
  struct tcp_info ti;
  socklen_t l = sizeof ti;
  memset(&ti, 0, sizeof ti);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &l) != 0) return 0;
  return ti.tcpi_bytes_received;
}

static void Quiet(const char* format, ...) { (void)format; }

static int firstDone = 0;
static long updates = 0;
static uint8_t* painted = NULL; /* one byte a pixel until the first frame */
static long unpainted = -1;

static void Got(rfbClient* c, int x, int y, int w, int h) {
  if (firstDone) return;
  if (painted == NULL) {
    painted = calloc((size_t)c->width * c->height, 1);
    if (painted == NULL) return;
    unpainted = (long)c->width * c->height;
  }
  for (int yy = y; yy < y + h && yy < c->height; yy++)
    for (int xx = x; xx < x + w && xx < c->width; xx++) {
      uint8_t* p = &painted[(size_t)yy * c->width + xx];
      unpainted -= !*p;
      *p = 1;
    }
}
static uint8_t seen[65536 / 8];
static long distinct = 0;

static void Finished(rfbClient* c) {
  if (!firstDone) {
    if (unpainted == 0) {
      firstDone = 1;
      free(painted);
      painted = NULL;
    }
    return;
  }
  updates++;
  /* The frame number's 16 blocks, most significant first. */
  const uint8_t* fb = c->frameBuffer;
  unsigned v = 0;
  for (int b = 0; b < 16; b++) {
    const uint8_t* p = fb + ((size_t)8 * c->width + (size_t)(b * 16 + 8)) * 4;
    v = v << 1 | ((p[0] + p[1] + p[2]) > 384);
  }
  if (!(seen[v >> 3] & (1u << (v & 7)))) {
    seen[v >> 3] |= (uint8_t)(1u << (v & 7));
    distinct++;
  }
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: vnc_measure port tight|zrle quality(0-9|-) seconds [hold-file]\n");
    return 2;
  }
  rfbClientLog = Quiet;
  rfbClientErr = Quiet;
  const double secs = atof(argv[4]);
  /* A server that is not listening yet is tried again, for up to 10 s; a
     failed start cleans the client up, so each try makes a new one. */
  rfbClient* c = NULL;
  double t0 = 0;
  for (int attempt = 0;; attempt++) {
    c = rfbGetClient(8, 3, 4);
    c->serverHost = strdup("127.0.0.1");
    c->serverPort = atoi(argv[1]);
    c->appData.encodingsString = strdup(argv[2]);
    c->appData.shareDesktop = TRUE;
    c->appData.useRemoteCursor = FALSE;
    c->appData.enableJPEG = argv[3][0] != '-';
    if (c->appData.enableJPEG) c->appData.qualityLevel = atoi(argv[3]);
    c->FinishedFrameBufferUpdate = Finished;
    c->GotFrameBufferUpdate = Got;
    char* args[] = {argv[0], NULL};
    int ac = 1;
    t0 = Now();
    if (rfbInitClient(c, &ac, args)) break;
    if (attempt == 99) {
      fprintf(stderr, "vnc_measure: no RFB server on 127.0.0.1:%s\n", argv[1]);
      return 1;
    }
    usleep(100000);
  }
  double tFirst = 0;
  uint64_t b0 = 0;
  for (;;) {
    if (firstDone && tFirst == 0) {
      tFirst = Now();
      b0 = BytesIn(c->sock);
    }
    if (tFirst != 0 && Now() - tFirst >= secs) break;
    if (tFirst == 0 && Now() - t0 > 60) {
      fprintf(stderr, "vnc_measure: no complete frame within 60 s\n");
      return 3;
    }
    const int n = WaitForMessage(c, 50000);
    if (n < 0) {
      fprintf(stderr, "vnc_measure: waiting for the server failed\n");
      return 4;
    }
    if (n > 0 && !HandleRFBServerMessage(c)) {
      fprintf(stderr, "vnc_measure: the server's message could not be read (connection ended?)\n");
      return 5;
    }
  }
  printf("ttff_ms %.1f updates %ld distinct %ld bytes %llu secs %.2f\n", (tFirst - t0) * 1000, updates, distinct,
         (unsigned long long)(BytesIn(c->sock) - b0), Now() - tFirst);
  fflush(stdout);
  /* Stays connected (still taking updates) while the hold file exists. */
  if (argc > 5) {
    while (access(argv[5], F_OK) == 0) {
      const int n = WaitForMessage(c, 100000);
      if (n < 0) break;
      if (n > 0 && !HandleRFBServerMessage(c)) break;
    }
  }
  rfbClientCleanup(c);
  return 0;
}
