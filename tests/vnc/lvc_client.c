/* A libvncclient viewer for the tests: connects to 127.0.0.1:<port> at its
   default pixel format (32 bpp) or at 16 bpp, keeps its framebuffer up to
   date, and acts on a request file: "full" asks for a whole update, "dump"
   writes the framebuffer (w*h*bytes) to <out>, "pause" stops reading for
   3 s. Optional: the encodings to list (default "hextile raw") and a JPEG
   quality level 0-9 ("-" or none: JPEG off, no quality level sent). */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: lvc_client port bpp out seconds\n");
    return 2;
  }
  const int bpp = atoi(argv[2]);
  rfbClient* c = bpp == 16 ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
  c->serverHost = strdup("127.0.0.1");
  c->serverPort = atoi(argv[1]);
  c->appData.encodingsString = strdup(argc > 5 ? argv[5] : "hextile raw");
  c->appData.enableJPEG = argc > 6 && argv[6][0] != '-';
  if (c->appData.enableJPEG) c->appData.qualityLevel = atoi(argv[6]);
  int one = 1;
  (void)one;
  char* args[] = {argv[0], NULL};
  int ac = 1;
  if (!rfbInitClient(c, &ac, args)) return 1;
  char req[512], tmp[512];
  snprintf(req, sizeof req, "%s.req", argv[3]);
  snprintf(tmp, sizeof tmp, "%s.tmp", argv[3]);
  const int limit = atoi(argv[4]) * 10;
  for (int i = 0; i < limit; i++) {
    int n = WaitForMessage(c, 100000);
    if (n < 0) break;
    if (n > 0 && !HandleRFBServerMessage(c)) break;
    FILE* f = fopen(req, "r");
    if (!f) continue;
    char what[16] = {0};
    if (fgets(what, sizeof what, f) == NULL) what[0] = 0;
    fclose(f);
    unlink(req);
    if (strncmp(what, "full", 4) == 0) {
      SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, FALSE);
    } else if (strncmp(what, "dump", 4) == 0) {
      FILE* o = fopen(tmp, "wb");
      fwrite(c->frameBuffer, 1, (size_t)c->width * c->height * (c->format.bitsPerPixel / 8), o);
      fclose(o);
      rename(tmp, argv[3]);
    } else if (strncmp(what, "pause", 5) == 0) {
      sleep(3);
    }
  }
  rfbClientCleanup(c);
  return 0;
}
