/* A libvncclient viewer for the tests: connects to 127.0.0.1:<port> at its
   default pixel format (32 bpp) or at 16 bpp, keeps its framebuffer up to
   date, and acts on a request file: "full" asks for a whole update, "dump"
   writes the framebuffer (w*h*bytes) to <out>, "size" its size ("WxH")
   to <out>, "pause" stops reading for
   3 s. Optional: the encodings to list (default "hextile raw") and a JPEG
   quality level 0-9 ("-" or none: JPEG off, no quality level sent).
   LVC_NO_NEWFBSIZE in the environment leaves out the new-size encoding;
   LVC_HOST names another server address and LVC_PASSWORD answers VNC
   authentication. "click X Y" presses and releases the left button there,
   "key KEYSYM" presses and releases a key. LVC_CURSOR names a file that
   gets "W H XHOT YHOT OPAQUE" for each cursor shape the server sends
   (OPAQUE: the pixels its mask shows); the cursor pseudo-encoding is asked
   for only then. */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* GivePassword(rfbClient* c) {
  (void)c;
  const char* pw = getenv("LVC_PASSWORD");
  return strdup(pw ? pw : "");
}

static void GotCursor(rfbClient* c, int xhot, int yhot, int w, int h, int bpp) {
  (void)bpp;
  const char* path = getenv("LVC_CURSOR");
  int opaque = 0;
  for (int i = 0; c->rcMask != NULL && i < w * h; i++) opaque += c->rcMask[i] != 0;
  char tmp[512];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (f == NULL) return;
  fprintf(f, "%d %d %d %d %d\n", w, h, xhot, yhot, opaque);
  fclose(f);
  rename(tmp, path);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: lvc_client port bpp out seconds\n");
    return 2;
  }
  const int bpp = atoi(argv[2]);
  rfbClient* c = bpp == 16 ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
  c->serverHost = strdup(getenv("LVC_HOST") ? getenv("LVC_HOST") : "127.0.0.1");
  c->GetPassword = GivePassword;
  c->serverPort = atoi(argv[1]);
  c->appData.encodingsString = strdup(argc > 5 ? argv[5] : "hextile raw");
  c->appData.enableJPEG = argc > 6 && argv[6][0] != '-';
  if (c->appData.enableJPEG) c->appData.qualityLevel = atoi(argv[6]);
  /* LVC_NO_NEWFBSIZE=1: a viewer that cannot follow a size change. */
  if (getenv("LVC_NO_NEWFBSIZE") != NULL) c->canHandleNewFBSize = FALSE;
  c->appData.useRemoteCursor = getenv("LVC_CURSOR") != NULL;
  if (c->appData.useRemoteCursor) c->GotCursorShape = GotCursor;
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
    char what[64] = {0};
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
    } else if (strncmp(what, "size", 4) == 0) {
      /* A dump of another size may have as many bytes. */
      FILE* o = fopen(tmp, "w");
      fprintf(o, "%dx%d\n", c->width, c->height);
      fclose(o);
      rename(tmp, argv[3]);
    } else if (strncmp(what, "click", 5) == 0) {
      int x = 0, y = 0;
      sscanf(what + 5, "%d %d", &x, &y);
      SendPointerEvent(c, x, y, 0);
      SendPointerEvent(c, x, y, rfbButton1Mask);
      SendPointerEvent(c, x, y, 0);
    } else if (strncmp(what, "key", 3) == 0) {
      unsigned k = 0;
      sscanf(what + 3, "%u", &k);
      SendKeyEvent(c, k, TRUE);
      SendKeyEvent(c, k, FALSE);
    } else if (strncmp(what, "pause", 5) == 0) {
      sleep(3);
    }
  }
  rfbClientCleanup(c);
  return 0;
}
